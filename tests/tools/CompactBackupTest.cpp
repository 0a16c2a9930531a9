// compact and backup: a file shrunk after rm -r with every remaining item intact, files the tool
// must not compact, and copies equal to their source, written whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "jxdb/database/Database.h"
#include "jxdb/database/DatabaseChecker.h"

namespace jxdb::test {
namespace {

namespace fs = std::filesystem;

// Every regular file below root: relative path -> content.
std::map<std::string, std::string> Contents(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = ReadFileBytes(entry.path().string());
  return files;
}

class CompactBackupTest : public TToolTest {
 protected:
  // Three folders of files of many sizes, imported into a new database.
  void SetUp() override {
    m_Db = File("tree.jxdb");
    m_Source = File("source");
    unsigned n = 0;
    for (const char* folder : {"keep", "drop", "also/kept"}) {
      fs::create_directories(m_Source + "/" + folder);
      for (int i = 0; i < 40; ++i, ++n) {
        const size_t size = (n * 7919u) % 20000 + (n % 5 == 0 ? 60000 : 0);
        std::string content(size, '\0');
        for (size_t b = 0; b < size; ++b) content[b] = static_cast<char>('a' + (b * 31 + n) % 26);
        WriteFileBytes(m_Source + "/" + folder + "/file" + std::to_string(i) + ".txt", content);
      }
    }
    ASSERT_EQ(Jxdb({"import", m_Db, m_Source, "-q"}).ExitCode, 0);
  }
  uint64_t Length(const std::string& path) const { return fs::file_size(path); }
  // Bytes of free space the file's holes hold, as info reports them.
  uint64_t FreeBytes() {
    TToolRun run = Jxdb({"info", m_Db, "--json"});
    EXPECT_EQ(run.ExitCode, 0);
    return nlohmann::json::parse(run.Out)["free_space"]["bytes"].get<uint64_t>();
  }

  std::string m_Db;
  std::string m_Source;
};

// After rm -r the file keeps its length; compact cuts it to about its live bytes, says so, and
// leaves a clean file whose every remaining item exports as it was imported.
TEST_F(CompactBackupTest, CompactShrinksAFileAfterRemoval) {
  ASSERT_EQ(Jxdb({"rm", "-r", m_Db, "drop"}).ExitCode, 0);
  const uint64_t before = Length(m_Db);
  const uint64_t freeBefore = FreeBytes();
  ASSERT_GT(freeBefore, 500000u);

  TToolRun run = Jxdb({"compact", m_Db});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const uint64_t after = Length(m_Db);
  EXPECT_LT(after, before);
  EXPECT_EQ(run.Out, m_Db + ": " + std::to_string(before) + " bytes before, " +
                         std::to_string(after) + " after (" + std::to_string(before - after) +
                         " freed)\n");
  // What stays free is less than one file's worth: the removed folder's space is gone.
  EXPECT_LT(FreeBytes(), 100000u);
  EXPECT_LE(after + freeBefore, before + 100000u);

  EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
  ASSERT_EQ(Jxdb({"export", m_Db, File("out")}).ExitCode, 0);
  fs::remove_all(m_Source + "/drop");
  EXPECT_EQ(Contents(File("out")), Contents(m_Source));
  EXPECT_EQ(Jxdb({"get", m_Db, "also/kept/file3.txt"}).Out,
            ReadFileBytes(m_Source + "/also/kept/file3.txt"));

  // Nothing is left to do the second time, and the file can grow again afterwards.
  run = Jxdb({"compact", m_Db});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Out.find("(0 freed)"), std::string::npos) << run.Out;
  EXPECT_EQ(Length(m_Db), after);
  EXPECT_EQ(Jxdb({"put", m_Db, "keep/new", "a value added after compaction"}).ExitCode, 0);
  EXPECT_EQ(Jxdb({"get", m_Db, "keep/new"}).Out, "a value added after compaction");
  EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
}

// What compact refuses, each with exit 2 and the file untouched: a file of another host (whose
// records might name each other), a damaged file, and no database at all.
TEST_F(CompactBackupTest, CompactRefusesWhatItCannotMoveSafely) {
  const std::string store = MakeStoreFile();
  const std::string damaged = File("damaged.jxdb");
  fs::copy_file(m_Db, damaged);
  {
    TRawFile raw(damaged);
    const unsigned last = raw.Header().LastItem;
    unsigned record = 0;
    for (unsigned o : raw.Chain())
      if (raw.Item(o).Type >= 0 && o != last) record = o;
    ASSERT_NE(record, 0u);
    raw.Bytes()[record + raw.Item(record).RealSize - 1] ^= 0x55;  // its checksum fails
    raw.Save();
  }
  const std::string text = File("text.txt");
  WriteFileBytes(text, std::string(5000, 'x'));

  for (const std::string& path : {store, damaged, text}) {
    SCOPED_TRACE(path);
    const std::string bytes = ReadFileBytes(path);
    TToolRun run = Jxdb({"compact", path});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_FALSE(run.Err.empty());
    EXPECT_TRUE(ReadFileBytes(path) == bytes);
  }
}

// --store-only compacts another host's plain store: the file shrinks, the checker finds it
// clean, the notes keep their data and the sequential log keeps its order.
TEST_F(CompactBackupTest, StoreOnlyCompactsAPlainStore) {
  const std::string store = MakeStoreFile();
  const uint64_t before = Length(store);
  TToolRun run = Jxdb({"compact", store, "--store-only"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_LT(Length(store), before);
  EXPECT_EQ(Jxdb({"check", store}).ExitCode, 0);

  TDatabase db(TFileName(store.c_str()), "store", 0, 0);
  EXPECT_TRUE(TDatabaseChecker(db).Run().empty());
  std::vector<std::string> notes, logs;
  TDatabase::TFinder notesFinder(db, NOTE);
  for (unsigned o = notesFinder.GetFirst(); o != 0; o = notesFinder.GetNext()) {
    notes.push_back(db.GetVarString(o, VAR_TAG_NAME).c_str());
    unsigned length = 0;
    const unsigned char* binary = static_cast<const unsigned char*>(db.GetVarData(o, 7, &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(binary[3], notes.back().back() - '0');
    EXPECT_TRUE(db.IsChecksumOk(o));
  }
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"note 1", "note 3", "note 5", "note 6"}));
  TDatabase::TFinder logFinder(db, LOG);
  for (unsigned o = logFinder.GetFirst(); o != 0; o = logFinder.GetNext())
    logs.push_back(db.GetVarString(o, 2).c_str());
  EXPECT_EQ(logs, (std::vector<std::string>{"log entry 1", "log entry 2", "log entry 3"}));
}

// backup writes a copy equal to its source, refuses to replace a copy without --force or to
// copy a file onto itself, and leaves nothing behind when it refuses.
TEST_F(CompactBackupTest, BackupWritesAnEqualCopy) {
  ASSERT_EQ(Jxdb({"rm", "-r", m_Db, "drop"}).ExitCode, 0);
  const std::string copy = File("copy.jxdb");
  TToolRun run = Jxdb({"backup", m_Db, copy});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const std::string size = std::to_string(Length(m_Db));
  EXPECT_EQ(run.Out, m_Db + ": " + size + " bytes; " + copy + ": " + size + " bytes written\n");
  EXPECT_TRUE(ReadFileBytes(copy) == ReadFileBytes(m_Db));
  EXPECT_EQ(Jxdb({"check", copy}).ExitCode, 0);
  EXPECT_EQ(Jxdb({"get", copy, "keep/file1.txt"}).Out, ReadFileBytes(m_Source + "/keep/file1.txt"));

  // The source changes; the old copy stays until --force replaces it.
  ASSERT_EQ(Jxdb({"compact", m_Db}).ExitCode, 0);
  const std::string old = ReadFileBytes(copy);
  EXPECT_EQ(Jxdb({"backup", m_Db, copy}).ExitCode, 2);
  EXPECT_TRUE(ReadFileBytes(copy) == old);
  EXPECT_EQ(Jxdb({"backup", m_Db, copy, "--force"}).ExitCode, 0);
  EXPECT_TRUE(ReadFileBytes(copy) == ReadFileBytes(m_Db));

  // Onto itself, from no database, from nothing: refused, and no file appears.
  const std::string source = ReadFileBytes(m_Db);
  EXPECT_EQ(Jxdb({"backup", m_Db, m_Db, "--force"}).ExitCode, 2);
  EXPECT_TRUE(ReadFileBytes(m_Db) == source);
  WriteFileBytes(File("text.txt"), "not a database");
  EXPECT_EQ(Jxdb({"backup", File("text.txt"), File("none1")}).ExitCode, 2);
  EXPECT_EQ(Jxdb({"backup", File("missing.jxdb"), File("none2")}).ExitCode, 2);
  for (const fs::directory_entry& entry : fs::directory_iterator(m_Dir.Path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("none", 0) != 0 && name.find(".tmp") == std::string::npos) << name;
  }
}

}  // namespace
}  // namespace jxdb::test
