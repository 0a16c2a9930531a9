// check and repair on what the store alone cannot judge: another host's client-data layout, and
// the tool's own schema (every folder and item attached somewhere).
#include <gtest/gtest.h>

#include <cstring>

#include "ToolFixture.h"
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

class SchemaCheckTest : public TToolTest {};

TEST_F(SchemaCheckTest, ChecksumsThatFailForAWholeTypeNameTheClientOffsetToTry) {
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
  EXPECT_EQ(run.ExitCode, 1);
  // One finding in place of four, with the offset that makes them match.
  EXPECT_NE(run.Out.find("all 4 records of type Note (0) fail their checksums"), std::string::npos)
      << run.Out;
  EXPECT_NE(run.Out.find("try --client-offset Note=36"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("1 finding\n"), std::string::npos) << run.Out;
  TToolRun hinted = Jxdb({"check", db, "--client-offset", "Note=36"});
  EXPECT_EQ(hinted.ExitCode, 0) << hinted.Out;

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
}

}  // namespace
}  // namespace jxdb::test
