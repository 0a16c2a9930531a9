// check and repair against files with planted damage: check reports each kind of damage, repair
// mends what the item chain determines, never loses a record the chain holds, and keeps a copy
// of the damaged file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "ToolFixture.h"

namespace jxdb::test {
namespace {

using nlohmann::json;

// The kinds of finding that check reports for the file.
std::vector<std::string> FindingKinds(const TToolRun& run) {
  std::vector<std::string> kinds;
  // parse throws on anything but JSON, so this works only for a check run with --json. Kinds stay
  // in report order, and a kind found twice is listed twice.
  const json report = json::parse(run.Out);
  for (const json& finding : report["findings"]) kinds.push_back(finding["kind"]);
  return kinds;
}

bool Contains(const std::vector<std::string>& kinds, const std::string& kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The client data (28 .. RealSize) of every record, by offset.
std::map<unsigned, std::string> RecordContents(TRawFile& raw) {
  std::map<unsigned, std::string> records;
  for (unsigned o : raw.Chain())
    if (raw.Item(o).Type >= 0)
      records[o] =
          raw.Bytes().substr(o + ITEM_HEADER_SIZE, raw.Item(o).RealSize - ITEM_HEADER_SIZE);
  return records;
}

// Each test, and each row of DAMAGES, gets a fresh file and a fresh snapshot of its records, so a
// test may damage m_File freely.
class RepairTest : public TToolTest {
 protected:
  void SetUp() override {
    m_File = MakeStoreFile();
    TRawFile sound(m_File);
    m_Records = RecordContents(sound);
  }

  // Every record of the sound file is still there, where it was, with the same contents.
  void ExpectRecordsKept() {
    TRawFile raw(m_File);
    for (const auto& [offset, contents] : m_Records) {
      // Guards the reads below against a file that became too short. ASSERT leaves only this
      // helper; the calling test goes on, already marked as failed.
      ASSERT_LE(offset + ITEM_HEADER_SIZE + contents.size(), raw.Bytes().size());
      EXPECT_GE(raw.Item(offset).Type, 0) << "record at " << offset;
      // Only the client data is compared, because a repair may rewrite the links and other header
      // fields of a record. Comparing inside EXPECT_TRUE keeps raw bytes out of the failure
      // message.
      EXPECT_TRUE(raw.Bytes().substr(offset + ITEM_HEADER_SIZE, contents.size()) == contents)
          << "record at " << offset;
    }
  }

  std::string m_File;
  // What ExpectRecordsKept demands. A test that destroys a record on purpose must erase its offset
  // here first.
  std::map<unsigned, std::string> m_Records;
};

// One kind of planted damage and the kind of finding check must report for it.
struct TDamage {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* Name;
  // Edits the bytes in memory; the test saves them afterwards.
  std::function<void(TRawFile&)> Plant;
  const char* Kind;
};

// Holds while the chain ends with a hole, as it does in the sound file. A plant that moves
// LastItem has to call this first.
unsigned TailHole(TRawFile& raw) { return raw.Header().LastItem; }

const TDamage DAMAGES[] = {
    {"UnlistedHoles", [](TRawFile& raw) { raw.Header().HoleSlots[0] = 0; }, "unlisted"},
    {"HoleListIntoRecord",
     [](TRawFile& raw) { raw.Item(raw.Header().HoleSlots[0]).Next = raw.ItemsOfType(NOTE)[0]; },
     "list"},
    {"WrongCount", [](TRawFile& raw) { raw.Info(NOTE).Count = 9; }, "count"},
    {"BrokenTypeList", [](TRawFile& raw) { raw.Item(raw.Info(NOTE).First).Next = 0; }, "unlisted"},
    {"SequentialOutOfOrder",
     [](TRawFile& raw) {
       std::vector<unsigned> logs = raw.ItemsOfType(LOG);
       std::reverse(logs.begin(), logs.end());
       raw.Info(LOG).First = logs[0];
       for (size_t i = 0; i < logs.size(); ++i) {
         raw.Item(logs[i]).Prev = i ? logs[i - 1] : 0;
         raw.Item(logs[i]).Next = i + 1 < logs.size() ? logs[i + 1] : 0;
       }
     },
     "order"},
    {"AdjacentHoles",
     [](TRawFile& raw) {
       // The tail hole split in two, each listed in its class: only the adjacency is wrong.
       const unsigned tail = TailHole(raw);
       const unsigned size = raw.Item(tail).AllocatedSize;
       ASSERT_GT(size, 256u);
       for (uint32_t& slot : raw.Header().HoleSlots)
         if (slot == tail) slot = 0;
       TBaseRecord& first = raw.Item(tail);
       first.AllocatedSize = first.RealSize = 128;
       first.Next = first.Prev = 0;
       TBaseRecord& second = raw.Item(tail + 128);
       second = first;
       second.AllocatedSize = second.RealSize = size - 128;
       second.PrevInChain = tail;
       ASSERT_EQ(raw.Header().HoleSlots[2], 0u);  // class 2: 128 .. 191
       raw.Header().HoleSlots[2] = tail;
       const int secondClass = size - 128 >= 2048 ? 10 : size - 128 >= 1536 ? 9 : 8;
       ASSERT_EQ(raw.Header().HoleSlots[secondClass], 0u);
       raw.Header().HoleSlots[secondClass] = tail + 128;
       raw.Header().LastItem = tail + 128;
     },
     "hole"},
    {"DirtyHoleHeader",
     [](TRawFile& raw) {
       TBaseRecord& hole = raw.Item(raw.Header().HoleSlots[0]);
       hole.RealSize = 30;
       hole.Checksum = 0x1234;
     },
     "hole"},
    {"PrevInChain", [](TRawFile& raw) { raw.Item(raw.ItemsOfType(NOTE)[1]).PrevInChain = 0; },
     "chain"},
    {"LastItem", [](TRawFile& raw) { raw.Header().LastItem = raw.ItemsOfType(NOTE)[0]; }, "chain"},
    {"FileSizeTooSmall", [](TRawFile& raw) { raw.Header().FileSize = TailHole(raw); }, "chain"},
    {"RootSlotsInAFreeTypeEntry",
     [](TRawFile& raw) { raw.Info(15).RootFirst = raw.ItemsOfType(NOTE)[0]; }, "type table"},
    {"ItemFlags", [](TRawFile& raw) { raw.Item(raw.ItemsOfType(LOG)[0]).Flags = 1; }, "item"},
    // An AllocatedSize that the PrevInChain fields around it correct: zero, past the end of the
    // file, and one that swallows the two items after it (a record and a hole).
    {"AllocatedSizeZero",
     [](TRawFile& raw) { raw.Item(raw.ItemsOfType(NOTE)[1]).AllocatedSize = 0; }, "chain"},
    {"AllocatedSizePastTheFile",
     [](TRawFile& raw) { raw.Item(raw.ItemsOfType(NOTE)[1]).AllocatedSize |= 1u << 30; }, "chain"},
    {"AllocatedSizeSwallowsTheNextItems",
     [](TRawFile& raw) {
       const std::vector<unsigned> chain = raw.Chain();
       const unsigned note = raw.ItemsOfType(NOTE)[0];
       const size_t at = std::find(chain.begin(), chain.end(), note) - chain.begin();
       ASSERT_LT(at + 3, chain.size());
       raw.Item(note).AllocatedSize = chain[at + 3] - note;
     },
     "chain"},
    {"BytesBehindTheSignature", [](TRawFile& raw) { raw.Header().Signature[14] = 4; }, "header"},
    // A stray bit in a free entry after the used ones makes it a used entry of no records.
    {"StrayBitInAFreeTypeEntry", [](TRawFile& raw) { raw.Info(15).Name[0] = 'A'; }, "type table"},
    // Four bytes too many: the walk lands inside the next record, on bytes that read as a header.
    {"AllocatedSizeFourBytesTooLarge",
     [](TRawFile& raw) { raw.Item(raw.ItemsOfType(NOTE)[0]).AllocatedSize += 4; }, "chain"},
};

class PlantedDamageTest : public RepairTest, public ::testing::WithParamInterface<TDamage> {};

TEST_P(PlantedDamageTest, CheckReportsItAndRepairMendsIt) {
  {
    TRawFile raw(m_File);
    GetParam().Plant(raw);
    raw.Save();
  }
  // Read before check runs, so the comparison with the .bak file also fails if check alters the
  // file.
  const std::string damaged = ReadFileBytes(m_File);
  TToolRun check = Jxdb({"check", m_File, "--json"});
  EXPECT_EQ(check.ExitCode, 1);
  const std::vector<std::string> kinds = FindingKinds(check);
  // Other kinds may be reported too, since one damaged field can upset several checks.
  EXPECT_TRUE(Contains(kinds, GetParam().Kind)) << check.Out;

  TToolRun repair = Jxdb({"repair", m_File});
  // Repair exits with 0 when nothing is left to mend, 1 when findings remain and 2 when it refuses
  // to work on the file.
  EXPECT_EQ(repair.ExitCode, 0) << repair.Out << repair.Err;
  EXPECT_NE(repair.Out.find("changed: "), std::string::npos) << repair.Out;
  EXPECT_NE(repair.Out.find("check after repair: clean"), std::string::npos) << repair.Out;
  EXPECT_TRUE(ReadFileBytes(m_File + ".bak") == damaged);
  // A separate run reads the file from disk, so the result does not rest on repair's own closing
  // check.
  EXPECT_EQ(Jxdb({"check", m_File}).ExitCode, 0);
  ExpectRecordsKept();
  TRawFile raw(m_File);
  EXPECT_EQ(raw.Bytes().size(), raw.Header().FileSize);
}

INSTANTIATE_TEST_SUITE_P(Damage, PlantedDamageTest, ::testing::ValuesIn(DAMAGES),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RepairTest, ListsComeBackInTheirOrder) {
  // Every list field wiped: the lists, heads and counts are rebuilt from the chain alone.
  {
    TRawFile raw(m_File);
    for (uint32_t& slot : raw.Header().HoleSlots) slot = 0;
    for (short type : {NOTE, LOG}) {
      raw.Info(type).First = 0;
      raw.Info(type).Count = 0;
    }
    // The sizes and PrevInChain stay intact, which is what still lets repair walk from item to
    // item.
    for (unsigned o : raw.Chain()) raw.Item(o).Next = raw.Item(o).Prev = 0;
    raw.Save();
  }
  TToolRun repair = Jxdb({"repair", m_File});
  ASSERT_EQ(repair.ExitCode, 0) << repair.Out;
  EXPECT_NE(repair.Out.find("Count 0 -> 4"), std::string::npos) << repair.Out;
  TRawFile raw(m_File);
  // Newest (highest offset) first for notes, file order for the sequential log.
  std::vector<unsigned> notes = raw.ItemsOfType(NOTE);
  std::vector<unsigned> listed;
  // The limit of 10 ends the loop if the rebuilt list runs in a circle, and is high enough that a
  // list with too many entries still fails the comparison.
  for (unsigned o = raw.Info(NOTE).First; o && listed.size() < 10; o = raw.Item(o).Next)
    listed.push_back(o);
  EXPECT_EQ(listed, std::vector<unsigned>(notes.rbegin(), notes.rend()));
  listed.clear();
  for (unsigned o = raw.Info(LOG).First; o && listed.size() < 10; o = raw.Item(o).Next)
    listed.push_back(o);
  EXPECT_EQ(listed, raw.ItemsOfType(LOG));
  EXPECT_EQ(raw.Info(LOG).Count, 3);
}

TEST_F(RepairTest, KeepsABackupAndRefusesToOverwriteOne) {
  TRawFile raw(m_File);
  raw.Info(NOTE).Count = 1;
  raw.Save();
  const std::string damaged = raw.Bytes();
  WriteFileBytes(m_File + ".bak", "an older backup");
  TToolRun run = Jxdb({"repair", m_File});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("--force"), std::string::npos) << run.Err;
  EXPECT_TRUE(ReadFileBytes(m_File) == damaged);
  EXPECT_EQ(ReadFileBytes(m_File + ".bak"), "an older backup");

  // The older backup is still there: a dry run writes nothing and so is not stopped by it.
  run = Jxdb({"repair", m_File, "--dry-run"});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Out.find("Count 1 -> 4"), std::string::npos) << run.Out;
  EXPECT_TRUE(ReadFileBytes(m_File) == damaged);

  run = Jxdb({"repair", m_File, "--force"});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_TRUE(ReadFileBytes(m_File + ".bak") == damaged);
}

TEST_F(RepairTest, LeavesASoundFileAlone) {
  const std::string before = ReadFileBytes(m_File);
  TToolRun run = Jxdb({"repair", m_File});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Out.find("nothing to change"), std::string::npos) << run.Out;
  EXPECT_TRUE(ReadFileBytes(m_File) == before);
  EXPECT_EQ(FileLength(m_File + ".bak"), -1);
}

TEST_F(RepairTest, ATruncatedFileEndsWithItsCutHole) {
  TRawFile raw(m_File);
  const unsigned tail = TailHole(raw);
  // The hole's 28-byte header survives with 72 bytes behind it, so repair can shrink the hole to
  // the 100 bytes that remain.
  raw.Bytes().resize(tail + 100);  // inside the tail hole
  raw.Save();
  TToolRun check = Jxdb({"check", m_File});
  EXPECT_EQ(check.ExitCode, 1) << check.Out;
  TToolRun repair = Jxdb({"repair", m_File});
  EXPECT_EQ(repair.ExitCode, 0) << repair.Out;
  EXPECT_NE(repair.Out.find("the file ended inside the hole at " + std::to_string(tail)),
            std::string::npos)
      << repair.Out;
  ExpectRecordsKept();
  TRawFile after(m_File);
  EXPECT_EQ(after.Header().FileSize, tail + 100);
  // The unary plus hands EXPECT_EQ a copy of the value instead of a reference to the header field.
  EXPECT_EQ(+after.Item(tail).AllocatedSize, 100u);
  EXPECT_EQ(Jxdb({"check", m_File}).ExitCode, 0);
}

TEST_F(RepairTest, ARecordCutByTheEndOfTheFileIsKeptAndReported) {
  TRawFile raw(m_File);
  const unsigned lastLog = raw.ItemsOfType(LOG).back();
  // Leaves the 28-byte header and 12 bytes of client data, the 12 that are compared at the end.
  // The tail hole is gone, so this record becomes the last item.
  raw.Bytes().resize(lastLog + 40);  // inside the last record, before its end
  raw.Save();
  m_Records.erase(lastLog);
  TToolRun repair = Jxdb({"repair", m_File});
  EXPECT_EQ(repair.ExitCode, 1) << repair.Out;  // its checksum no longer matches
  EXPECT_NE(repair.Out.find("lost its last"), std::string::npos) << repair.Out;
  EXPECT_NE(repair.Out.find("remaining: offset " + std::to_string(lastLog)), std::string::npos);
  ExpectRecordsKept();
  TRawFile after(m_File);
  EXPECT_EQ(after.Header().LastItem, lastLog);
  EXPECT_EQ(after.Bytes().substr(lastLog + ITEM_HEADER_SIZE, 12),
            raw.Bytes().substr(lastLog + ITEM_HEADER_SIZE, 12));
}

TEST_F(RepairTest, AChainBrokenInTheMiddleKeepsBothEnds) {
  TRawFile raw(m_File);
  const unsigned broken = raw.ItemsOfType(NOTE)[1];
  raw.Item(broken) = TBaseRecord();  // the header wiped: nothing tells the item's size
  raw.Save();
  m_Records.erase(broken);
  TToolRun check = Jxdb({"check", m_File, "--json"});
  EXPECT_EQ(check.ExitCode, 1);
  EXPECT_TRUE(Contains(FindingKinds(check), "chain")) << check.Out;

  // Without --fill-gaps the unreadable bytes stay as they are and are reported.
  TToolRun repair = Jxdb({"repair", m_File});
  EXPECT_EQ(repair.ExitCode, 1);
  EXPECT_NE(repair.Out.find("not rebuilt: the chain is broken at " + std::to_string(broken)),
            std::string::npos)
      << repair.Out;
  EXPECT_NE(repair.Out.find("--fill-gaps"), std::string::npos);
  ExpectRecordsKept();

  repair = Jxdb({"repair", m_File, "--force", "--fill-gaps"});
  EXPECT_EQ(repair.ExitCode, 0) << repair.Out;
  ExpectRecordsKept();
  // The unreadable record's place is free space now, merged with the holes beside it.
  TRawFile after(m_File);
  bool free = false;
  for (unsigned o : after.Chain())
    free |=
        after.Item(o).Type == TYPE_HOLE && o <= broken && broken < o + after.Item(o).AllocatedSize;
  EXPECT_TRUE(free);
  EXPECT_EQ(after.Info(NOTE).Count, 3);
  EXPECT_EQ(Jxdb({"check", m_File}).ExitCode, 0);
}

TEST_F(RepairTest, ASignatureABitOffIsRestoredWhereTheHeaderNamesATypeTable) {
  const std::string sound = ReadFileBytes(m_File);
  {
    TRawFile raw(m_File);
    raw.Header().Signature[3] ^= 0x10;
    raw.Save();
  }
  TToolRun repair = Jxdb({"repair", m_File});
  EXPECT_EQ(repair.ExitCode, 0) << repair.Out << repair.Err;
  EXPECT_NE(repair.Out.find("the signature, 1 bit(s) off, restored"), std::string::npos)
      << repair.Out;
  EXPECT_TRUE(ReadFileBytes(m_File) == sound);
  // Three bits off, or a header whose type table is not where it says: no database of ours.
  for (const std::function<void(TRawFile&)>& plant :
       {std::function<void(TRawFile&)>([](TRawFile& raw) { raw.Header().Signature[3] ^= 0x13; }),
        std::function<void(TRawFile&)>([](TRawFile& raw) {
          raw.Header().Signature[3] ^= 0x10;
          raw.Header().TypeTable += 64;
        })}) {
    WriteFileBytes(m_File, sound);
    TRawFile raw(m_File);
    plant(raw);
    raw.Save();
    const std::string damaged = ReadFileBytes(m_File);
    TToolRun refused = Jxdb({"repair", m_File, "--force"});
    EXPECT_EQ(refused.ExitCode, 2) << refused.Out;
    EXPECT_NE(refused.Err.find("no signature"), std::string::npos) << refused.Err;
    EXPECT_TRUE(ReadFileBytes(m_File) == damaged);
  }
}

TEST_F(RepairTest, TreeLinksAreReportedNotRebuilt) {
  const std::string tree = File("tree.jxdb");
  ASSERT_EQ(Jxdb({"put", tree, "a/b", "value"}).ExitCode, 0);
  {
    TRawFile raw(tree);
    unsigned folder = raw.ItemsOfType(0).at(0);
    // Changes only the low byte of the count, which is stored first.
    raw.Bytes()[folder + 54] = 5;  // NumNonFolderChildren: 1 -> 5
    raw.Save();
  }
  TToolRun check = Jxdb({"check", tree, "--json"});
  EXPECT_EQ(check.ExitCode, 1);
  EXPECT_TRUE(Contains(FindingKinds(check), "tree")) << check.Out;
  TToolRun repair = Jxdb({"repair", tree});
  EXPECT_EQ(repair.ExitCode, 1);
  EXPECT_NE(repair.Out.find("tree links"), std::string::npos) << repair.Out;
  // The tree commands refuse a damaged file rather than trust its links: with --check wherever
  // the damage lies, without it once their walk reaches it.
  TToolRun ls = Jxdb({"ls", tree, "--check"});
  EXPECT_EQ(ls.ExitCode, 2);
  EXPECT_NE(ls.Err.find("damaged"), std::string::npos) << ls.Err;
  ls = Jxdb({"ls", tree, "a"});
  EXPECT_EQ(ls.ExitCode, 2);
  EXPECT_NE(ls.Err.find("is damaged (offset "), std::string::npos) << ls.Err;
  EXPECT_EQ(Jxdb({"get", tree, "a/b"}).ExitCode, 2);
  EXPECT_EQ(Jxdb({"put", tree, "c", "x"}).ExitCode, 2);
}

// Random damage: no command may crash, and a repair that reports a clean file leaves one.
TEST_F(RepairTest, NoCommandCrashesOnRandomBytes) {
  const std::string sound = ReadFileBytes(m_File);
  // The fixed seed gives the same damage on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 24; ++round) {
    std::string bytes = sound;
    if (round == 0) {
      for (char& c : bytes) c = static_cast<char>(random());  // nothing of a database left
    } else if (round < 6) {
      for (size_t i = HEADER_SIZE; i < bytes.size(); ++i) bytes[i] = static_cast<char>(random());
    } else {
      // Round 6 flips 7 bytes, round 7 flips 8 and round 8 starts again at 1. The XOR value is 1
      // to 255, so no single flip leaves its byte as it was.
      const int flips = 1 + round % 8;
      for (int i = 0; i < flips; ++i)
        bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
      // Reached in rounds 10, 15 and 20; the new length may be anything from 0 to one byte less
      // than before.
      if (round % 5 == 0) bytes.resize(random() % bytes.size());
    }
    const std::string file = File("random" + std::to_string(round));
    WriteFileBytes(file, bytes);
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"info", file},
                                               {"info", file, "--json"},
                                               {"check", file, "--json"},
                                               {"dump", file},
                                               {"map", file, "--svg", file + ".svg"},
                                               {"ls", file, "-R"}})
      Jxdb(args);
    TToolRun repair = Jxdb({"repair", file, "--fill-gaps"});
    // Exit codes 1 and 2 are fair answers to random damage; only a claimed success must hold up.
    if (repair.ExitCode == 0) {
      EXPECT_EQ(Jxdb({"check", file}).ExitCode, 0) << repair.Out;
    }
    if (round == 0) {
      EXPECT_EQ(repair.ExitCode, 2);
      EXPECT_EQ(FileLength(file + ".bak"), -1);
    }
  }
}

}  // namespace
}  // namespace jxdb::test
