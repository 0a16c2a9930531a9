// TRecordMaker: a record image assembled in a heap buffer.
#include "jxdb/database/RecordMaker.h"

#include <cstdint>
#include <cstring>

#include "jxdb/common/Assert.h"
#include "jxdb/common/Exception.h"
#include "jxdb/common/Heap.h"

namespace jxdb {

namespace {
// Slack at construction and at each regrowth: a record with a few short entries is built with
// one allocation, a long chain with few reallocations.
constexpr unsigned INITIAL_SLACK = 100;
constexpr unsigned GROWTH_SLACK = 1000;
constexpr unsigned MAX_RECORD_SIZE = 0xFFFFFFFFu;

constexpr uint16_t FLAG_VAR_DATA = 1;
}  // namespace

TRecordMaker::TRecordMaker(short type, unsigned short baseSize, const void* source)
    : m_Record(nullptr), m_Size(baseSize), m_Capacity(baseSize + INITIAL_SLACK) {
  JXDB_ASSERT(baseSize >= ITEM_HEADER_SIZE);
  m_Record = ZT_Heap::Default().Alloc(m_Capacity);
  StartImage(type, baseSize, source);
}

void TRecordMaker::Reset(short type, unsigned short baseSize, const void* source) {
  JXDB_ASSERT(baseSize >= ITEM_HEADER_SIZE);
  const unsigned capacity = baseSize + INITIAL_SLACK;
  // The members change only once the heap has the block: a failure leaves the builder intact.
  m_Record = ZT_Heap::Default().Refit(m_Record, capacity);
  m_Size = baseSize;
  m_Capacity = capacity;
  StartImage(type, baseSize, source);
}

void TRecordMaker::StartImage(short type, unsigned short baseSize, const void* source) {
  if (source)
    std::memcpy(m_Record, source, baseSize);
  else
    std::memset(m_Record, 0, baseSize);
  TBaseRecord* header = Header();
  header->Type = type;
  header->RealSize = baseSize;
  header->BaseSize = baseSize;
}

TRecordMaker::TRecordMaker(const TRecordMaker& other)
    : m_Record(ZT_Heap::Default().Alloc(other.m_Capacity)),
      m_Size(other.m_Size),
      m_Capacity(other.m_Capacity) {
  std::memcpy(m_Record, other.m_Record, other.m_Size);
}

TRecordMaker& TRecordMaker::operator=(const TRecordMaker& other) {
  if (this == &other) return *this;
  // Allocate first, so that a failure leaves this builder with its own image.
  void* copy = ZT_Heap::Default().Alloc(other.m_Capacity);
  std::memcpy(copy, other.m_Record, other.m_Size);
  ZT_Heap::Free(m_Record);
  m_Record = copy;
  m_Size = other.m_Size;
  m_Capacity = other.m_Capacity;
  return *this;
}

TRecordMaker::~TRecordMaker() { ZT_Heap::Free(m_Record); }

void TRecordMaker::AppendData(const void* data, unsigned int length) {
  if (data == nullptr || length == 0) return;
  if (uint64_t{m_Size} + length > MAX_RECORD_SIZE)
    ThrowMessage(MSG_BAD_ARGUMENT, "a record image of more than 4 GiB - 1 bytes");
  unsigned old = m_Size;
  unsigned size = old + length;
  if (size > m_Capacity) {
    unsigned capacity =
        size > MAX_RECORD_SIZE - GROWTH_SLACK ? MAX_RECORD_SIZE : size + GROWTH_SLACK;
    // The members change only once the heap has the block: a failure leaves the builder intact.
    m_Record = ZT_Heap::Default().Refit(m_Record, capacity);
    m_Capacity = capacity;
  }
  std::memmove(static_cast<char*>(m_Record) + old, data, length);
  m_Size = size;
  Header()->RealSize = size;
}

void TRecordMaker::AppendVarData(short tag, const void* data, unsigned int length) {
  if (data == nullptr || length == 0) return;
  JXDB_ASSERT(tag != 0);
  if (uint64_t{m_Size} + VAR_ENTRY_HEADER_SIZE + length > MAX_RECORD_SIZE)
    ThrowMessage(MSG_BAD_ARGUMENT, "a record image of more than 4 GiB - 1 bytes");
  TVariableData head;
  head.Tag = tag;
  head.Length = length;
  unsigned before = m_Size;
  AppendData(&head, VAR_ENTRY_HEADER_SIZE);
  try {
    AppendData(data, length);
  } catch (...) {
    // No head without its data: the image stays as it was before the call.
    m_Size = before;
    Header()->RealSize = before;
    throw;
  }
  Header()->Flags |= FLAG_VAR_DATA;
}

void TRecordMaker::AppendVarString(short tag, const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  AppendVarData(tag, text, static_cast<unsigned>(std::strlen(text) + 1));
}

void TRecordMaker::AppendVarString(short tag, const TString<char>& text) {
  size_t length = text.GetLength();
  if (length == 0) return;
  AppendVarData(tag, text.c_str(), static_cast<unsigned>(length + 1));
}

void TRecordMaker::AppendVarStop() {
  const int16_t stop = 0;
  AppendData(&stop, VAR_STOP_SIZE);
  Header()->Flags |= FLAG_VAR_DATA;
}

}  // namespace jxdb
