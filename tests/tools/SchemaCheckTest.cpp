// check and repair on what the store alone cannot judge: another host's client-data layout, and
// the tool's own schema (every folder and item attached somewhere).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "ToolFixture.h"
#include "jxdb/common/Crc16.h"
#include "jxdb/database/Database.h"
#include "jxdb/database/RecordMaker.h"
#include "jxdb/treedatabase/FolderTree.h"

namespace jxdb::test {
namespace {

// A host whose "Note" records keep 8 bytes of their own below the checksummed client data.
class TOffsetHost : public TDatabase {
 public:
  explicit TOffsetHost(const std::string& path)
      : TDatabase(TFileName(path.c_str()), "host", OPEN_WRITE, 4096) {}
  unsigned int GetClientDataOffset(short type) const override {
    return type == 0 ? 36 : ITEM_HEADER_SIZE;
  }
};

class SchemaCheckTest : public TToolTest {
 protected:
  void SetUp() override { m_Db = File("tree.jxdb"); }
  void Put(const std::vector<std::pair<std::string, std::string>>& items) {
    for (const auto& [path, value] : items) ASSERT_EQ(Jxdb({"put", m_Db, path, value}).ExitCode, 0);
  }
  // repair --tree FILE, then check: clean.
  void RepairTreeCleanly(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"repair", m_Db, "--tree", "--force"};
    args.insert(args.end(), extra.begin(), extra.end());
    TToolRun repair = Jxdb(args);
    EXPECT_EQ(repair.ExitCode, 0) << repair.Out << repair.Err;
    TToolRun check = Jxdb({"check", m_Db});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
  }
  std::string m_Db;
};

// A host type whose client data offset the tool does not know: its records tell it where only
// one run of starts makes every checksum match (a note, not a finding); with the offset given,
// a damaged record is a finding, and without it the type's checksums are unverified.
TEST_F(SchemaCheckTest, AHostTypesOffsetIsFoundFromItsRecordsOrLeftUnverified) {
  const std::string db = File("host.db");
  {
    TOffsetHost host(db);
    ASSERT_EQ(host.RegisterType("Note", 0), 0);
    ASSERT_EQ(host.RegisterType("Log", 0), 1);
    for (int i = 0; i < 4; ++i) {
      TRecordMaker maker(0, 40, nullptr);
      // The host's own bytes below 36 differ per record, so that 28 cannot match by chance.
      const uint64_t own = 0x1122334455667788ull * (i + 1);
      std::memcpy(static_cast<char*>(maker.GetRecordPtr()) + 28, &own, sizeof own);
      maker.AppendVarString(VAR_TAG_NAME, ("note " + std::to_string(i)).c_str());
      maker.AppendVarStop();
      host.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
    }
    TRecordMaker log(1, 28, nullptr);
    log.AppendVarString(2, "log entry");
    log.AppendVarStop();
    host.AddRecord(static_cast<const TBaseRecord*>(log.GetRecordPtr()));
  }
  TToolRun run = Jxdb({"check", db});
  EXPECT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_NE(run.Out.find("note: type Note (0): its client data offset is not known; every "
                         "record's checksum matches from each of bytes 36 to 40"),
            std::string::npos)
      << run.Out;
  EXPECT_EQ(run.Out.find("type Log"), std::string::npos) << "28 is Log's only start: " << run.Out;
  EXPECT_NE(run.Out.find(": clean"), std::string::npos) << run.Out;
  TToolRun hinted = Jxdb({"check", db, "--client-offset", "Note=36"});
  EXPECT_EQ(hinted.ExitCode, 0) << hinted.Out;
  EXPECT_EQ(hinted.Out.find("note:"), std::string::npos) << hinted.Out;
  // A wrong offset given is believed: every record then fails, and the finding says where
  // they would match.
  TToolRun wrong = Jxdb({"check", db, "--client-offset", "Note=30"});
  EXPECT_EQ(wrong.ExitCode, 1);
  EXPECT_NE(wrong.Out.find("all 4 records of type Note (0) fail their checksums"),
            std::string::npos)
      << wrong.Out;
  EXPECT_NE(wrong.Out.find("try --client-offset Note=36"), std::string::npos) << wrong.Out;

  // One record damaged among sound ones stays a finding of its own.
  {
    TRawFile raw(db);
    const size_t at = raw.Bytes().find("note 2");
    raw.Bytes()[at] ^= 0x20;
    raw.Save();
  }
  TToolRun one = Jxdb({"check", db, "--client-offset", "Note=36"});
  EXPECT_EQ(one.ExitCode, 1);
  EXPECT_EQ(one.Out.find("--client-offset"), std::string::npos) << one.Out;
  EXPECT_NE(one.Out.find("1 finding\n"), std::string::npos) << one.Out;
  TToolRun unknown = Jxdb({"check", db, "--json"});
  EXPECT_EQ(unknown.ExitCode, 0) << unknown.Out;
  const nlohmann::json report = nlohmann::json::parse(unknown.Out);
  EXPECT_TRUE(report.at("findings").empty()) << unknown.Out;
  ASSERT_EQ(report.at("notes").size(), 1u) << unknown.Out;
  EXPECT_NE(report.at("notes")[0].get<std::string>().find("checksums unverified"),
            std::string::npos)
      << unknown.Out;
}

// The example host's file (two hierarchies and a document type, each with links of its own
// below the client data) is clean, the offsets found from its records.
TEST_F(SchemaCheckTest, TheCatalogueExamplesFileIsClean) {
#ifndef JXDB_EXAMPLE_CATALOGUE_PATH
  GTEST_SKIP() << "the examples are not built";
#else
  const std::string db = File("catalogue.jxdb");
  const std::string make = std::string(JXDB_EXAMPLE_CATALOGUE_PATH) + " " + db + " >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  TToolRun check = Jxdb({"check", db});
  EXPECT_EQ(check.ExitCode, 0) << check.Out;
  for (const char* note : {"type Folders (0)", "type Tags (1)", "type Document (2)"})
    EXPECT_NE(check.Out.find(note), std::string::npos) << check.Out;
  EXPECT_NE(check.Out.find("checked from byte 52"), std::string::npos) << check.Out;
#endif
}

TEST_F(SchemaCheckTest, ADamagedFolderHeaderIsRebuiltFromTheParentFields) {
  Put({{"a/1", "value one"},
       {"a/2", "value two"},
       {"a/3", "value three"},
       {"a/sub/inner", "inner value"},
       {"b", "bee"}});
  const std::string listing = Jxdb({"ls", m_Db, "-R", "-l"}).Out;
  {
    TRawFile raw(m_Db);
    const unsigned a = raw.RecordHolding(std::string("a\0", 2));
    ASSERT_EQ(raw.Item(a).Type, 0);
    raw.SetU32(a + 40, 0);   // FirstChild
    raw.SetU32(a + 44, 0);   // LastChild
    raw.SetU32(a + 54, 99);  // NumNonFolderChildren
    // and a list broken in the middle: the second item's NextBrother names nothing
    raw.SetU32(raw.RecordHolding("value two") + 32, 0);
    raw.Save();
  }
  TToolRun check = Jxdb({"check", m_Db});
  EXPECT_EQ(check.ExitCode, 1);
  // Plain repair leaves the tree's links alone, and says so.
  TToolRun plain = Jxdb({"repair", m_Db});
  EXPECT_EQ(plain.ExitCode, 1);
  EXPECT_NE(plain.Out.find("tree links"), std::string::npos) << plain.Out;
  RepairTreeCleanly();
  EXPECT_EQ(Jxdb({"ls", m_Db, "-R", "-l"}).Out, listing);
  EXPECT_EQ(Jxdb({"get", m_Db, "a/1", "a/2", "a/3", "a/sub/inner", "b"}).Out,
            "value onevalue twovalue threeinner valuebee");
}

// One flipped bit in a header field of a folder or item that the record's own bytes (its
// variable data from 62, its checksum) or its neighbours' links determine: repair --tree mends
// it in place, says so, and the tree reads as before with nothing in lost+found.
TEST_F(SchemaCheckTest, AToolRecordsHeaderIsMendedFromItsOwnBytesAndLinks) {
  Put({{"a/1", "value one"}, {"a/2", "value two"}, {"a/3", "value three"}, {"b", "bee"}});
  const std::string listing = Jxdb({"ls", m_Db, "-R", "-l"}).Out;
  const std::string pristine = ReadFileBytes(m_Db);
  struct TCase {
    const char* Name;
    std::string Holding;  // the record planted in: the one whose bytes hold this
    std::function<void(TRawFile&, unsigned)> Plant;
    const char* Said;  // what repair says it changed
  };
  const std::vector<TCase> cases = {
      {"an item's BaseSize one bit down", "value two",
       [](TRawFile& raw, unsigned o) { raw.Item(o).BaseSize = 30; }, "BaseSize 30 -> 62"},
      {"an item's BaseSize past its record", "value two",
       [](TRawFile& raw, unsigned o) { raw.Item(o).BaseSize |= 0x2000; }, "BaseSize 8254 -> 62"},
      {"a folder's BaseSize one bit down", std::string("a\0", 2),
       [](TRawFile& raw, unsigned o) { raw.Item(o).BaseSize = 30; }, "BaseSize 30 -> 62"},
      {"an item's RealSize past its space", "value two",
       [](TRawFile& raw, unsigned o) { raw.Item(o).RealSize |= 0x10000; }, "RealSize 65"},
      {"an item's type unregistered", "value two",
       [](TRawFile& raw, unsigned o) { raw.Item(o).Type |= 0x2000; }, "Type 8193 -> 1"},
      {"a folder typed as an item", std::string("a\0", 2),
       [](TRawFile& raw, unsigned o) { raw.Item(o).Type = 1; }, "Type 1 -> 0"},
      {"an item's Parent off by a bit, its brothers naming it", "value two",
       [](TRawFile& raw, unsigned o) {
         uint32_t parent = 0;
         std::memcpy(&parent, &raw.Bytes()[o + ITEM_HEADER_SIZE], 4);
         raw.SetU32(o + ITEM_HEADER_SIZE, parent ^ 0x400);
       },
       "rebuilt the list of folder 'a'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(m_Db, pristine);
    {
      TRawFile raw(m_Db);
      c.Plant(raw, raw.RecordHolding(c.Holding));
      raw.Save();
    }
    EXPECT_NE(Jxdb({"check", m_Db}).ExitCode, 0);
    TToolRun repair = Jxdb({"repair", m_Db, "--tree", "--force"});
    EXPECT_EQ(repair.ExitCode, 0) << repair.Out << repair.Err;
    EXPECT_NE(repair.Out.find(c.Said), std::string::npos) << repair.Out;
    EXPECT_EQ(repair.Out.find("lost+found"), std::string::npos) << repair.Out;
    EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
    EXPECT_EQ(Jxdb({"ls", m_Db, "-R", "-l"}).Out, listing);
    EXPECT_EQ(Jxdb({"get", m_Db, "a/1", "a/2", "a/3", "b"}).Out,
              "value onevalue twovalue threebee");
  }
  // A sound file is left byte for byte.
  WriteFileBytes(m_Db, pristine);
  TToolRun repair = Jxdb({"repair", m_Db, "--tree", "--force"});
  EXPECT_EQ(repair.ExitCode, 0);
  EXPECT_NE(repair.Out.find("nothing to change"), std::string::npos) << repair.Out;
  EXPECT_TRUE(ReadFileBytes(m_Db) == pristine);
}

// A type name of the tool's a bit off: its records' checksums, from the tool's offsets, tell
// repair --tree which type it is; a host's file whose names are near the tool's is left alone.
TEST_F(SchemaCheckTest, AToolTypeNameABitOffIsMendedWhenItsRecordsAreTheTools) {
  Put({{"a/1", "value one"}, {"b", "bee"}});
  const std::string pristine = ReadFileBytes(m_Db);
  {
    TRawFile raw(m_Db);
    raw.Info(1).Name[5] ^= 0x01;  // "jxdb.item" -> "jxdb.htem"
    raw.Save();
  }
  EXPECT_NE(Jxdb({"ls", m_Db}).ExitCode, 0);
  TToolRun repair = Jxdb({"repair", m_Db, "--tree", "--force"});
  EXPECT_EQ(repair.ExitCode, 0) << repair.Out << repair.Err;
  EXPECT_NE(repair.Out.find("type entry 1: name 'jxdb.htem' -> 'jxdb.item'"), std::string::npos)
      << repair.Out;
  EXPECT_TRUE(ReadFileBytes(m_Db) == pristine);

  // The same names over records whose checksums do not hold from the tool's offsets.
  const std::string host = File("host.db");
  {
    TDatabase store(TFileName(host.c_str()), "jxdb", OPEN_WRITE, 4096);
    ASSERT_EQ(store.RegisterType("jxdb.folder", 0), 0);
    ASSERT_EQ(store.RegisterType("jxdb.htem", 0), 1);
    for (short type : {0, 1}) {
      TRecordMaker maker(type, 80, nullptr);
      std::memset(static_cast<char*>(maker.GetRecordPtr()) + 28, 0x5A, 52);
      maker.AppendVarString(VAR_TAG_NAME, "x");
      maker.AppendVarStop();
      store.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
    }
  }
  const std::string before = ReadFileBytes(host);
  TToolRun refused = Jxdb({"repair", host, "--tree"});
  EXPECT_EQ(refused.ExitCode, 2) << refused.Out;
  EXPECT_NE(refused.Err.find("holds no tree of the jxdb tool"), std::string::npos) << refused.Err;
  EXPECT_TRUE(ReadFileBytes(host) == before);
}

TEST_F(SchemaCheckTest, ASubtreeAttachedNowhereIsFoundAndPutUnderLostAndFound) {
  {
    TFolderTree tree(m_Db.c_str());
    tree.Put("x/sub/one", "first");
    tree.Put("x/sub/two", "second");
    tree.Put("x/stays", "here");
    // A move interrupted between detaching and attaching.
    tree.DetachFromParent(tree.Find("x/sub").Offset, tree.GetHierarchy());
  }
  TToolRun check = Jxdb({"check", m_Db, "--json"});
  EXPECT_EQ(check.ExitCode, 1);
  const nlohmann::json report = nlohmann::json::parse(check.Out);
  ASSERT_EQ(report["findings"].size(), 1u) << check.Out;
  EXPECT_EQ(report["findings"][0]["kind"], "schema");
  EXPECT_NE(report["findings"][0]["message"].get<std::string>().find(
                "folder 'sub' and the 2 records below it are attached nowhere"),
            std::string::npos)
      << check.Out;
  EXPECT_EQ(Jxdb({"put", m_Db, "y", "v"}).ExitCode, 2);  // writers refuse it as damaged

  RepairTreeCleanly();
  EXPECT_EQ(Jxdb({"ls", m_Db, "lost+found"}).Out, "sub/\n");
  EXPECT_EQ(Jxdb({"get", m_Db, "lost+found/sub/one", "lost+found/sub/two", "x/stays"}).Out,
            "firstsecondhere");
}

TEST_F(SchemaCheckTest, ATornRecordIsMovedOutOfTheWayOrFreed) {
  Put({{"x/one", "first value"}, {"x/two", "second value"}, {"x/three", "third value"}});
  unsigned torn = 0;
  {
    TRawFile raw(m_Db);
    torn = raw.RecordHolding("second value");
    raw.Item(torn).Checksum = 0;  // half added: checksum 0
    raw.Save();
  }
  const std::string damaged = ReadFileBytes(m_Db);
  TToolRun check = Jxdb({"check", m_Db});
  EXPECT_EQ(check.ExitCode, 1);
  EXPECT_NE(check.Out.find("[x/two]"), std::string::npos) << check.Out;  // the finding's path

  RepairTreeCleanly();
  const std::string kept = "damaged item 'two' (x_two) from offset " + std::to_string(torn);
  EXPECT_EQ(Jxdb({"ls", m_Db, "lost+found"}).Out, kept + "\n");
  const std::string bytes = Jxdb({"get", m_Db, "lost+found/" + kept}).Out;
  EXPECT_NE(bytes.find("second value"), std::string::npos);
  EXPECT_EQ(Jxdb({"ls", m_Db, "x"}).Out, "one\nthree\n");

  WriteFileBytes(m_Db, damaged);
  RepairTreeCleanly({"--drop-damaged"});
  EXPECT_EQ(Jxdb({"ls", m_Db, "lost+found"}).Out, "");
  EXPECT_EQ(Jxdb({"get", m_Db, "x/one", "x/three"}).Out, "first valuethird value");
}

TEST_F(SchemaCheckTest, AStoredLengthPastItsRecordIsAFindingAndIsMovedOutOfTheWay) {
  Put({{"item", "12345"}, {"fine", "fine value"}});
  {
    TRawFile raw(m_Db);
    const unsigned item = raw.RecordHolding("12345");
    raw.SetU32(raw.Bytes().find("12345") - 4, 5000);
    // Its checksum made to match: only the length is wrong.
    raw.Item(item).Checksum = ComputeCrc16(&raw.Bytes()[item + 40], raw.Item(item).RealSize - 40);
    raw.Save();
  }
  TToolRun check = Jxdb({"check", m_Db});
  EXPECT_EQ(check.ExitCode, 1);
  EXPECT_NE(check.Out.find("runs past RealSize 86 [item]"), std::string::npos) << check.Out;
  RepairTreeCleanly();
  EXPECT_EQ(Jxdb({"ls", m_Db}).Out, "lost+found/\nfine\n");
  EXPECT_EQ(Jxdb({"get", m_Db, "fine"}).Out, "fine value");
}

}  // namespace
}  // namespace jxdb::test
