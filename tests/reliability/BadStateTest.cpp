// Modifying calls on a database that cannot take them: closed (after a writable or a read-only
// open), or left without a view by error 18022. Each call must raise its error (MSG_NOT_OPEN,
// MSG_FILE_NOT_GROWN_NO_VIEW) instead of reaching for a view that is not there, and the file must
// open again as it was.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Workload.h"
#include "jxdb/common/FaultInjection.h"
#include "jxdb/database/DatabaseChecker.h"
#include "support/TempDir.h"

namespace jxdb::reliability {
namespace {

// Runs a table of modifying calls against a database put into one of three unusable states, one
// test per pair of state and call. The test first builds a small file with one plain record and
// one folder, whose offsets it hands to the call, then reopens the file and brings it into the
// state. It snapshots the bytes, makes the call, and compares the bytes again once the object is
// gone. A last writable open runs both checkers over the result.
struct TCall {
  const char* Name;
  std::function<void(THostTree& db, unsigned& record, unsigned& folder)> Run;
};

// The images here use type NUM_TREE_TYPES, the number the test gets for "plain" by registering it
// right after the tree's own types. "RegisterTypeKnown" names that same type, so even a
// registration that would add nothing has to raise.
const TCall CALLS[] = {
    {"AddRecord",
     [](THostTree& db, unsigned&, unsigned&) {
       TBaseRecord image;
       image.Type = NUM_TREE_TYPES;
       image.RealSize = ITEM_HEADER_SIZE;
       db.AddRecord(&image);
     }},
    {"UpdateRecord",
     [](THostTree& db, unsigned& record, unsigned&) {
       TBaseRecord image;
       image.Type = NUM_TREE_TYPES;
       image.RealSize = ITEM_HEADER_SIZE;
       db.UpdateRecord(&record, &image);
     }},
    {"EraseRecord", [](THostTree& db, unsigned& record, unsigned&) { db.EraseRecord(record); }},
    {"RegisterTypeNew", [](THostTree& db, unsigned&, unsigned&) { db.RegisterType("new", 0); }},
    {"RegisterTypeKnown", [](THostTree& db, unsigned&, unsigned&) { db.RegisterType("plain", 0); }},
    {"UpdateVarData",
     [](THostTree& db, unsigned& record, unsigned&) { db.UpdateVarData(&record, 2, "x", 1); }},
    {"RenameItem", [](THostTree& db, unsigned& record,
                      unsigned&) { db.RenameItem(&record, TString<char>("n")); }},
    {"Write", [](THostTree& db, unsigned& record, unsigned&) { db.Write(record, 28, 'x'); }},
    {"DeleteAllRecords",
     [](THostTree& db, unsigned&, unsigned&) { db.DeleteAllRecords(NUM_TREE_TYPES); }},
    {"CreateFolder",
     [](THostTree& db, unsigned&, unsigned&) { db.CreateFolder(TString<wchar_t>(L"f"), 0, 0); }},
    {"CreatePath",
     [](THostTree& db, unsigned&, unsigned&) { db.CreatePath(TString<wchar_t>(L"p\\q"), 0, 0); }},
    {"RenameFolder", [](THostTree& db, unsigned&,
                        unsigned& folder) { db.RenameFolder(&folder, TString<wchar_t>(L"r")); }},
    {"SetParent", [](THostTree& db, unsigned&, unsigned& folder) { db.SetParent(folder, 0, 0); }},
    {"DetachFromParent",
     [](THostTree& db, unsigned&, unsigned& folder) { db.DetachFromParent(folder, 0); }},
    {"ChangeParent",
     [](THostTree& db, unsigned&, unsigned& folder) { db.ChangeParent(folder, 0, 0); }},
    {"Erase", [](THostTree& db, unsigned&, unsigned& folder) { db.Erase(folder); }},
    {"DeleteTree", [](THostTree& db, unsigned&, unsigned&) { db.DeleteTree(0, 0); }},
    {"Move2", [](THostTree& db, unsigned&, unsigned& folder) { db.Move2(folder, 0, 0); }},
};

// The values index the states array in NameOf, so both must keep the same order.
enum EState { CLOSED_WRITABLE, CLOSED_READ_ONLY, NO_VIEW };

// The second member is an index into CALLS.
typedef std::tuple<EState, size_t> TStateCall;

class BadStateTest : public test::TTempDirTest, public ::testing::WithParamInterface<TStateCall> {};

// Joins state and call, for example "NoView_Erase". The call names must be unique and free of
// spaces or punctuation, because gtest builds the test name from them.
std::string NameOf(const ::testing::TestParamInfo<TStateCall>& info) {
  static const char* states[] = {"ClosedWritable", "ClosedReadOnly", "NoView"};
  return std::string(states[std::get<0>(info.param)]) + "_" + CALLS[std::get<1>(info.param)].Name;
}

TEST_P(BadStateTest, ModifyingCallsRaiseAndTheFileReopensAsItWas) {
  const EState state = std::get<0>(GetParam());
  const TCall& call = CALLS[std::get<1>(GetParam())];
  const std::string path = File("state.db");
  const TFileName name(path.c_str());
  unsigned record = 0;
  unsigned folder = 0;
  {
    THostTree db(name, "state", OPEN_WRITE, 4096);
    for (short t = 0; t < NUM_TREE_TYPES; ++t) db.RegisterType(SchemaTypeName(t), 0);
    ASSERT_EQ(db.RegisterType("plain", 0), NUM_TREE_TYPES);
    TBaseRecord image;
    image.Type = NUM_TREE_TYPES;
    image.RealSize = ITEM_HEADER_SIZE + 2;  // an empty chain
    // The two zero bytes after the header end the entry chain. BaseSize equals the header size, so
    // the chain starts right behind the header, with no fixed part between.
    std::string bytes(reinterpret_cast<const char*>(&image), ITEM_HEADER_SIZE);
    bytes.append(2, '\0');
    reinterpret_cast<TBaseRecord*>(&bytes[0])->BaseSize = ITEM_HEADER_SIZE;
    record = db.AddRecord(reinterpret_cast<const TBaseRecord*>(bytes.data()));
    folder = db.CreateFolder(TString<wchar_t>(L"f0"), 0, 0);
  }
  const std::string before = test::ReadFileBytes(path);

  auto db =
      std::make_unique<THostTree>(name, "state", state == CLOSED_READ_ONLY ? 0 : OPEN_WRITE, 4096);
  unsigned expected = MSG_NOT_OPEN;
  if (state == NO_VIEW) {
    // Fill the file, then let growth and the new mapping fail: 18022.
    fault::Arm(fault::EPoint::GROWTH, 1);
    fault::Arm(fault::EPoint::MAPPING, 1);
    try {
      // A thousand folders cannot fit into 4096 bytes, so some creation must ask for growth and
      // meet the armed faults.
      for (int i = 0; i < 1000; ++i)
        db->CreateFolder(TString<wchar_t>(std::to_wstring(i).c_str()), 0, 1);
      FAIL() << "the file never grew";
    } catch (const TException& e) {
      ASSERT_EQ(e.GetMessageId(), static_cast<unsigned>(MSG_FILE_NOT_GROWN_NO_VIEW)) << e.what();
    }
    // Disarmed before the call under test, so that its error comes from the missing view and not
    // from another injected fault.
    fault::Reset();
    ASSERT_EQ(db->GetViewStart(), nullptr);
    expected = MSG_FILE_NOT_GROWN_NO_VIEW;
  } else {
    db->Close();
  }
  // Taken after the state is reached: in NO_VIEW the folders created before the failure are
  // already in the file, so the earlier snapshot is no baseline there.
  const std::string kept = test::ReadFileBytes(path);
  try {
    call.Run(*db, record, folder);
    ADD_FAILURE() << call.Name << " did not raise";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), expected) << call.Name << ": " << e.what();
  }
  // Destroyed before reading, so that anything the destructor writes is compared too, and the
  // writer lock is free for the open below.
  db.reset();
  const std::string after = test::ReadFileBytes(path);
  EXPECT_EQ(after.size(), kept.size());
  EXPECT_TRUE(after == kept) << call.Name << " changed the file";
  if (state != NO_VIEW) {
    EXPECT_EQ(after.size(), before.size());
  }

  THostTree again(name, "state", OPEN_WRITE, 4096);
  EXPECT_TRUE(TDatabaseChecker(again).IsClean()) << FormatFindings(TDatabaseChecker(again).Run());
  EXPECT_TRUE(TTreeChecker(again).IsClean()) << FormatFindings(TTreeChecker(again).Run());
}

// Three states times 18 calls give 54 tests; a new row in CALLS joins by itself.
INSTANTIATE_TEST_SUITE_P(
    Calls, BadStateTest,
    ::testing::Combine(::testing::Values(CLOSED_WRITABLE, CLOSED_READ_ONLY, NO_VIEW),
                       ::testing::Range<size_t>(0, sizeof CALLS / sizeof CALLS[0])),
    NameOf);

}  // namespace
}  // namespace jxdb::reliability
