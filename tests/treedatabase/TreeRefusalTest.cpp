// What the tree refuses, with which error, and that a refused call changes nothing.
#include <functional>
#include <string>
#include <vector>

#include "TreeFixture.h"

namespace jxdb::test {
namespace {

// One call that must fail. It is stored as a function so that ExpectRefusals can take its snapshot
// of the file before running it; what labels the failure output, and messageId is the error
// expected.
struct TRefusal {
  const char* what;
  std::function<void()> call;
  unsigned messageId;
};

// Runs the calls in order against the same database. Since each must leave the file byte for byte
// as it was, the entries don't affect one another and one fixture serves the whole table. A call
// that fails to throw is reported and the loop goes on; an exception of a type other than
// TException is not caught here.
void ExpectRefusals(TTestTree& db, const std::vector<TRefusal>& refusals) {
  for (const TRefusal& r : refusals) {
    SCOPED_TRACE(r.what);
    // Taken anew for each entry, so a change is blamed on the call that made it and not on those
    // after it.
    const std::string before = db.Bytes();
    try {
      r.call();
      ADD_FAILURE() << "not refused";
    } catch (const TException& e) {
      EXPECT_EQ(e.GetMessageId(), r.messageId) << e.what();
    }
    EXPECT_TRUE(db.Bytes() == before) << "the file changed";
  }
}

// top holds mid, mid holds low and item x (also tagged); t is the only root member of Places;
// loose is an unattached folder holding folder child; u is an unattached item.
class TreeRefusalTest : public TreeTest {
 protected:
  void SetUp() override {
    // The base must run first, as Db() below relies on the database it sets up.
    TreeTest::SetUp();
    TTestTree& db = Db();
    // CreatePath returns the deepest folder only, so mid and top are found by walking up from low.
    low = db.CreatePath(L"top\\mid\\low", db.Folders, 0);
    mid = db.GetItemParent(low, db.Folders, 0);
    top = db.GetItemParent(low, db.Folders, 1);
    tag = db.CreateFolder(L"tag", 0, db.Tags);
    x = db.AddItem(db.Doc, "x");
    db.SetParent(x, mid, db.Folders);
    db.SetParent(x, tag, db.Tags);
    t = db.AddItem(db.Triple, "t");
    // As the only root member, t has neither a parent folder nor a sibling, which makes it the
    // test for attachment that neither of these would reveal.
    db.SetParent(t, 0, db.Places);
    // AddItem creates the folder without attaching it, whereas CreateFolder and CreatePath attach
    // what they make.
    loose = db.AddItem(db.Folders, "loose");
    child = db.AddItem(db.Folders, "child");
    db.SetParent(child, loose, db.Folders);
    u = db.AddItem(db.Doc, "u");
  }
  // Offsets of the records made in SetUp. They stay usable throughout a table of refusals because
  // a refused call moves nothing.
  unsigned top = 0, mid = 0, low = 0, tag = 0, x = 0, t = 0, loose = 0, child = 0, u = 0;
};

// The cycle cases of SetParent use loose because it is unattached: an attached folder such as mid
// is refused with MSG_TREE_ATTACHED instead. ChangeParent and Move2 accept attached records, so
// there the chain top, mid, low serves: putting top below low would cut all three off from the
// root in a ring.
TEST_F(TreeRefusalTest, AttachingTwiceAndCyclesAreRefused) {
  TTestTree& db = Db();
  const short F = db.Folders;
  ExpectRefusals(
      db,
      {
          {"SetParent of an attached item", [&] { db.SetParent(x, top, F); }, MSG_TREE_ATTACHED},
          {"SetParent of the only root member", [&] { db.SetParent(t, 0, db.Places); },
           MSG_TREE_ATTACHED},
          {"SetParent of an attached folder", [&] { db.SetParent(mid, 0, F); }, MSG_TREE_ATTACHED},
          {"SetParent below itself", [&] { db.SetParent(loose, loose, F); }, MSG_TREE_CYCLE},
          {"SetParent below its child", [&] { db.SetParent(loose, child, F); }, MSG_TREE_CYCLE},
          {"ChangeParent below a grandchild", [&] { db.ChangeParent(top, low, F); },
           MSG_TREE_CYCLE},
          {"ChangeParent below itself", [&] { db.ChangeParent(mid, mid, F); }, MSG_TREE_CYCLE},
          {"Move2 below a grandchild", [&] { db.Move2(top, low, F); }, MSG_TREE_CYCLE},
          {"Move2 into itself", [&] { db.Move2(low, low, F); }, MSG_TREE_CYCLE},
      });
  ExpectSound();
}

// Members are reported ahead of attachment by Erase: mid has both and gives MSG_TREE_NOT_EMPTY.
// EraseRecord gives MSG_TREE_ERASE_ATTACHED for low, which is attached but empty, and
// MSG_TREE_NOT_EMPTY for loose, which is unattached but holds child. The call through TDatabase
// shows that the tree's rule also holds for code that knows only the base type.
TEST_F(TreeRefusalTest, ErasingWhatIsStillNamedIsRefused) {
  TTestTree& db = Db();
  ExpectRefusals(
      db, {
              {"Erase of a folder with members", [&] { db.Erase(mid); }, MSG_TREE_NOT_EMPTY},
              {"Erase of an unattached folder with members", [&] { db.Erase(loose); },
               MSG_TREE_NOT_EMPTY},
              {"EraseRecord of an item in a folder", [&] { db.EraseRecord(x); },
               MSG_TREE_ERASE_ATTACHED},
              {"EraseRecord of the only root member", [&] { db.EraseRecord(t); },
               MSG_TREE_ERASE_ATTACHED},
              {"EraseRecord of an attached folder", [&] { db.EraseRecord(low); },
               MSG_TREE_ERASE_ATTACHED},
              {"EraseRecord of an unattached folder with members", [&] { db.EraseRecord(loose); },
               MSG_TREE_NOT_EMPTY},
              {"EraseRecord through the base", [&] { static_cast<TDatabase&>(db).EraseRecord(x); },
               MSG_TREE_ERASE_ATTACHED},
              {"DeleteAllRecords of a type with an attached record",
               [&] { db.DeleteAllRecords(db.Triple); }, MSG_TREE_ERASE_ATTACHED},
          });

  // Unattached records are erased as by the store.
  const unsigned plain = db.AddItem(db.Plain);
  const unsigned empty = db.AddItem(db.Folders);
  // One record for each way of being free to go: an item with links but no parent, a record of
  // type Plain, and a folder that is unattached and empty.
  for (unsigned offset : {u, plain, empty}) db.EraseRecord(offset);
  for (unsigned offset : {u, plain, empty}) EXPECT_EQ(db.GetType(offset), TYPE_HOLE);
  // Attachment was all that held t back. Once it is detached, the same DeleteAllRecords call that
  // was refused above empties the type.
  db.DetachFromParent(t, db.Places);
  db.DeleteAllRecords(db.Triple);
  EXPECT_EQ(db.GetItemInfo(db.Triple)->Count, 0);
  ExpectSound();
}

// This refusal is not all or nothing, so the test can't use ExpectRefusals, which demands an
// unchanged file. The newest record heads the type's list, which therefore runs newest, u, x: the
// first two are freed before x stops the call.
TEST_F(TreeRefusalTest, DeleteAllRecordsStopsAtTheFirstAttachedRecord) {
  TTestTree& db = Db();
  const unsigned newest = db.AddItem(db.Doc, "newest");  // heads the type's list
  // Stays 0 if nothing is thrown, which then fails the comparison below.
  unsigned messageId = 0;
  try {
    db.DeleteAllRecords(db.Doc);
  } catch (const TException& e) {
    messageId = e.GetMessageId();
  }
  EXPECT_EQ(messageId, static_cast<unsigned>(MSG_TREE_ERASE_ATTACHED));
  // The unattached records before it in list order are freed; the attached one stays.
  EXPECT_EQ(db.GetType(newest), TYPE_HOLE);
  EXPECT_EQ(db.GetType(u), TYPE_HOLE);
  EXPECT_EQ(db.GetType(x), db.Doc);
  ExpectSound();
}

// Most entries use u or loose, which are unattached, so that the bad argument is the only ground
// for refusal and not an existing attachment.
TEST_F(TreeRefusalTest, ArgumentsThatWouldWriteElsewhereAreRefused) {
  TTestTree& db = Db();
  const short F = db.Folders;
  // Lies 64 bytes past the end of the mapped view, so reading a record there before checking the
  // offset would leave the view.
  const unsigned beyond = db.GetRecordPtr(0) ? static_cast<unsigned>(db.GetMappedSize()) + 64 : 0;
  // A copy, because RenameFolder takes a pointer through which it can write a new offset, and the
  // other entries still need x.
  unsigned item = x;
  ExpectRefusals(
      db,
      {
          {"a type without a link for the hierarchy", [&] { db.SetParent(u, 0, db.Places); },
           MSG_BAD_ARGUMENT},
          {"an item as parent", [&] { db.SetParent(u, x, F); }, MSG_BAD_ARGUMENT},
          {"a folder of another hierarchy as parent", [&] { db.SetParent(u, tag, F); },
           MSG_BAD_ARGUMENT},
          {"an item type as hierarchy", [&] { db.SetParent(u, 0, db.Doc); }, MSG_BAD_ARGUMENT},
          {"an unregistered hierarchy", [&] { db.SetParent(u, 0, 999); }, MSG_BAD_ARGUMENT},
          {"a negative hierarchy", [&] { db.DetachFromParent(u, -5); }, MSG_BAD_ARGUMENT},
          {"a folder in another hierarchy", [&] { db.SetParent(loose, 0, db.Tags); },
           MSG_BAD_ARGUMENT},
          {"offset 0", [&] { db.SetParent(0, 0, F); }, MSG_BAD_ARGUMENT},
          {"an offset in the header", [&] { db.ChangeParent(100, 0, F); }, MSG_BAD_ARGUMENT},
          {"an offset beyond the file", [&] { db.Erase(beyond); }, MSG_BAD_ARGUMENT},
          {"EraseRecord beyond the file", [&] { db.EraseRecord(beyond); }, MSG_BAD_ARGUMENT},
          {"RenameFolder of an item", [&] { db.RenameFolder(&item, L"y"); }, MSG_BAD_ARGUMENT},
          {"CreateFolder below an item", [&] { db.CreateFolder(L"n", x, F); }, MSG_BAD_ARGUMENT},
          {"CreatePath in an item type", [&] { db.CreatePath(L"n", db.Doc, 0); }, MSG_BAD_ARGUMENT},
          {"Move2 to a hierarchy without a link", [&] { db.Move2(u, 0, db.Places); },
           MSG_BAD_ARGUMENT},
          {"DeleteTree of an item", [&] { db.DeleteTree(x, F); }, MSG_BAD_ARGUMENT},
      });
  ExpectSound();
}

// A damaged list: the record's neighbour names a hole. Detaching refuses before it writes.
TEST_F(TreeRefusalTest, ADamagedNeighbourIsNotWrittenThrough) {
  TTestTree& db = Db();
  // Erasing the record leaves a hole at a valid offset inside the file, so a range check alone
  // would not notice the bad link; the type found there must be checked too.
  const unsigned gone = db.AddItem(db.Plain);
  db.EraseRecord(gone);
  db.Write(x, 28 + 4, static_cast<int>(gone));  // NextBrother in Folders
  // Taking x out of its list means changing the link in its neighbour. The neighbour must be
  // checked before the first write, or the refusal would leave the list half changed.
  ExpectRefusals(
      db, {{"DetachFromParent", [&] { db.DetachFromParent(x, db.Folders); }, MSG_BAD_ARGUMENT},
           {"Erase", [&] { db.Erase(x); }, MSG_BAD_ARGUMENT}});
  // Confirms that the damage is real and still there, which is also why this test does not end
  // with ExpectSound.
  EXPECT_NE(CheckAll(db), "");
}

TEST_F(TreeTest, EveryModifyingOperationRefusesAReadOnlyDatabase) {
  const std::string path = File("tree.jxdb");
  unsigned folder = 0;
  unsigned item = 0;
  {
    TTestTree& db = Db();
    folder = db.CreatePath(L"a\\b", db.Folders, 0);
    item = db.AddItem(db.Doc, "x");
    db.SetParent(item, folder, db.Folders);
  }
  m_Db.reset();
  m_Db = std::make_unique<TTestTree>(path, 0);
  TTestTree& db = Db();
  // An assertion rather than an expectation: on a writable database the calls below would really
  // change and erase records.
  ASSERT_TRUE(db.ReadOnly());
  const short F = db.Folders;
  unsigned renamed = folder;
  // Some entries would have nothing to write even in a writable database: detaching from Tags,
  // where the item is not attached, or creating the existing A and a\b. They are refused all the
  // same, so the outcome depends on how the database was opened and not on its contents.
  ExpectRefusals(db, {
                         {"SetParent", [&] { db.SetParent(item, 0, db.Tags); }, MSG_READ_ONLY},
                         {"DetachFromParent", [&] { db.DetachFromParent(item, F); }, MSG_READ_ONLY},
                         {"DetachFromParent of nothing",
                          [&] { db.DetachFromParent(item, db.Tags); }, MSG_READ_ONLY},
                         {"ChangeParent", [&] { db.ChangeParent(item, 0, F); }, MSG_READ_ONLY},
                         {"CreateFolder", [&] { db.CreateFolder(L"new", 0, F); }, MSG_READ_ONLY},
                         {"CreateFolder of an existing name", [&] { db.CreateFolder(L"A", 0, F); },
                          MSG_READ_ONLY},
                         {"CreatePath", [&] { db.CreatePath(L"a\\b", F, 0); }, MSG_READ_ONLY},
                         {"RenameFolder", [&] { db.RenameFolder(&renamed, L"c"); }, MSG_READ_ONLY},
                         {"Erase", [&] { db.Erase(item); }, MSG_READ_ONLY},
                         {"EraseRecord", [&] { db.EraseRecord(item); }, MSG_READ_ONLY},
                         {"DeleteTree", [&] { db.DeleteTree(folder, F); }, MSG_READ_ONLY},
                         {"Move2", [&] { db.Move2(item, 0, F); }, MSG_READ_ONLY},
                     });
  // Reading works.
  EXPECT_EQ(db.FindPath(L"A\\B", F, 0), folder);
  EXPECT_EQ(db.FindItem(L"x", folder, F), item);
}

}  // namespace
}  // namespace jxdb::test
