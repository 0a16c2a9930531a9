// The offline code: the chain walks, the hole-size table, the file image, the scan and the
// repair, all on the raw bytes of files the store wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jxdb/database/Database.h"
#include "jxdb/database/DatabaseChecker.h"
#include "jxdb/database/offline/ChainWalk.h"
#include "jxdb/database/offline/FileImage.h"
#include "jxdb/database/offline/Repair.h"
#include "jxdb/database/offline/StoreScan.h"
#include "support/DatabaseInternals.h"
#include "support/RecordImage.h"
#include "support/TempDir.h"

namespace jxdb {
namespace {

// The step by which the store in these tests grows its file. SetUp asserts that FileSize ends
// above it, so the bytes under test come from a file that had to grow.
constexpr unsigned GROW = 4096;

// The bytes of a file after a history with holes of several classes between records of two
// types (one sequential); the file has grown past one step.
class TOfflineTest : public test::TTempDirTest {
 public:
  // Builds the sound bytes each test starts from. They are copied out of the view while the store
  // is still open, so the tests work on m_Bytes alone and can damage it freely. The checker must
  // report nothing here; otherwise a finding in a later test could not be put down to the damage
  // planted there.
  void SetUp() override {
    TDatabase db(TFileName(File("offline.jxdb").c_str()), "offline", OPEN_WRITE, GROW);
    const short plain = db.RegisterType("plain", 0);
    const short ordered = db.RegisterType("ordered", RECORD_INFO_SEQUENTIAL);
    std::vector<unsigned> offsets;
    for (unsigned i = 0; i < 20; ++i) {
      // Odd indexes go to the sequential type, even ones to the plain type. The size argument runs
      // from 40 (i = 0) to 743 (i = 19) and adds up to 7830, well past GROW.
      const test::TRecordImage image(i % 2 ? ordered : plain, 40 + 37 * i,
                                     static_cast<unsigned char>(i), 40);
      offsets.push_back(db.AddRecord(image.Get()));
    }
    // Erases indexes 1, 4, 7, 10, 13, 16 and 19. That is seven records, four ordered and three
    // plain, each of another size, with two kept records between one erased index and the next.
    for (size_t i = 1; i < offsets.size(); i += 3) db.EraseRecord(offsets[i]);
    m_Bytes.assign(db.GetViewStart(), db.GetViewStart() + db.GetMappedSize());
    // The unary plus hands gtest a temporary value instead of a reference to the field inside the
    // buffer.
    ASSERT_GT(+Header().FileSize, GROW);
    ASSERT_EQ(FormatFindings(TDatabaseChecker(m_Bytes.data(), m_Bytes.size()).Run()), "");
  }

  // Refers into m_Bytes, so a write through it plants damage, and the reference must not be kept
  // once the vector is given other storage.
  TDatabaseHeader& Header() { return *reinterpret_cast<TDatabaseHeader*>(m_Bytes.data()); }
  // Does not check the offset, which has to be the start of an item, as Chain() returns it.
  TBaseRecord& Item(uint32_t offset) {
    return *reinterpret_cast<TBaseRecord*>(m_Bytes.data() + offset);
  }
  // The chain as the header and AllocatedSize give it, walked here without the walker.
  std::vector<uint32_t> Chain() {
    // Trusts every AllocatedSize: a zero would keep the loop on one item for good. Tests that
    // break a size therefore take the chain first and use that copy afterwards.
    std::vector<uint32_t> chain;
    for (uint32_t at = HEADER_SIZE; at < Header().FileSize; at += Item(at).AllocatedSize)
      chain.push_back(at);
    return chain;
  }
  // Collects the offsets up to the first refusal of Next. The walker is handed back through out in
  // its final state, so that the caller can ask where and why it stopped.
  std::vector<uint32_t> Walk(uint64_t limit, TChainWalker* out = nullptr) {
    TChainWalker walker(m_Bytes.data(), m_Bytes.size(), limit);
    std::vector<uint32_t> offsets;
    for (TChainItem item; walker.Next(item);) offsets.push_back(item.Offset);
    if (out) *out = walker;
    return offsets;
  }
  static std::vector<uint32_t> OffsetsOf(const std::vector<TChainItem>& items) {
    std::vector<uint32_t> offsets;
    for (const TChainItem& item : items) offsets.push_back(item.Offset);
    return offsets;
  }
  // The client bytes of every record, by offset: what a repair must never change.
  std::vector<std::string> RecordBodies(const std::vector<char>& bytes) {
    // The offsets come from the chain in m_Bytes, not from the bytes passed in, so two images are
    // compared at the same places. This holds as long as the damage in m_Bytes leaves each
    // AllocatedSize alone. Items with a negative Type are skipped, and RealSize includes the item
    // header, which is taken off.
    std::vector<std::string> bodies;
    for (uint32_t at : Chain()) {
      TBaseRecord header;
      std::memcpy(&header, bytes.data() + at, sizeof header);
      if (header.Type >= 0)
        bodies.emplace_back(bytes.data() + at + ITEM_HEADER_SIZE,
                            header.RealSize - ITEM_HEADER_SIZE);
    }
    return bodies;
  }

  std::vector<char> m_Bytes;
};

TEST(HoleClasses, TheOneTableAgreesWithTheStoresLookup) {
  test::TTempDir dir;
  TDatabase db(TFileName((dir.Path() + "/classes.jxdb").c_str()), "classes", OPEN_WRITE, GROW);
  // Runs past 65535, where the last numbered class ends, so both edges of every class are compared
  // with the store's own lookup.
  for (unsigned size = 0; size < 70000; ++size)
    ASSERT_EQ(GetHoleClass(size),
              static_cast<unsigned>(TDatabaseInternals::GetHoleSlotIndex(db, size)))
        << size;
  for (uint64_t size : {uint64_t{1} << 20, uint64_t{0xFFFFFFFF}, uint64_t{1} << 40})
    EXPECT_EQ(GetHoleClass(size), HOLE_CLASS_OTHER) << size;
  // Class 0 starts at 64 and class 19 ends at 65534. HOLE_CLASS_OTHER takes what lies outside on
  // either side, hence its two-part label.
  EXPECT_EQ(GetHoleClassRange(0), "64-95");
  EXPECT_EQ(GetHoleClassRange(19), "49152-65534");
  EXPECT_EQ(GetHoleClassRange(HOLE_CLASS_OTHER), "65535+ or <64");
}

TEST_F(TOfflineTest, TheWalkerVisitsTheChainAndSaysWhereAndWhyItStops) {
  const std::vector<uint32_t> chain = Chain();
  ASSERT_GT(chain.size(), 10u);
  // An empty walker that serves only as the target Walk assigns to.
  TChainWalker walker(nullptr, 0, 0);
  EXPECT_EQ(Walk(Header().FileSize, &walker), chain);
  EXPECT_EQ(walker.Stop(), CHAIN_STOP_NONE);
  EXPECT_EQ(walker.Offset(), +Header().FileSize);

  const uint32_t victim = chain[5];
  const std::vector<uint32_t> before(chain.begin(), chain.begin() + 5);
  // A limit inside the victim's header, then inside its body.
  EXPECT_EQ(Walk(victim + ITEM_HEADER_SIZE - 1, &walker), before);
  // The limit leaves the victim one byte short of a whole header, so only its offset can be
  // reported.
  EXPECT_EQ(walker.Stop(), CHAIN_STOP_NO_HEADER);
  EXPECT_EQ(walker.Offset(), victim);
  // Now the header fits and the item misses its end by one byte. The size can be read, so the stop
  // also carries the item.
  EXPECT_EQ(Walk(victim + Item(victim).AllocatedSize - 1, &walker), before);
  EXPECT_EQ(walker.Stop(), CHAIN_STOP_PAST_LIMIT);
  EXPECT_EQ(walker.StopItem().Offset, victim);

  // One below the smallest size an item can have, since it must at least hold its own header.
  Item(victim).AllocatedSize = ITEM_HEADER_SIZE - 1;
  EXPECT_EQ(Walk(Header().FileSize, &walker), before);
  EXPECT_EQ(walker.Stop(), CHAIN_STOP_TOO_SMALL);
  EXPECT_EQ(+walker.StopItem().Header.AllocatedSize, ITEM_HEADER_SIZE - 1);
  TChainItem item;
  EXPECT_FALSE(walker.Next(item)) << "a stopped walk stays stopped";

  // The tail behind the break, found backwards from LastItem.
  const std::vector<uint32_t> tail(chain.begin() + 6, chain.end());
  // The victim is the floor and is itself left out, so the result starts at chain[6]. The offsets
  // come in chain order although the walk runs from the end.
  EXPECT_EQ(OffsetsOf(WalkChainBack(m_Bytes.data(), m_Bytes.size(), Header().LastItem,
                                    Header().FileSize, victim)),
            tail);
  // It ends where an item does not end where the next one starts, and never reaches the floor.
  Item(chain[8]).AllocatedSize += ALLOCATION_UNIT;
  // chain[8] now claims to end beyond the start of chain[9], so the walk keeps chain[9] and what
  // follows it.
  EXPECT_EQ(OffsetsOf(WalkChainBack(m_Bytes.data(), m_Bytes.size(), Header().LastItem,
                                    Header().FileSize, victim)),
            std::vector<uint32_t>(chain.begin() + 9, chain.end()));
  // Here the floor stops the walk at chain[11], before it gets to the mismatch at chain[8].
  EXPECT_EQ(OffsetsOf(WalkChainBack(m_Bytes.data(), m_Bytes.size(), Header().LastItem,
                                    Header().FileSize, chain[10])),
            std::vector<uint32_t>(chain.begin() + 11, chain.end()));
  // With the end given one byte too low, even the last item does not end where it should, and
  // nothing is accepted.
  EXPECT_TRUE(WalkChainBack(m_Bytes.data(), m_Bytes.size(), Header().LastItem,
                            Header().FileSize - 1, victim)
                  .empty());
  // A floor equal to LastItem leaves no item above it.
  EXPECT_TRUE(WalkChainBack(m_Bytes.data(), m_Bytes.size(), Header().LastItem, Header().FileSize,
                            Header().LastItem)
                  .empty());
}

TEST_F(TOfflineTest, TheScanTellsACutFileFromABrokenChain) {
  {
    TFileImage image(m_Bytes);
    TStoreScan scan(image);
    EXPECT_EQ(scan.State(), CHAIN_COMPLETE);
    EXPECT_EQ(OffsetsOf(scan.Items()), Chain());
    EXPECT_EQ(scan.ChainEnd(), +Header().FileSize);
    EXPECT_EQ(scan.DatabaseName(), "offline");
    // Only two types are registered, but the scan lists every slot of the table, unused ones
    // included.
    ASSERT_EQ(scan.Types().size(), static_cast<size_t>(TYPE_TABLE_GROWTH));
    EXPECT_EQ(scan.TypeLabel(1), "ordered (1)");
    EXPECT_EQ(scan.FindType(std::string("plain"))->Index, 0);
    EXPECT_EQ(scan.SlotCountNote(), "");
  }
  const std::vector<uint32_t> chain = Chain();
  const uint32_t last = chain.back();
  {  // Cut inside the last item: truncated, with the item known.
    // The header still states the full FileSize, while the bytes end 40 into the last item.
    TFileImage image(std::vector<char>(m_Bytes.begin(), m_Bytes.begin() + last + 40));
    TStoreScan scan(image);
    EXPECT_EQ(scan.State(), CHAIN_TRUNCATED);
    EXPECT_EQ(scan.BreakOffset(), last);
    EXPECT_EQ(scan.BrokenItem().Offset, last);
  }
  {  // An unreadable item in the middle: broken, the tail found backwards.
    std::vector<char> bytes = m_Bytes;
    // Zeroes give an AllocatedSize of 0, so the forward walk cannot step over this item.
    std::memset(bytes.data() + chain[4], 0, ITEM_HEADER_SIZE);
    TFileImage image(bytes);
    TStoreScan scan(image);
    EXPECT_EQ(scan.State(), CHAIN_BROKEN);
    EXPECT_EQ(scan.BreakOffset(), chain[4]);
    // Items() holds the forward part first and the tail after it; ForwardCount tells where the two
    // meet. The unreadable item is in neither.
    EXPECT_EQ(scan.ForwardCount(), 4u);
    std::vector<uint32_t> expected(chain.begin(), chain.begin() + 4);
    expected.insert(expected.end(), chain.begin() + 5, chain.end());
    EXPECT_EQ(OffsetsOf(scan.Items()), expected);
    EXPECT_EQ(scan.ChainEnd(), +Header().FileSize);
    EXPECT_NE(scan.Problem().find("less than an item header"), std::string::npos) << scan.Problem();
  }
  {  // NumTypeSlots that does not fit the table: the count comes from its RealSize.
    Header().NumTypeSlots = 7;
    TFileImage image(m_Bytes);
    TStoreScan scan(image);
    EXPECT_EQ(scan.Types().size(), static_cast<size_t>(TYPE_TABLE_GROWTH));
    EXPECT_NE(scan.SlotCountNote().find("RealSize"), std::string::npos);
  }
}

// Damage that the repair mends from the chain alone. Exact: the repaired bytes are the sound
// ones (a rebuilt list may otherwise stand in another order).
struct TRepairCase {
  const char* Name;
  bool Exact;
  // Damages m_Bytes in place. The lambdas reach the helpers through a TOfflineTest reference,
  // which is why the fixture keeps them public.
  std::function<void(TOfflineTest&)> Plant;
};

TEST_F(TOfflineTest, MendsListsCountsAndHeaderAndKeepsEveryRecordsBytes) {
  const std::vector<char> sound = m_Bytes;
  {
    TFileImage image(sound);
    TRepairResult result = RepairImage(TStoreScan(image), false);
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(result.Changes.empty()) << result.Changes.front();
    EXPECT_TRUE(result.Notes.empty());
    EXPECT_TRUE(std::vector<char>(result.Repaired.Data(),
                                  result.Repaired.Data() + result.Repaired.Size()) == sound);
  }
  const TRepairCase cases[] = {
      {"a hole list's head lost", false,
       [](TOfflineTest& f) {
         // Clears every head, not just one, so all the hole lists have to be rebuilt from the
         // chain.
         for (uint32_t& head : f.Header().HoleSlots) head = 0;
       }},
      {"a type list cut and its Count wrong", true,
       [](TOfflineTest& f) {
         // Each plain record loses its successor, and the first entry of the type table, which is
         // that of type 0, counts three too many.
         for (uint32_t at : f.Chain())
           if (f.Item(at).Type == 0) f.Item(at).Next = 0;
         reinterpret_cast<TRecordInfo*>(f.m_Bytes.data() + f.Header().TypeTable + ITEM_HEADER_SIZE)
             ->Count += 3;
       }},
      {"PrevInChain and Flags wrong", true,
       [](TOfflineTest& f) {
         const uint32_t at = f.Chain()[3];
         f.Item(at).PrevInChain = 12345;
         f.Item(at).Flags = 1;
       }},
      {"a hole's RealSize and Checksum set", true,
       [](TOfflineTest& f) {
         for (uint32_t at : f.Chain())
           if (f.Item(at).Type == TYPE_HOLE) {
             // Only the first hole in the chain is changed.
             f.Item(at).RealSize = ITEM_HEADER_SIZE;
             f.Item(at).Checksum = 7;
             return;
           }
       }},
      {"LastItem names the item before the last", true,
       [](TOfflineTest& f) { f.Header().LastItem = f.Chain()[f.Chain().size() - 2]; }},
      {"FileSize short of the chain's end", true,
       [](TOfflineTest& f) { f.Header().FileSize -= ALLOCATION_UNIT; }}};
  for (const TRepairCase& c : cases) {
    // Undoes the damage of the case before, so that each case is repaired on its own.
    m_Bytes = sound;
    c.Plant(*this);
    // Proves that the damage shows before the repair; a plant without effect would otherwise pass
    // unnoticed.
    ASSERT_FALSE(TDatabaseChecker(m_Bytes.data(), m_Bytes.size()).IsClean()) << c.Name;
    TFileImage image(m_Bytes);
    const TRepairResult result = RepairImage(TStoreScan(image), false);
    EXPECT_FALSE(result.Changes.empty()) << c.Name;
    const std::vector<char> repaired(result.Repaired.Data(),
                                     result.Repaired.Data() + result.Repaired.Size());
    EXPECT_EQ(FormatFindings(TDatabaseChecker(repaired.data(), repaired.size()).Run()), "")
        << c.Name;
    // RecordBodies walks the damaged m_Bytes here, which works because no case touches an
    // AllocatedSize.
    EXPECT_TRUE(RecordBodies(repaired) == RecordBodies(sound)) << c.Name;
    if (c.Exact) {
      EXPECT_TRUE(repaired == sound) << c.Name << ": whole lists keep their order";
    }
  }
}

TEST_F(TOfflineTest, SaysThatTreeLinksAreNotRebuilt) {
  TFileImage image(m_Bytes);
  const TStoreScan scan(image);
  EXPECT_TRUE(RepairImage(scan, false).Notes.empty());
  // The same scan gives no note without the third argument, so the note comes from the caller's
  // word that there are trees.
  const TRepairResult tree = RepairImage(scan, false, true);
  ASSERT_EQ(tree.Notes.size(), 1u);
  EXPECT_NE(tree.Notes[0].find("tree links"), std::string::npos);
  // Root slots in a used entry make a hierarchy the repair knows of by itself.
  reinterpret_cast<TRecordInfo*>(m_Bytes.data() + Header().TypeTable + ITEM_HEADER_SIZE)
      ->RootFirst = Chain()[1];
  TFileImage rooted(m_Bytes);
  EXPECT_EQ(RepairImage(TStoreScan(rooted), false).Notes.size(), 1u);
}

TEST_F(TOfflineTest, AnImageLoadsAFileWholeAndRefusesWhatIsNone) {
  const std::string path = File("copy.jxdb");
  test::WriteFileBytes(path, std::string(m_Bytes.begin(), m_Bytes.end()));
  TFileImage image;
  std::string error;
  ASSERT_TRUE(image.Load(path, error)) << error;
  EXPECT_TRUE(std::vector<char>(image.Data(), image.Data() + image.Size()) == m_Bytes);
  uint32_t fileSize = 0;
  EXPECT_TRUE(image.Read(offsetof(TDatabaseHeader, FileSize), fileSize));
  EXPECT_EQ(fileSize, +Header().FileSize);
  // A uint32_t needs four bytes and only three are left, so the access misses by one byte.
  EXPECT_FALSE(image.Read(image.Size() - 3, fileSize)) << "a read past the end is refused";
  EXPECT_FALSE(image.Write(image.Size() - 3, fileSize));

  EXPECT_FALSE(image.Load(File("missing"), error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  // The folder exists, so it must be refused for what it is, with a message other than that for a
  // missing path.
  std::filesystem::create_directories(File("folder"));
  EXPECT_FALSE(image.Load(File("folder"), error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
}  // namespace jxdb
