// Compact: records moved down into holes through the move path, every move told to OnMove, the
// free tail cut so that the file shrinks, and what happens when the storage refuses the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/Errors.h"
#include "support/ForwardingStorage.h"
#include "support/StoreFixture.h"

namespace jxdb {
namespace {

using test::ChainOf;
using test::IsClean;
using test::ItemBytes;
using test::MessageOf;
using test::SameBytes;
using test::TRecordImage;
using test::TypeListOf;
using test::ViewBytes;

constexpr short PLAIN = 0;
constexpr short SEQUENTIAL = 1;

// A host that keeps every record's offset and client bytes beside the file, as a host with an
// index would, and keeps them up to date through OnMove alone.
class TTrackingDatabase : public TDatabase {
 public:
  using TDatabase::TDatabase;

  std::map<unsigned, std::string> Live;              // offset -> bytes from 28 to RealSize
  std::vector<std::pair<unsigned, unsigned>> Moves;  // every OnMove, the type table's too
  std::vector<std::string> Problems;                 // what OnMove saw that it should not
  bool SameBytesExpected = false;  // moves copy the bytes unchanged (Compact, Relocate)

  unsigned Add(short type, unsigned size, unsigned id) {
    TRecordImage image(type, size, static_cast<unsigned char>(id));
    std::memcpy(image.Bytes() + ITEM_HEADER_SIZE, &id, sizeof id);
    const unsigned offset = AddRecord(image.Get());
    Live[offset] = image.Range(ITEM_HEADER_SIZE);
    return offset;
  }
  void Erase(unsigned offset) {
    EraseRecord(offset);
    Live.erase(offset);
  }
  unsigned TableOffset() const { return GetHeader()->TypeTable; }

 protected:
  void OnMove(unsigned int oldOffset, unsigned int newOffset) override {
    Moves.emplace_back(oldOffset, newOffset);
    if (oldOffset == GetHeader()->TypeTable) return;
    auto it = Live.find(oldOffset);
    if (it == Live.end()) {
      Problems.push_back("a move of " + std::to_string(oldOffset) + ", which holds no record");
      return;
    }
    if (Live.count(newOffset) != 0)
      Problems.push_back("a move onto the live record at " + std::to_string(newOffset));
    // Both copies exist and hold the same bytes.
    const unsigned size = GetRecordPtr(oldOffset)->RealSize;
    if (SameBytesExpected && (GetRecordPtr(newOffset)->RealSize != size ||
                              ItemBytes(*this, newOffset, ITEM_HEADER_SIZE, size) != it->second))
      Problems.push_back("the copy at " + std::to_string(newOffset) + " differs");
    std::string bytes = std::move(it->second);
    Live.erase(it);
    Live[newOffset] = std::move(bytes);
  }
};

// The id a record of TTrackingDatabase::Add carries in its first client bytes.
unsigned IdAt(const TDatabase& db, unsigned offset) {
  unsigned id;
  std::memcpy(&id, db.GetViewStart() + offset + ITEM_HEADER_SIZE, sizeof id);
  return id;
}

// id -> offset of every record of the type, and the ids in list order.
std::map<unsigned, unsigned> OffsetsById(const TDatabase& db, short type,
                                         std::vector<unsigned>* order = nullptr) {
  std::map<unsigned, unsigned> offsets;
  for (unsigned offset : TypeListOf(db, type)) {
    offsets[IdAt(db, offset)] = offset;
    if (order) order->push_back(IdAt(db, offset));
  }
  return offsets;
}

// A layer cache that keeps the moves it hears of.
class TMoveCache : public TLayerCache {
 public:
  explicit TMoveCache(std::vector<std::pair<unsigned, unsigned>>& moves) : m_Moves(moves) {}
  void OnChange(EChange change, unsigned int offset, unsigned int other) override {
    if (change == RECORD_MOVED) m_Moves.emplace_back(offset, other);
  }

 private:
  std::vector<std::pair<unsigned, unsigned>>& m_Moves;
};

// Storages for the cut's failures: one whose Shrink is refused with file and view untouched,
// one that cuts the file and then, as a backend that had to give its view up, maps nothing.
class TRefusingStorage : public test::TForwardingStorage {
 public:
  void Shrink(uint64_t) override { ThrowMessage(MSG_FILE_ERROR, "injected refusal to shrink"); }
};
class TViewLosingStorage : public test::TForwardingStorage {
 public:
  void Shrink(uint64_t newSize) override {
    m_Inner->Shrink(newSize);
    m_Inner->Unmap();
    ThrowMessage(MSG_FILE_ERROR, "injected mapping failure after the cut");
  }
};

class TCompactTest : public test::TStoreTest {
 protected:
  TTrackingDatabase& OpenTracked(unsigned growSize = 16384) {
    TTrackingDatabase& db = Open<TTrackingDatabase>(growSize);
    EXPECT_EQ(db.RegisterType("Plain", 0), PLAIN);
    EXPECT_EQ(db.RegisterType("Sequential", RECORD_INFO_SEQUENTIAL), SEQUENTIAL);
    return db;
  }
  uint64_t FileLength() const { return std::filesystem::file_size(Path()); }

  // Adds, erases and grows records at random, so that holes of every size lie between them.
  void RandomWorkload(TTrackingDatabase& db, unsigned seed, int steps) {
    std::mt19937 random(seed);
    std::vector<unsigned> ids;
    unsigned nextId = 1;
    for (int step = 0; step < steps; ++step) {
      const unsigned action = random() % 10;
      if (action < 6 || db.Live.empty()) {
        const short type = random() % 3 == 0 ? SEQUENTIAL : PLAIN;
        const unsigned size = 32 + random() % (random() % 8 == 0 ? 6000 : 400);
        db.Add(type, size, nextId++);
      } else if (action < 9) {
        auto it = db.Live.begin();
        std::advance(it, static_cast<long>(random() % db.Live.size()));
        db.Erase(it->first);
      } else {
        // A larger image for a record: it grows in place or moves, as a host's update does.
        auto it = db.Live.begin();
        std::advance(it, static_cast<long>(random() % db.Live.size()));
        unsigned offset = it->first;
        const short type = db.GetType(offset);
        TRecordImage image(
            type, static_cast<unsigned>(ITEM_HEADER_SIZE + it->second.size() + 64 + random() % 500),
            static_cast<unsigned char>(nextId));
        std::memcpy(image.Bytes() + ITEM_HEADER_SIZE, &nextId, sizeof nextId);
        ++nextId;
        db.UpdateRecord(&offset, image.Get());
        db.Live[offset] = image.Range(ITEM_HEADER_SIZE);
      }
    }
  }

  // Every record the host knows of holds its bytes at its offset, and the lists hold exactly
  // those records.
  void ExpectRecordsIntact(const TTrackingDatabase& db) {
    std::set<unsigned> listed;
    for (short type : {PLAIN, SEQUENTIAL})
      for (unsigned offset : TypeListOf(db, type)) listed.insert(offset);
    std::set<unsigned> known;
    for (const auto& [offset, bytes] : db.Live) {
      known.insert(offset);
      const unsigned size = db.GetRecordPtr(offset)->RealSize;
      EXPECT_EQ(ItemBytes(db, offset, ITEM_HEADER_SIZE, size), bytes) << "at " << offset;
      EXPECT_TRUE(db.IsChecksumOk(offset)) << "at " << offset;
    }
    EXPECT_EQ(listed, known);
  }
};

// After random workloads Compact leaves a sound file whose records the host still finds through
// the offsets OnMove gave it, with every move told once, the sequential type in its order, no
// record left that a lower hole could hold, and the file cut to about its live bytes.
TEST_F(TCompactTest, RandomWorkloadsThenCompact) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Discard();
    TTrackingDatabase& db = OpenTracked(seed % 2 ? 4096 : 65536);
    RandomWorkload(db, seed, 1500);
    // Then most of it goes, as when a host deletes a large part of its data.
    std::mt19937 random(seed);
    for (auto it = db.Live.begin(); it != db.Live.end();) {
      const unsigned offset = it->first;
      ++it;
      if (random() % 3 != 0) db.Erase(offset);
    }
    ASSERT_TRUE(IsClean(db));
    ASSERT_TRUE(db.Problems.empty());
    std::vector<unsigned> sequentialOrder;
    const std::map<unsigned, unsigned> plainBefore = OffsetsById(db, PLAIN);
    const std::map<unsigned, unsigned> sequentialBefore =
        OffsetsById(db, SEQUENTIAL, &sequentialOrder);
    const unsigned tableBefore = db.TableOffset();
    const unsigned sizeBefore = Header().FileSize;
    db.Moves.clear();
    db.SameBytesExpected = true;
    std::vector<std::pair<unsigned, unsigned>> heard;
    db.SetLayerCache(std::make_unique<TMoveCache>(heard));

    const unsigned freed = db.Compact();

    EXPECT_TRUE(IsClean(db));
    for (const std::string& problem : db.Problems) ADD_FAILURE() << problem;
    ExpectRecordsIntact(db);
    EXPECT_EQ(freed, sizeBefore - Header().FileSize);
    EXPECT_GT(freed, 0u);
    EXPECT_EQ(FileLength(), +Header().FileSize);
    EXPECT_NE(+Item(Header().LastItem).Type, TYPE_HOLE);

    // Every move was told once, downwards: the told moves, applied in order to where the
    // records were, give where they are; a record moved twice (in two passes) is told twice.
    std::map<unsigned, unsigned> at;  // offset -> id; the type table is id 0
    for (const auto* ids : {&plainBefore, &sequentialBefore})
      for (const auto& [id, offset] : *ids) at[offset] = id;
    at[tableBefore] = 0;
    for (const auto& [from, to] : db.Moves) {
      EXPECT_LT(to, from);
      auto it = at.find(from);
      ASSERT_NE(it, at.end()) << "a move told from " << from << ", where no record was";
      EXPECT_EQ(at.count(to), 0u) << "a move told onto " << to << ", where a record was";
      const unsigned id = it->second;
      at.erase(it);
      at[to] = id;
    }
    std::vector<unsigned> sequentialAfter;
    std::map<unsigned, unsigned> expected;  // offset -> id, as the file has them
    for (const auto& [id, offset] : OffsetsById(db, PLAIN)) expected[offset] = id;
    for (const auto& [id, offset] : OffsetsById(db, SEQUENTIAL, &sequentialAfter))
      expected[offset] = id;
    expected[db.TableOffset()] = 0;
    EXPECT_EQ(at, expected);
    EXPECT_EQ(heard, db.Moves);  // the layer cache heard of the same moves
    db.SetLayerCache(nullptr);
    EXPECT_EQ(sequentialAfter, sequentialOrder);

    // Complete: no record is left that a hole below it (above its predecessor, for the
    // sequential type) could hold.
    unsigned live = HEADER_SIZE;
    const std::vector<test::TChainItem> chain = ChainOf(db);
    for (size_t r = 0; r < chain.size(); ++r) {
      if (chain[r].Type == TYPE_HOLE) continue;
      live += chain[r].AllocatedSize;
      const unsigned need = (chain[r].RealSize + 63) & ~63u;
      const unsigned floor = chain[r].Type == SEQUENTIAL ? Head(chain[r].Offset).Prev : 0;
      for (size_t h = 0; h < r; ++h)
        if (chain[h].Type == TYPE_HOLE && chain[h].Offset > floor) {
          EXPECT_LT(chain[h].AllocatedSize, need)
              << "the record at " << chain[r].Offset << " fits the hole at " << chain[h].Offset;
        }
    }
    // About its live bytes: what stays free is what no record fitted.
    EXPECT_LT(+Header().FileSize, live + live / 4) << "live " << live;

    // A second compaction finds nothing to do; the file reopens sound with its records.
    db.Moves.clear();
    EXPECT_EQ(db.Compact(), 0u);
    EXPECT_TRUE(db.Moves.empty());
    const std::map<unsigned, std::string> live2 = db.Live;
    db.Close();
    TTrackingDatabase& again = Open<TTrackingDatabase>(4096);
    again.Live = live2;
    EXPECT_TRUE(IsClean(again));
    ExpectRecordsIntact(again);
  }
}

// The sequential type's rule in a small layout: a record of it stays above its predecessor even
// when a hole below that one would hold it; a plain record in the same place moves down.
TEST_F(TCompactTest, SequentialRecordsStayAboveTheirPredecessor) {
  for (short type : {SEQUENTIAL, PLAIN}) {
    SCOPED_TRACE(type == SEQUENTIAL ? "sequential" : "plain");
    Discard();
    TTrackingDatabase& db = OpenTracked(8192);
    const unsigned gap = db.Add(PLAIN, 500, 1);
    db.Add(type, 100, 2);
    const unsigned spacer = db.Add(PLAIN, 100, 3);
    db.Add(type, 100, 4);
    FillTail(PLAIN);
    db.Live[Header().LastItem] =
        ItemBytes(db, Header().LastItem, ITEM_HEADER_SIZE, Item(Header().LastItem).RealSize);
    db.Erase(gap);
    db.Erase(spacer);  // a small hole between the two records of the type
    db.SameBytesExpected = true;
    db.Moves.clear();

    db.Compact();
    EXPECT_TRUE(IsClean(db));
    ExpectRecordsIntact(db);
    const std::map<unsigned, unsigned> offsets = OffsetsById(db, type);
    if (type == SEQUENTIAL) {
      // second may go only into the hole between first and itself; first moves into the hole
      // below it, and second then follows it down: their order stays.
      EXPECT_EQ(offsets.at(2), gap);
      EXPECT_EQ(offsets.at(4), gap + 128);
      EXPECT_EQ(TypeListOf(db, type), (std::vector<unsigned>{gap, gap + 128}));
    } else {
      // second, taken first, goes to the lowest hole; first then into the next one below it.
      EXPECT_EQ(offsets.at(4), gap);
      EXPECT_EQ(offsets.at(2), gap + 128);
    }
  }
}

// The type table moves down like a record, its header offset following, and every type still
// resolves to its index and list.
TEST_F(TCompactTest, TheTypeTableMovesDown) {
  TTrackingDatabase& db = OpenTracked(4096);
  const unsigned big = db.Add(PLAIN, 2400, 1);
  for (int i = 2; i < TYPE_TABLE_GROWTH; ++i)
    EXPECT_EQ(db.RegisterType(("T" + std::to_string(i)).c_str(), 0), i);
  // The 21st type grows the table past its place: it moves to the end of the file.
  EXPECT_EQ(db.RegisterType("T20", 0), 20);
  const unsigned tableBefore = db.TableOffset();
  EXPECT_GT(tableBefore, big);
  db.Add(PLAIN, 100, 2);
  db.Erase(big);
  db.Moves.clear();

  EXPECT_GT(db.Compact(), 0u);
  EXPECT_TRUE(IsClean(db));
  EXPECT_LT(db.TableOffset(), tableBefore);
  ASSERT_FALSE(db.Moves.empty());
  EXPECT_EQ(db.Moves.front(), std::make_pair(tableBefore, db.TableOffset()));
  EXPECT_EQ(+Item(db.TableOffset()).Type, TYPE_TYPE_TABLE);
  EXPECT_EQ(db.RegisterType("T20", 0), 20);
  EXPECT_EQ(db.RegisterType("Sequential", 0), SEQUENTIAL);
  ExpectRecordsIntact(db);
}

// Files with nothing to move or nothing to cut.
TEST_F(TCompactTest, SmallCases) {
  // No item but the first hole: it is kept to the smallest file.
  TTrackingDatabase& empty = Open<TTrackingDatabase>(65536);
  EXPECT_EQ(empty.Compact(), 65536u - FILE_GROWTH_UNIT);
  EXPECT_EQ(+Header().FileSize, FILE_GROWTH_UNIT);
  EXPECT_EQ(FileLength(), FILE_GROWTH_UNIT);
  EXPECT_EQ(+Item(HEADER_SIZE).AllocatedSize, FILE_GROWTH_UNIT - HEADER_SIZE);
  EXPECT_TRUE(IsClean(empty));
  EXPECT_EQ(empty.Compact(), 0u);

  // Records up to the end and no hole: nothing changes by a byte.
  Discard();
  TTrackingDatabase& full = OpenTracked(4096);
  FillTail(PLAIN);
  const std::string bytes = ViewBytes(full);
  EXPECT_EQ(full.Compact(), 0u);
  EXPECT_TRUE(SameBytes(bytes, ViewBytes(full)));
  EXPECT_TRUE(full.Moves.empty());

  // A hole in the middle that the record after it does not fit, and no free tail.
  Discard();
  TTrackingDatabase& stuck = OpenTracked(8192);
  const unsigned small = stuck.Add(PLAIN, 100, 1);  // 128 bytes
  stuck.Add(PLAIN, 200, 2);                         // 256 bytes
  FillTail(PLAIN);
  stuck.Erase(small);
  const std::string stuckBytes = ViewBytes(stuck);
  EXPECT_EQ(stuck.Compact(), 0u);
  EXPECT_TRUE(SameBytes(stuckBytes, ViewBytes(stuck)));

  // Grows again after a cut: the file ends at a record, and the next record extends it.
  Discard();
  TTrackingDatabase& grown = OpenTracked(16384);
  const unsigned first = grown.Add(PLAIN, 3000, 1);
  grown.Add(PLAIN, 100, 2);
  grown.Erase(first);
  EXPECT_GT(grown.Compact(), 0u);
  const unsigned cut = Header().FileSize;
  grown.Add(PLAIN, 5000, 3);
  EXPECT_GT(+Header().FileSize, cut);
  EXPECT_EQ(FileLength(), +Header().FileSize);
  ExpectRecordsIntact(grown);
}

// When the storage refuses the cut, the moves stay and the file keeps its length, FileSize,
// LastItem and free tail: sound, with every record where OnMove said.
TEST_F(TCompactTest, ARefusedShrinkLeavesTheFileAsItWas) {
  static const test::TStorageFactoryOf<TRefusingStorage> factory;
  TDatabase::TOpenOptions options;
  options.Storage = &factory;
  auto db = std::make_unique<TTrackingDatabase>(TFileName(Path().c_str()), "store", OPEN_WRITE,
                                                8192, options);
  ASSERT_EQ(db->RegisterType("Plain", 0), PLAIN);
  const unsigned a = db->Add(PLAIN, 2000, 1);
  db->Add(PLAIN, 300, 2);
  db->Add(PLAIN, 300, 3);
  db->Erase(a);

  // What the file would be without the cut: the same moves on a plain copy of the storage.
  const std::string copy = File("copy.db");
  db->Flush();
  std::filesystem::copy_file(Path(), copy);
  std::string expected;
  unsigned expectedFree = 0;
  {
    TDatabase plain(TFileName(copy.c_str()), "store", OPEN_WRITE, 8192, test::FaultOptions());
    const TDatabaseHeader* header = TDatabaseInternals::GetHeader(plain);
    expectedFree = header->FileSize;
    // Compact on the copy, then put the tail back as the refusal must: compare the records.
    EXPECT_GT(plain.Compact(), 0u);
    expectedFree -= TDatabaseInternals::GetHeader(plain)->FileSize;
  }
  const uint64_t lengthBefore = FileLength();
  const unsigned sizeBefore = TDatabaseInternals::GetHeader(*db)->FileSize;

  EXPECT_EQ(MessageOf([&] { db->Compact(); }), MSG_FILE_ERROR);
  const TDatabaseHeader* header = TDatabaseInternals::GetHeader(*db);
  EXPECT_EQ(+header->FileSize, sizeBefore);
  EXPECT_EQ(FileLength(), lengthBefore);
  EXPECT_EQ(db->GetMappedSize(), lengthBefore);
  const unsigned last = header->LastItem;
  EXPECT_EQ(db->GetType(last), TYPE_HOLE);
  EXPECT_EQ(last + db->GetRecordPtr(last)->AllocatedSize, sizeBefore);
  // The free tail is exactly what the cut would have taken.
  EXPECT_EQ(sizeBefore - last, expectedFree);
  EXPECT_TRUE(IsClean(*db));
  ExpectRecordsIntact(*db);
  EXPECT_EQ(db->Moves.size(), 2u);

  // The database works on: a record added takes the tail.
  db->Add(PLAIN, 500, 4);
  EXPECT_TRUE(IsClean(*db));
  ExpectRecordsIntact(*db);
}

// A storage that cut the file but could not map it again leaves no view: only Close may follow,
// and the file reopens sound at its new length.
TEST_F(TCompactTest, ACutWithoutAViewLeavesASoundFile) {
  static const test::TStorageFactoryOf<TViewLosingStorage> factory;
  TDatabase::TOpenOptions options;
  options.Storage = &factory;
  std::map<unsigned, std::string> live;
  {
    TTrackingDatabase db(TFileName(Path().c_str()), "store", OPEN_WRITE, 8192, options);
    ASSERT_EQ(db.RegisterType("Plain", 0), PLAIN);
    const unsigned a = db.Add(PLAIN, 2000, 1);
    db.Add(PLAIN, 300, 2);
    db.Erase(a);
    EXPECT_EQ(MessageOf([&] { db.Compact(); }), MSG_FILE_NOT_GROWN_NO_VIEW);
    EXPECT_EQ(db.GetViewStart(), nullptr);
    EXPECT_EQ(MessageOf([&] { db.Add(PLAIN, 100, 3); }), MSG_FILE_NOT_GROWN_NO_VIEW);
    live = db.Live;
  }
  TTrackingDatabase& db = Open<TTrackingDatabase>(8192);
  db.Live = live;
  EXPECT_TRUE(IsClean(db));
  EXPECT_EQ(FileLength(), +Header().FileSize);
  EXPECT_LT(+Header().FileSize, 8192u);
  ExpectRecordsIntact(db);
}

TEST_F(TCompactTest, ReadOnlyIsRefused) {
  TTrackingDatabase& db = OpenTracked(16384);
  const unsigned a = db.Add(PLAIN, 2000, 1);
  db.Add(PLAIN, 300, 2);
  db.Erase(a);
  db.Close();
  const uint64_t length = FileLength();
  TTrackingDatabase& readOnly = Open<TTrackingDatabase>(0, 0);
  const std::string bytes = ViewBytes(readOnly);
  EXPECT_EQ(MessageOf([&] { readOnly.Compact(); }), MSG_READ_ONLY);
  EXPECT_TRUE(SameBytes(bytes, ViewBytes(readOnly)));
  EXPECT_TRUE(readOnly.Moves.empty());
  EXPECT_EQ(FileLength(), length);
}

// Journaled, the moves and the cut reach the file with the commit: until then the file is as the
// last commit left it, a rollback gives back the old length and places, and after the commit the
// file is cut and sound.
TEST_F(TCompactTest, JournaledTheCutComesWithTheCommit) {
  TTrackingDatabase& made = OpenTracked(4096);
  std::vector<unsigned> erased;
  for (unsigned id = 1; id <= 60; ++id) {
    const unsigned offset = made.Add(id % 3 ? PLAIN : SEQUENTIAL, 200 + 37 * id, id);
    if (id % 4 != 0) erased.push_back(offset);
  }
  for (unsigned offset : erased) made.Erase(offset);
  const std::map<unsigned, std::string> live = made.Live;
  made.Close();
  const uint64_t before = FileLength();

  TTrackingDatabase& db = Open<TTrackingDatabase>(4096, OPEN_WRITE | OPEN_JOURNALED);
  ASSERT_TRUE(db.IsJournaled());
  db.Live = live;
  const std::string committed = test::ReadFileBytes(Path());
  EXPECT_GT(db.Compact(), 0u);
  EXPECT_EQ(FileLength(), before) << "nothing reaches the file before the commit";
  db.Rollback();
  EXPECT_TRUE(SameBytes(committed, ViewBytes(db))) << "a rollback gives back every place";

  db.Moves.clear();
  db.Live = live;
  const unsigned freed = db.Compact();
  EXPECT_GT(freed, 0u);
  db.Flush();
  EXPECT_EQ(FileLength(), before - freed);
  EXPECT_TRUE(IsClean(db));
  ExpectRecordsIntact(db);
}

}  // namespace
}  // namespace jxdb
