// Reading damaged tree files: a file that was not closed cleanly is checked whole before it is
// read; --ignore-damage reads everything reachable without crossing a damaged record and names
// what it skipped, with exit code 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "ToolFixture.h"
#include "jxdb/common/Crc16.h"
#include "jxdb/treedatabase/TreeFormat.h"

namespace jxdb::test {
namespace {

namespace fs = std::filesystem;

constexpr unsigned LINK = ITEM_HEADER_SIZE;  // Parent, NextBrother, PrevBrother

class SalvageTest : public TToolTest {
 protected:
  void SetUp() override { m_Db = File("tree.jxdb"); }

  // Stores each path with its value through put.
  void Put(const std::map<std::string, std::string>& items) {
    for (const auto& [path, value] : items) ASSERT_EQ(Jxdb({"put", m_Db, path, value}).ExitCode, 0);
  }

  static void FlipByteOf(TRawFile& raw, const std::string& text) {
    raw.Bytes()[raw.Bytes().find(text) + text.size() / 2] ^= 0x20;
  }

  std::string m_Db;
};

TEST_F(SalvageTest, AFileNotClosedCleanlyIsCheckedWholeBeforeItIsRead) {
  Put({{"a/one", "first value"}, {"b/other", "other value"}});
  {
    TRawFile raw(m_Db);
    FlipByteOf(raw, "other value");  // damage the walk to a/one never reaches
    raw.Save();
  }
  // Closed cleanly: the quick walk reads what it reaches; --check looks at everything.
  EXPECT_EQ(Jxdb({"get", m_Db, "a/one"}).Out, "first value");
  EXPECT_EQ(Jxdb({"get", m_Db, "a/one", "--check"}).ExitCode, 2);
  {
    TRawFile raw(m_Db);
    raw.Header().ClosedMark = 0;  // as a writer that was killed leaves it
    raw.Save();
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"get", m_Db, "a/one"},
                                               {"ls", m_Db, "a"},
                                               {"export", m_Db, File("out")}}) {
    TToolRun run = Jxdb(args);
    EXPECT_EQ(run.ExitCode, 2) << Join(args);
    EXPECT_NE(run.Err.find("damaged"), std::string::npos) << Join(args) << "\n" << run.Err;
  }
  // Salvage reads it all the same.
  TToolRun salvaged = Jxdb({"get", m_Db, "a/one", "--ignore-damage"});
  EXPECT_EQ(salvaged.ExitCode, 0) << salvaged.Err;
  EXPECT_EQ(salvaged.Out, "first value");

  // Not closed cleanly and sound: read as usual.
  const std::string sound = File("sound.jxdb");
  ASSERT_EQ(Jxdb({"put", sound, "x", "value"}).ExitCode, 0);
  {
    TRawFile raw(sound);
    raw.Header().ClosedMark = 0;
    raw.Save();
  }
  TToolRun run = Jxdb({"get", sound, "x"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "value");
}

TEST_F(SalvageTest, AFlippedByteInOneFileLeavesEveryOtherFileToExport) {
  const std::string source = File("source");
  std::map<std::string, std::string> files = {
      {"top.txt", "top level file"},         {"docs/a.txt", "alpha contents"},
      {"docs/b.txt", "bravo contents"},      {"docs/c.txt", "charlie contents"},
      {"docs/deep/d.txt", "delta contents"}, {"other/e.txt", "echo contents"},
  };
  for (const auto& [path, content] : files) {
    fs::create_directories(fs::path(source + "/" + path).parent_path());
    WriteFileBytes(source + "/" + path, content);
  }
  ASSERT_EQ(Jxdb({"import", m_Db, source}).ExitCode, 0);
  {
    TRawFile raw(m_Db);
    FlipByteOf(raw, "bravo contents");
    raw.Save();
  }
  TToolRun refused = Jxdb({"export", m_Db, File("refused")});
  EXPECT_EQ(refused.ExitCode, 2);
  EXPECT_NE(refused.Err.find("--ignore-damage"), std::string::npos) << refused.Err;

  const std::string out = File("out");
  TToolRun run = Jxdb({"export", m_Db, out, "--ignore-damage"});
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  EXPECT_NE(run.Err.find(out + "/docs/b.txt: skipped, damaged at offset"), std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find("1 damaged records were skipped"), std::string::npos) << run.Err;
  for (const auto& [path, content] : files) {
    if (path == "docs/b.txt")
      EXPECT_FALSE(fs::exists(out + "/" + path));
    else
      EXPECT_EQ(ReadFileBytes(out + "/" + path), content) << path;
  }
  // get of the damaged item skips it with exit 1; the others come whole.
  TToolRun get = Jxdb({"get", m_Db, "docs/a.txt", "docs/b.txt", "docs/c.txt", "--ignore-damage"});
  EXPECT_EQ(get.ExitCode, 1);
  EXPECT_EQ(get.Out, "alpha contentscharlie contents");
  EXPECT_NE(get.Err.find("docs/b.txt: skipped"), std::string::npos) << get.Err;
}

// A record in the middle of a list that cannot be read: the members on both sides of it are
// reached, from the list's two ends.
TEST_F(SalvageTest, AListBrokenInTheMiddleIsReadFromBothEnds) {
  Put({{"a/1", "value one"},
       {"a/2", "value two"},
       {"a/3", "value three"},
       {"a/4", "value four"},
       {"a/5", "value five"},
       {"a/sub/inner", "inner value"},
       {"b", "bee"}});
  struct TCase {
    const char* Name;
    std::function<void(TRawFile&, unsigned)> Plant;
  };
  const std::vector<TCase> cases = {
      {"its type is no tool type", [](TRawFile& raw, unsigned o) { raw.Item(o).Type = 7; }},
      {"its parent link is wrong", [](TRawFile& raw, unsigned o) { raw.SetU32(o + LINK, 284); }},
      {"its sizes do not fit",
       [](TRawFile& raw, unsigned o) { raw.Item(o).RealSize = raw.Item(o).AllocatedSize + 64; }},
  };
  const std::string pristine = ReadFileBytes(m_Db);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(m_Db, pristine);
    TRawFile raw(m_Db);
    const unsigned three = raw.RecordHolding("value three");
    c.Plant(raw, three);
    raw.Save();

    EXPECT_EQ(Jxdb({"ls", m_Db, "a"}).ExitCode, 2);
    TToolRun run = Jxdb({"ls", m_Db, "a", "--ignore-damage"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Out, "sub/\n1\n2\n4\n5\n");
    EXPECT_NE(run.Err.find("a: skipped the member at offset " + std::to_string(three)),
              std::string::npos)
        << run.Err;
    // Items behind the break, and what other folders hold, are read whole.
    TToolRun get = Jxdb({"get", m_Db, "a/5", "a/sub/inner", "b", "--ignore-damage"});
    EXPECT_EQ(get.Out, "value fiveinner valuebee");
    EXPECT_EQ(get.ExitCode, 1);  // the walk to a/5 met the damage
  }
  // A folder that cannot be read is skipped with all it holds.
  WriteFileBytes(m_Db, pristine);
  TRawFile raw(m_Db);
  const unsigned sub = raw.RecordHolding("sub");
  raw.Item(sub).BaseSize = 7;
  raw.Save();
  TToolRun run = Jxdb({"ls", m_Db, "-R", "--ignore-damage"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Out,
            "/\n"
            "├── a/\n"
            "│   ├── 1\n"
            "│   ├── 2\n"
            "│   ├── 3\n"
            "│   ├── 4\n"
            "│   └── 5\n"
            "└── b\n");
  EXPECT_NE(run.Err.find("a: skipped the member at offset " + std::to_string(sub)),
            std::string::npos)
      << run.Err;
}

TEST_F(SalvageTest, AListBrokenTwiceKeepsTheMembersBetweenItsBreaks) {
  std::map<std::string, std::string> items;
  for (int i = 1; i <= 9; ++i) items["a/" + std::to_string(i)] = "value " + std::to_string(i);
  Put(items);
  {
    // The third member's NextBrother and the seventh's PrevBrother point into the type table:
    // the walk from the first slot stops behind 3, the one from the last slot behind 7.
    TRawFile raw(m_Db);
    raw.SetU32(raw.RecordHolding("value 3") + LINK + 4, HEADER_SIZE);
    raw.SetU32(raw.RecordHolding("value 7") + LINK + 8, HEADER_SIZE);
    raw.Save();
  }
  TToolRun ls = Jxdb({"ls", m_Db, "a", "--ignore-damage"});
  EXPECT_EQ(ls.ExitCode, 1);
  EXPECT_EQ(ls.Out, "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  EXPECT_NE(ls.Err.find("a: 3 members between breaks of its list were found through the chain"),
            std::string::npos)
      << ls.Err;
  const std::string out = File("out");
  EXPECT_EQ(Jxdb({"export", m_Db, out, "--ignore-damage"}).ExitCode, 1);
  for (const auto& [path, value] : items) EXPECT_EQ(ReadFileBytes(out + "/" + path), value);

  // The tree repair relinks the list from its members' Parent fields, all nine in it.
  TToolRun repair = Jxdb({"repair", m_Db, "--tree"});
  EXPECT_EQ(repair.ExitCode, 0) << repair.Out << repair.Err;
  EXPECT_NE(repair.Out.find("rebuilt the list of folder 'a' from its members' Parent fields (9 "
                            "members)"),
            std::string::npos)
      << repair.Out;
  EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
  EXPECT_EQ(Jxdb({"ls", m_Db, "a"}).Out, "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
}

TEST_F(SalvageTest, AStoredLengthPastItsRecordIsDamageNeverACutValue) {
  Put({{"item", "12345"}, {"fine", "fine value"}});
  {
    TRawFile raw(m_Db);
    // The value's entry: tag 2, length 6 (with no NUL: 5), then the bytes.
    const size_t at = raw.Bytes().find("12345");
    const unsigned item = raw.RecordHolding("12345");
    raw.SetU32(static_cast<unsigned>(at - 4), 5000);
    // With its checksum made to match: only the length is wrong.
    raw.Item(item).Checksum = ComputeCrc16(&raw.Bytes()[item + 40], raw.Item(item).RealSize - 40);
    raw.Save();
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", m_Db, "item"}, {"get", m_Db, "item", "--check"}}) {
    TToolRun run = Jxdb(args);
    EXPECT_EQ(run.ExitCode, 2) << Join(args);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err.find("only the first"), std::string::npos) << run.Err;
  }
  TToolRun run = Jxdb({"get", m_Db, "item", "fine", "--ignore-damage"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Out, "fine value");
  EXPECT_EQ(run.Err.find("only the first"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("item: skipped"), std::string::npos) << run.Err;
}

// Random damage: salvage and the tree repair never crash; a salvaged get writes only what the
// file holds; a tree repair that ends clean leaves a file the writing commands take again.
TEST_F(SalvageTest, SalvageAndTreeRepairSurviveFlippedBytes) {
  Put({{"a/one", "first value"},
       {"a/two", "second value"},
       {"a/sub/three", "third value"},
       {"b/other", "other value"},
       {"top", "top value"}});
  const std::string sound = ReadFileBytes(m_Db);
  std::mt19937 random(23);
  int repaired = 0;
  for (int round = 0; round < 40; ++round) {
    std::string bytes = sound;
    const int flips = 1 + round % 6;
    for (int i = 0; i < flips; ++i)
      bytes[HEADER_SIZE + random() % (bytes.size() - HEADER_SIZE)] ^=
          static_cast<char>(1 + random() % 255);
    WriteFileBytes(m_Db, bytes);
    SCOPED_TRACE("round " + std::to_string(round));
    Jxdb({"ls", m_Db, "-R", "-l", "--ignore-damage"});
    Jxdb({"export", m_Db, File("out" + std::to_string(round)), "--ignore-damage"});
    TToolRun get = Jxdb({"get", m_Db, "a/one", "b/other", "--ignore-damage"});
    const std::string expected[] = {"", "first value", "other value", "first valueother value"};
    EXPECT_TRUE(std::find(std::begin(expected), std::end(expected), get.Out) != std::end(expected))
        << get.Out;
    if (get.ExitCode == 0) {
      EXPECT_EQ(get.Out, "first valueother value");
    }
    TToolRun repair = Jxdb({"repair", m_Db, "--tree", "--fill-gaps", "--force"});
    if (repair.ExitCode != 0) continue;
    ++repaired;
    EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0) << repair.Out;
    EXPECT_EQ(Jxdb({"put", m_Db, "new/item", "v"}).ExitCode, 0) << repair.Out;
    EXPECT_EQ(Jxdb({"ls", m_Db, "-R"}).ExitCode, 0) << repair.Out;
  }
  EXPECT_GT(repaired, 0);
}

}  // namespace
}  // namespace jxdb::test
