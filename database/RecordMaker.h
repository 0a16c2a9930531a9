// TRecordMaker assembles a record image in a heap buffer: the 28-byte header and the rest of the
// fixed part, then variable-data entries and the stop marker (layout in DatabaseFormat.h). The
// image is handed to TDatabase::AddRecord or UpdateRecord, which copy it; the builder never
// touches a database.
//
// Typical use: construct with the fixed part, append the fixed tail and the entries in the order
// in which they are to stand, AppendVarStop once, then pass GetRecordPtr() to the store. The
// order is not enforced.
//
// Memory: the buffer comes from ZT_Heap::Default(). Every append may reallocate it, which moves
// it: pointers from GetRecordPtr are invalid after the next append. Allocation failures raise
// MSG_OUT_OF_MEMORY and leave the builder as it was before the call.
//
// Reuse: a loop that builds many records can keep one builder and call Reset for each record.
// The capacity follows the same rule as for a new builder (base size + 100, then the size
// reached + 1000), but the buffer keeps the memory of the largest image built so far, so that
// growing back to it needs no heap call.
#pragma once
#include "jxdb/common/Export.h"
#include "jxdb/common/String.h"
#include "jxdb/database/DatabaseFormat.h"

namespace jxdb {

class JXDB_API TRecordMaker {
 public:
  // Starts a record of the type whose fixed part is baseSize bytes, header included. With a
  // source image, its first baseSize bytes are taken over (so a stored record's fixed part,
  // links and flags survive); without one the fixed part is zero. Type, RealSize and BaseSize
  // are then set to type, baseSize, baseSize. Capacity: baseSize + 100.
  // REQUIRES: baseSize >= 28; source, when given, holds at least baseSize bytes.
  // Raises MSG_OUT_OF_MEMORY.
  TRecordMaker(short type, unsigned short baseSize, const void* source);
  // A copy owns a buffer of its own holding the same image (same size and capacity), so each
  // builder frees its own buffer once and never sees the other's. Raises MSG_OUT_OF_MEMORY.
  TRecordMaker(const TRecordMaker& other);
  // Replaces this builder's image with a copy of other's; the previous buffer is freed. On
  // MSG_OUT_OF_MEMORY this builder is unchanged.
  TRecordMaker& operator=(const TRecordMaker& other);
  virtual ~TRecordMaker();

  // Starts a new record in this builder exactly as the constructor would (the same image, the
  // same capacity), reusing the buffer: no heap call unless the buffer never held baseSize + 100
  // bytes. The previous image is gone; pointers from GetRecordPtr are invalid.
  // REQUIRES: as the constructor; source does not lie in this builder's buffer.
  // Raises MSG_OUT_OF_MEMORY, and then the builder is unchanged.
  void Reset(short type, unsigned short baseSize, const void* source);

  // The image (a TBaseRecord followed by the rest); valid until the next append or the
  // destruction of the builder. Owned by the builder.
  void* GetRecordPtr() const { return m_Record; }
  // Bytes built so far; equal to the image's RealSize.
  unsigned int GetRecordSize() const { return m_Size; }

  // Appends length raw bytes; nothing for null data or length 0. When the size passes the
  // capacity, the capacity becomes the new size + 1000 (an exact fit does not grow); memory the
  // buffer kept from an earlier image of a Reset builder serves that growth first.
  // REQUIRES: data does not lie in this builder's buffer (an append may move it).
  // Raises MSG_OUT_OF_MEMORY, MSG_BAD_ARGUMENT when the record would pass 4 GiB - 1 bytes.
  void AppendData(const void* data, unsigned int length);
  // Appends one entry (6-byte head with tag and length, then the data) and sets Flags bit 0;
  // nothing at all for null data or length 0: an entry of length 0 is never written.
  // REQUIRES: tag != 0. Raises as AppendData.
  void AppendVarData(short tag, const void* data, unsigned int length);
  // Appends text with its terminating NUL as an entry; nothing for null or "".
  void AppendVarString(short tag, const char* text);
  // Appends the string's characters and a NUL as an entry; nothing for an empty string.
  void AppendVarString(short tag, const TString<char>& text);
  // Appends the 2-byte stop marker (a Tag of 0) and sets Flags bit 0; on every call.
  void AppendVarStop();

 private:
  TBaseRecord* Header() const { return static_cast<TBaseRecord*>(m_Record); }
  // The fixed part of a new record in a buffer of at least baseSize bytes.
  void StartImage(short type, unsigned short baseSize, const void* source);

  void* m_Record;
  unsigned int m_Size;
  unsigned int m_Capacity;
};

}  // namespace jxdb
