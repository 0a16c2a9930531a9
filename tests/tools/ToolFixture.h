// Fixtures of the tool tests: a temporary directory to run jxdb in, store files made with the
// library, and raw access to a file's bytes for planting damage.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "jxdb/database/DatabaseFormat.h"
#include "support/TempDir.h"

namespace jxdb::test {

// A database file's bytes, edited in memory and saved back.
class TRawFile {
 public:
  explicit TRawFile(std::string path) : m_Path(std::move(path)), m_Bytes(ReadFileBytes(m_Path)) {}

  std::string& Bytes() { return m_Bytes; }
  void Save() const { WriteFileBytes(m_Path, m_Bytes); }

  TDatabaseHeader& Header() { return *reinterpret_cast<TDatabaseHeader*>(&m_Bytes[0]); }
  // The header of the item at offset. REQUIRES: the item lies inside the bytes.
  TBaseRecord& Item(unsigned offset) { return *reinterpret_cast<TBaseRecord*>(&m_Bytes[offset]); }
  TRecordInfo& Info(short type) {
    return *reinterpret_cast<TRecordInfo*>(
        &m_Bytes[Header().TypeTable + ITEM_HEADER_SIZE + RECORD_INFO_SIZE * type]);
  }
  // The item offsets from 284 to FileSize.
  std::vector<unsigned> Chain() {
    std::vector<unsigned> chain;
    for (unsigned o = HEADER_SIZE; o < Header().FileSize && Item(o).AllocatedSize;
         o += Item(o).AllocatedSize)
      chain.push_back(o);
    return chain;
  }
  // The offsets of the items of that type, in file order.
  std::vector<unsigned> ItemsOfType(short type) {
    std::vector<unsigned> items;
    for (unsigned o : Chain())
      if (Item(o).Type == type) items.push_back(o);
    return items;
  }
  // The item's bytes up to its AllocatedSize.
  std::string ItemBytes(unsigned offset) {
    return m_Bytes.substr(offset, Item(offset).AllocatedSize);
  }
  // The offset of the item whose bytes hold text (its first occurrence in the file).
  unsigned RecordHolding(const std::string& text) {
    const size_t at = m_Bytes.find(text);
    EXPECT_NE(at, std::string::npos) << text;
    unsigned found = 0;
    for (unsigned o : Chain())
      if (o <= at && at < o + Item(o).AllocatedSize) found = o;
    return found;
  }
  void SetU32(size_t at, uint32_t value) { std::memcpy(&m_Bytes[at], &value, sizeof value); }

 private:
  std::string m_Path;
  std::string m_Bytes;
};

class TToolTest : public TTempDirTest {
 protected:
  // jxdb with args, run in the test's directory; the run must end with one of the tool's codes.
  TToolRun Jxdb(const std::vector<std::string>& args, const std::string& input = std::string()) {
    TToolRun run = RunTool(args, input, m_Dir.Path());
    EXPECT_TRUE(EndedNormally(run)) << "jxdb " << Join(args);
    return run;
  }

  static std::string Join(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
  }

  // A store file of a host: types "Note" (newest first) and "Log" (sequential); six notes with
  // names and a binary entry, the second and fourth erased so that holes lie between records,
  // three log records, and the rest of the file one hole. Database name "store".
  std::string MakeStoreFile(const std::string& name = "store.db");
};

constexpr short NOTE = 0;
constexpr short LOG = 1;

}  // namespace jxdb::test
