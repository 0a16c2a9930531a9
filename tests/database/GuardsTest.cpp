// The store's own checks: modifying calls on a read-only database, and offsets, types and
// images that would make a call write outside the file or the type table. Each is refused
// before anything changes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jxdb/common/Exception.h"
#include "jxdb/database/RecordMaker.h"
#include "support/StoreFixture.h"

namespace jxdb {
namespace {

using test::IsClean;
using test::ReadFileBytes;
using test::SameBytes;
using test::TRecordImage;
using test::ViewBytes;

using test::LINKS_END;
using test::TLinkedDatabase;

// Each case pairs a name for the trace with a call that must be refused. The tests put such cases
// in tables and pass them one by one to ExpectRefused, which runs the call between two readings of
// the file and the view and compares them. Fixtures are built through a writable database; it is
// then opened again without write access for the MSG_READ_ONLY cases, or kept writable and given
// bad arguments for MSG_BAD_ARGUMENT. As a refused call leaves no trace, one record and one hole
// serve a whole table.
struct TRefusedCall {
  const char* name;
  std::function<void(TDatabase& db, unsigned& offset)> run;  // offset: a record of type 0
};

// A call that must raise id and leave the file, the view and the offset variable unchanged.
void ExpectRefused(TDatabase& db, const std::string& path, const TRefusedCall& call,
                   unsigned record, unsigned id) {
  SCOPED_TRACE(call.name);
  // Both readings are taken afresh for each call, so a change made by one case is not blamed on
  // the next.
  const std::string file = ReadFileBytes(path);
  const std::string view = ViewBytes(db);
  // The call gets a copy, because an update that moves a record reports the new place through this
  // variable; a refused one must leave it equal to record.
  unsigned offset = record;
  try {
    call.run(db, offset);
    // Unlike FAIL, this does not return, so the comparisons below still show what a call that went
    // through has changed.
    ADD_FAILURE() << "the call was not refused";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), id) << e.what();
  }
  EXPECT_EQ(offset, record);
  EXPECT_TRUE(SameBytes(file, ReadFileBytes(path)));
  EXPECT_TRUE(SameBytes(view, ViewBytes(db)));
}

class TGuardsTest : public test::TStoreTest {};

TEST_F(TGuardsTest, ReadOnlyDatabaseRefusesEveryChange) {
  Open(4096);
  // The second Open passes 0 in place of the write flag. The file has no type table yet, so
  // registering a type would have to create one.
  Open(4096, 0);
  ASSERT_TRUE(Db().ReadOnly());
  ExpectRefused(Db(), Path(),
                {"RegisterTypeCreatingTheTable",
                 [](TDatabase& db, unsigned&) { db.RegisterType("First", 0); }},
                0, MSG_READ_ONLY);

  Open(4096);
  ASSERT_EQ(Db().RegisterType("Known", 0), 0);
  const unsigned record = Add(0, 200);
  // This record lies right behind the first, which takes 256 bytes for its 200. With no hole to
  // grow into, the 900-byte image would have to move, while the 200-byte one fits in place.
  Add(0, 64);
  Open(4096, 0);
  ASSERT_TRUE(Db().ReadOnly());

  const TRefusedCall calls[] = {
      {"AddRecord", [](TDatabase& db, unsigned&) { db.AddRecord(TRecordImage(0, 100).Get()); }},
      {"UpdateRecordInPlace",
       [](TDatabase& db, unsigned& o) { db.UpdateRecord(&o, TRecordImage(0, 200, 9).Get()); }},
      {"UpdateRecordMoving",
       [](TDatabase& db, unsigned& o) { db.UpdateRecord(&o, TRecordImage(0, 900, 9).Get()); }},
      {"EraseRecord", [](TDatabase& db, unsigned& o) { db.EraseRecord(o); }},
      {"DeleteAllRecords", [](TDatabase& db, unsigned&) { db.DeleteAllRecords(0); }},
      {"RegisterTypeOfANewName", [](TDatabase& db, unsigned&) { db.RegisterType("New", 0); }},
  };
  for (const TRefusedCall& call : calls) ExpectRefused(Db(), Path(), call, record, MSG_READ_ONLY);
  EXPECT_EQ(Db().RegisterType("Known", 1), 0);  // finding a name writes nothing
}

// Offsets outside 284..FileSize, images shorter than their header or client-data offset, and
// types outside the table.
TEST_F(TGuardsTest, ArgumentsThatWouldWriteOutsideAreRefused) {
  TDatabase& db = Open<TLinkedDatabase>(4096);
  ASSERT_EQ(db.RegisterType("Linked", 0), 0);
  const unsigned record = Add(0, 200);
  // 200 bytes round up to four units of 64, so the free space starts 256 bytes behind the record.
  const unsigned hole = record + 256;
  ASSERT_EQ(Item(hole).Type, TYPE_HOLE);
  ASSERT_EQ(Header().TypeTable, HEADER_SIZE);
  // The cases below count on this size: at 4096 - 27 only 27 bytes remain, one fewer than an item
  // header needs, and 283 is the last offset before the first item at 284.
  ASSERT_EQ(Header().FileSize, 4096u);

  // The image is a valid one of type 0, so only the offset can cause the refusal. The offset is
  // captured by value because the returned lambda outlives this call.
  auto update = [](unsigned at) {
    return [at](TDatabase& d, unsigned&) {
      unsigned o = at;
      d.UpdateRecord(&o, TRecordImage(0, 100).Get());
    };
  };
  auto erase = [](unsigned at) { return [at](TDatabase& d, unsigned&) { d.EraseRecord(at); }; };
  auto add = [](short type, unsigned size) {
    return [type, size](TDatabase& d, unsigned&) { d.AddRecord(TRecordImage(type, size).Get()); };
  };
  // Here the offset is that of the real record, so the fault lies in the image's type or size
  // alone.
  auto updateWith = [](short type, unsigned size) {
    return [type, size](TDatabase& d, unsigned& o) {
      d.UpdateRecord(&o, TRecordImage(type, size).Get());
    };
  };
  // The table has 20 entries, so type 20 is the first beyond it. The offset hole + 64 lies within
  // the file but is not the start of an item.
  const TRefusedCall calls[] = {
      {"UpdateRecordAt0", update(0)},
      {"UpdateRecordInTheHeader", update(283)},
      {"UpdateRecordWhereNoHeaderFits", update(4096 - 27)},
      {"UpdateRecordAtFileSize", update(4096)},
      {"UpdateRecordFarOutside", update(0xFFFFFFFF)},
      {"UpdateRecordOfAHole", update(hole)},
      {"UpdateRecordOfTheTypeTable", update(HEADER_SIZE)},
      {"EraseRecordInTheHeader", erase(283)},
      {"EraseRecordWhereNoHeaderFits", erase(4096 - 27)},
      {"EraseRecordInsideAHole", erase(hole + 64)},
      {"EraseRecordAtFileSize", erase(4096)},
      {"EraseRecordFarOutside", erase(0xFFFFFFFF)},
      {"EraseRecordOfAHole", erase(hole)},
      {"EraseRecordOfTheTypeTable", erase(HEADER_SIZE)},
      {"AddRecordShorterThanAHeader", add(0, 27)},
      {"AddRecordShorterThanItsLinks", add(0, LINKS_END - 1)},
      {"AddRecordOfTypeBeyondTheTable", add(20, 100)},
      {"AddRecordOfTypeHole", add(TYPE_HOLE, 100)},
      {"AddRecordOfTypeTypeTable", add(TYPE_TYPE_TABLE, 1148)},
      {"AddRecordOfTypeMax", add(32767, 100)},
      {"UpdateRecordShorterThanAHeader", updateWith(0, 27)},
      {"UpdateRecordShorterThanItsLinks", updateWith(0, LINKS_END - 1)},
      {"UpdateRecordToATypeBeyondTheTable", updateWith(20, 100)},
      // The entries would lie outside a table that small.
      {"UpdateRecordShrinkingTheTypeTable",
       [](TDatabase& d, unsigned&) {
         // The image has the same type as the item it would replace, so comparing types alone
         // would let it pass.
         unsigned table = HEADER_SIZE;
         d.UpdateRecord(&table, TRecordImage(TYPE_TYPE_TABLE, ITEM_HEADER_SIZE).Get());
       }},
  };
  for (const TRefusedCall& call : calls) ExpectRefused(db, Path(), call, record, MSG_BAD_ARGUMENT);
  EXPECT_TRUE(IsClean(db));
}

// UpdateVarData makes UpdateRecord's checks itself, once: every refusal of UpdateRecord holds for
// it too, also for the image it builds (here one shorter than the subclass's links).
TEST_F(TGuardsTest, UpdateVarDataIsRefusedWhereUpdateRecordWouldBe) {
  TDatabase& db = Open<TLinkedDatabase>(4096);
  ASSERT_EQ(db.RegisterType("Linked", 0), 0);
  TRecordMaker maker(0, ITEM_HEADER_SIZE, nullptr);
  maker.AppendVarData(2, "abcd", 4);
  maker.AppendVarStop();
  // The record is exactly as long as the links require, so it can be added, but taking out its
  // four data bytes makes the image too short.
  ASSERT_EQ(maker.GetRecordSize(), LINKS_END);
  const unsigned record = db.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
  const unsigned hole = record + 64;
  ASSERT_EQ(Item(hole).Type, TYPE_HOLE);
  ASSERT_EQ(Header().TypeTable, HEADER_SIZE);

  auto updateAt = [](unsigned at) {
    return [at](TDatabase& d, unsigned&) {
      unsigned o = at;
      d.UpdateVarData(&o, 2, "longer value", 12);
    };
  };
  const TRefusedCall calls[] = {
      {"At0", updateAt(0)},
      {"InTheHeader", updateAt(283)},
      {"WhereNoHeaderFits", updateAt(4096 - 27)},
      {"AtFileSize", updateAt(4096)},
      {"FarOutside", updateAt(0xFFFFFFFF)},
      {"OfAHole", updateAt(hole)},
      {"OfTheTypeTable", updateAt(HEADER_SIZE)},
      {"ImageShorterThanItsLinks",
       [](TDatabase& d, unsigned& o) { d.UpdateVarData(&o, 2, nullptr, 0); }},
  };
  for (const TRefusedCall& call : calls) ExpectRefused(db, Path(), call, record, MSG_BAD_ARGUMENT);

  // The record keeps its offset across the reopening. The checks below ask Db() for the current
  // database, since db was bound to the earlier one.
  Open<TLinkedDatabase>(4096, 0);
  ASSERT_TRUE(Db().ReadOnly());
  ExpectRefused(
      Db(), Path(),
      {"ReadOnly", [](TDatabase& d, unsigned& o) { d.UpdateVarData(&o, 2, "longer value", 12); }},
      record, MSG_READ_ONLY);
}

}  // namespace
}  // namespace jxdb
