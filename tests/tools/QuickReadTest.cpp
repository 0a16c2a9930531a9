// get, ls and find read a tree file without checking all of it first: their walk checks each
// record it reaches. Damage on the way stops them with exit 2 and the offset; damage elsewhere
// leaves the rest readable; --check checks the whole file first.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "ToolFixture.h"
#include "jxdb/treedatabase/TreeFormat.h"

namespace jxdb::test {
namespace {

constexpr short FOLDER = 0;
constexpr short ITEM = 1;

class QuickReadTest : public TToolTest {
 protected:
  void SetUp() override {
    m_Db = File("tree.jxdb");
    for (const auto& [path, value] :
         std::vector<std::pair<std::string, std::string>>{{"a/one", "first value"},
                                                          {"a/two", "second value"},
                                                          {"a/three", "third value"},
                                                          {"b/other", "other value"}})
      ASSERT_EQ(Jxdb({"put", m_Db, path, value}).ExitCode, 0);
  }

 public:
  std::string m_Db;
};

struct TDamageCase {
  const char* Name;
  // Plants the damage; returns the offset the report must name.
  std::function<unsigned(QuickReadTest&, TRawFile&)> Plant;
  std::vector<std::string> Reaching;  // a command whose walk meets it (FILE is inserted)
};

TEST_F(QuickReadTest, DamageOnTheWayStopsTheWalkAndTheRestStaysReadable) {
  const unsigned LINK = ITEM_HEADER_SIZE;  // Parent, NextBrother, PrevBrother
  const std::vector<TDamageCase> cases = {
      {"a flipped byte in a value",
       [](QuickReadTest&, TRawFile& raw) {
         unsigned item = raw.RecordHolding("second value");
         raw.Bytes()[raw.Bytes().find("second value")] ^= 0x20;
         return item;
       },
       {"get", "a/two"}},
      {"a next link out of the file",
       [&](QuickReadTest&, TRawFile& raw) {
         unsigned item = raw.RecordHolding("first value");
         raw.SetU32(item + LINK + 4, raw.Header().FileSize + 640);
         return raw.Header().FileSize + 640;
       },
       {"get", "a/three"}},
      {"a next link into the type table",
       [&](QuickReadTest&, TRawFile& raw) {
         unsigned item = raw.RecordHolding("first value");
         raw.SetU32(item + LINK + 4, raw.Header().TypeTable);
         return raw.Header().TypeTable;
       },
       {"ls", "a"}},
      {"a list that runs back into itself",
       [&](QuickReadTest&, TRawFile& raw) {
         unsigned one = raw.RecordHolding("first value");
         unsigned two = raw.RecordHolding("second value");
         raw.SetU32(two + LINK + 4, one);
         return one;
       },
       {"find", "a"}},
      {"a wrong parent",
       [&](QuickReadTest&, TRawFile& raw) {
         unsigned three = raw.RecordHolding("third value");
         raw.SetU32(three + LINK, raw.RecordHolding("other value"));
         return three;
       },
       {"get", "a/three"}},
      {"a record larger than its room",
       [&](QuickReadTest&, TRawFile& raw) {
         unsigned two = raw.RecordHolding("second value");
         raw.Item(two).RealSize = raw.Item(two).AllocatedSize + 64;
         return two;
       },
       {"ls", "a", "-l"}},
      {"a root list that starts outside the file",
       [](QuickReadTest&, TRawFile& raw) {
         raw.Info(FOLDER).RootFirst = raw.Header().FileSize + 64;
         return raw.Header().FileSize + 64;
       },
       {"ls"}},
  };
  const std::string sound = ReadFileBytes(m_Db);
  for (const TDamageCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(m_Db, sound);
    TRawFile raw(m_Db);
    const unsigned offset = c.Plant(*this, raw);
    raw.Save();
    std::vector<std::string> args = c.Reaching;
    args.insert(args.begin() + 1, m_Db);
    TToolRun run = Jxdb(args);
    EXPECT_EQ(run.ExitCode, 2) << run.Out;
    EXPECT_NE(run.Err.find("is damaged (offset " + std::to_string(offset) + ": "),
              std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find("see jxdb check and jxdb repair"), std::string::npos) << run.Err;
    // What the walk does not reach is read as before; the full check refuses the file.
    if (c.Reaching[0] != "ls" || c.Reaching.size() > 1) {
      EXPECT_EQ(Jxdb({"get", m_Db, "b/other"}).Out, "other value");
      TToolRun checked = Jxdb({"get", m_Db, "b/other", "--check"});
      EXPECT_EQ(checked.ExitCode, 2);
      EXPECT_EQ(checked.Out, "");
    }
    EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 1);
  }
}

// Bytes flipped anywhere: the reading commands end with one of their codes (Jxdb checks that),
// and what they print on success is what the file holds.
TEST_F(QuickReadTest, NoReadingCommandCrashesOnFlippedBytes) {
  const std::string sound = ReadFileBytes(m_Db);
  std::mt19937 random(11);
  for (int round = 0; round < 60; ++round) {
    std::string bytes = sound;
    const int flips = 1 + round % 8;
    for (int i = 0; i < flips; ++i)
      bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
    WriteFileBytes(m_Db, bytes);
    SCOPED_TRACE("round " + std::to_string(round));
    Jxdb({"ls", m_Db, "-R", "-l"});
    Jxdb({"ls", m_Db, "a", "--json"});
    Jxdb({"find", m_Db, "--name", "*e*"});
    TToolRun run = Jxdb({"get", m_Db, "a/one", "a/two", "a/three", "b/other"});
    if (run.ExitCode == 0) {
      EXPECT_EQ(run.Out, "first valuesecond valuethird valueother value");
    }
  }
}

TEST_F(QuickReadTest, AFileWithoutTheToolsTypesOrATypeTableIsRefused) {
  const std::string sound = ReadFileBytes(m_Db);
  unsigned table = 0;
  {
    TRawFile raw(m_Db);
    table = raw.Header().TypeTable = raw.Header().FileSize - 8;
    raw.Save();
  }
  TToolRun run = Jxdb({"get", m_Db, "a/one"});
  EXPECT_EQ(run.ExitCode, 2);
  // The library's check of the header refuses it, as every open of the file does.
  EXPECT_NE(
      run.Err.find("damaged header (TypeTable " + std::to_string(table) + " names no type table"),
      std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find("(message 18024)"), std::string::npos) << run.Err;
  WriteFileBytes(m_Db, sound);
  {
    TRawFile raw(m_Db);
    std::strcpy(raw.Info(ITEM).Name, "host.item");
    raw.Save();
  }
  run = Jxdb({"ls", m_Db});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("holds no tree of the jxdb tool"), std::string::npos) << run.Err;
  run = Jxdb({"get", MakeStoreFile(), "a"});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("holds no tree of the jxdb tool"), std::string::npos) << run.Err;
}

}  // namespace
}  // namespace jxdb::test
