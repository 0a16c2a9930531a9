// What the file holds, read through the public read-only calls: the header's facts, the free
// space and the type walk against files of known contents; opening a file of unknown name with
// OPEN_ANY_NAME and reading its name with ReadName, and their refusal of short and foreign files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "jxdb/common/Exception.h"
#include "support/Errors.h"
#include "support/StoreFixture.h"

namespace jxdb {
namespace {

using test::ChainOf;
using test::MessageOf;
using test::ReadFileBytes;
using test::TypeListOf;
using test::WriteFileBytes;

// The free space the chain holds, walked item by item: what CountFreeSpace must find on the lists.
TDatabase::TFreeSpace ChainFreeSpace(const TDatabase& db) {
  TDatabase::TFreeSpace space;
  for (const test::TChainItem& item : ChainOf(db)) {
    if (item.Type != TYPE_HOLE) continue;
    space.Bytes += item.AllocatedSize;
    ++space.Holes;
  }
  return space;
}

// A type entry in fields that compare as one.
using TTypeRow = std::tuple<short, std::string, unsigned short, int32_t, uint32_t>;
std::vector<TTypeRow> Rows(const std::vector<TDatabase::TTypeInfo>& types) {
  std::vector<TTypeRow> rows;
  for (const TDatabase::TTypeInfo& t : types)
    rows.emplace_back(t.Type, t.Name, t.Flags, t.Count, t.First);
  return rows;
}

class TReadAccessTest : public test::TStoreTest {};

// Each step changes the file; the facts then hold the values worked out by hand from the format
// (DatabaseFormat.h: units of 64 bytes, a new table of 1152 bytes at the first hole) and agree
// with a walk of the chain and with the header's own bytes.
TEST_F(TReadAccessTest, TheFactsMatchAFileOfKnownContents) {
  Open(4096);
  unsigned middle = 0;
  struct TStep {
    const char* Name;
    std::function<void()> Change;
    uint32_t FileSize;
    unsigned Holes;
    uint64_t FreeBytes;
    uint32_t LastItem;
  };
  const std::vector<TStep> steps = {
      {"a new file: one hole behind the header", [] {}, 4096, 1, 4096 - 284, 284},
      {"the first type: the table takes 1152 bytes of the hole",
       [&] { ASSERT_EQ(Db().RegisterType("alpha", 0), 0); }, 4096, 1, 2660, 1436},
      {"a record of 100 bytes takes 128", [&] { EXPECT_EQ(Add(0, 100), 1436u); }, 4096, 1, 2532,
       1564},
      {"a record of 200 bytes takes 256", [&] { middle = Add(0, 200); }, 4096, 1, 2276, 1820},
      {"a record of 60 bytes takes 64", [&] { EXPECT_EQ(Add(0, 60), 1820u); }, 4096, 1, 2212, 1884},
      {"the middle record erased: a second hole of 256 bytes", [&] { Db().EraseRecord(middle); },
       4096, 2, 2212 + 256, 1884},
      {"the end hole taken whole: only the middle hole is left",
       [&] { EXPECT_EQ(FillTail(0), 1884u); }, 4096, 1, 256, 1884},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Change();
    EXPECT_EQ(Db().GetDatabaseName(), "store");
    EXPECT_EQ(Db().GetFileSize(), step.FileSize);
    EXPECT_EQ(Db().GetMappedSize(), step.FileSize);
    EXPECT_EQ(Db().GetHeaderSize(), HEADER_SIZE);
    const TDatabase::TFreeSpace space = Db().CountFreeSpace();
    EXPECT_EQ(space.Holes, step.Holes);
    EXPECT_EQ(space.Bytes, step.FreeBytes);
    const TDatabase::TFreeSpace walked = ChainFreeSpace(Db());
    EXPECT_EQ(space.Holes, walked.Holes);
    EXPECT_EQ(space.Bytes, walked.Bytes);
    const TDatabaseHeader copy = Db().GetHeaderCopy();
    EXPECT_EQ(copy.LastItem, step.LastItem);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&copy), HEADER_SIZE),
              test::ViewBytes(Db()).substr(0, HEADER_SIZE));
  }

  // Growth: the facts follow the new length, on the lists as in the chain and on the disk.
  const unsigned big = Add(0, 5000);
  ASSERT_NE(big, 0u);
  Db().Flush();
  EXPECT_GT(Db().GetFileSize(), 4096u);
  EXPECT_EQ(Db().GetFileSize(), Db().GetMappedSize());
  EXPECT_EQ(static_cast<long long>(Db().GetFileSize()), test::FileLength(Path()));
  EXPECT_EQ(Db().CountFreeSpace().Bytes, ChainFreeSpace(Db()).Bytes);
  EXPECT_EQ(Db().CountFreeSpace().Holes, ChainFreeSpace(Db()).Holes);

  // A reader of the closed file finds the same facts; a closed database finds none.
  const TDatabaseHeader written = Db().GetHeaderCopy();
  const TDatabase::TFreeSpace space = Db().CountFreeSpace();
  m_Db.reset();
  TDatabase reader(TFileName(Path().c_str()), "store", 0, 0, test::FaultOptions());
  EXPECT_TRUE(reader.WasClosedCleanly());
  EXPECT_EQ(reader.GetHeaderCopy().ClosedMark, 1u);
  EXPECT_EQ(reader.GetFileSize(), written.FileSize);
  EXPECT_EQ(reader.GetHeaderCopy().LastItem, written.LastItem);
  EXPECT_EQ(reader.CountFreeSpace().Bytes, space.Bytes);
  EXPECT_EQ(reader.CountFreeSpace().Holes, space.Holes);
  reader.Close();
  EXPECT_EQ(reader.GetDatabaseName(), "");
  EXPECT_EQ(reader.GetFileSize(), 0u);
  EXPECT_EQ(reader.GetHeaderSize(), 0u);
  EXPECT_EQ(reader.CountFreeSpace().Holes, 0u);
  EXPECT_EQ(reader.CountFreeSpace().Bytes, 0u);
  EXPECT_EQ(reader.GetHeaderCopy().FileSize, 0u);
  EXPECT_TRUE(reader.GetTypes().empty());
  EXPECT_EQ(reader.FindType("alpha"), -1);
  EXPECT_FALSE(reader.IsItem(HEADER_SIZE));
}

// A writer's open clears the mark in the file until it closes; WasClosedCleanly keeps what it
// found, and a file its writer left open says so to the next.
TEST_F(TReadAccessTest, TheClosedMarkIsAsTheOpenFoundIt) {
  Open(4096);
  EXPECT_TRUE(Db().WasClosedCleanly());  // a new file
  Open(4096);
  EXPECT_TRUE(Db().WasClosedCleanly());
  EXPECT_EQ(Db().GetHeaderCopy().ClosedMark, 0u);  // cleared while it writes
  {
    TDatabase reader(TFileName(Path().c_str()), nullptr, OPEN_ANY_NAME, 0, test::FaultOptions());
    EXPECT_FALSE(reader.WasClosedCleanly());  // a writer has it open
  }
  m_Db.reset();
  TDatabase reader(TFileName(Path().c_str()), nullptr, OPEN_ANY_NAME, 0, test::FaultOptions());
  EXPECT_TRUE(reader.WasClosedCleanly());
  EXPECT_EQ(reader.GetHeaderCopy().ClosedMark, 1u);
}

// The lists' walk ends at damage, also where a list runs back into itself, and counts what it
// met up to there.
TEST_F(TReadAccessTest, TheFreeSpaceWalkEndsAtADamagedList) {
  Open(4096);
  ASSERT_EQ(Db().RegisterType("alpha", 0), 0);
  const unsigned a = Add(0, 100);
  Add(0, 100);
  const unsigned b = Add(0, 100);
  Add(0, 100);
  Db().EraseRecord(a);
  Db().EraseRecord(b);  // two holes of 128 bytes on the list of class 2, b first
  const int c = 2;
  ASSERT_EQ(test::HoleListOf(Db(), c), (std::vector<unsigned>{b, a}));
  const TDatabase::TFreeSpace sound = Db().CountFreeSpace();
  ASSERT_EQ(sound.Holes, 3u);
  const TBaseRecord keptA = Item(a);
  const uint32_t keptHead = Header().HoleSlots[c];

  const uint64_t tail = Head(Header().LastItem).AllocatedSize;
  ASSERT_EQ(sound.Bytes, tail + 2 * 128);

  struct TCase {
    const char* Name;
    std::function<void()> Damage;
    unsigned Holes;  // counted up to the damage, with the hole at the end on its own list
    uint64_t Bytes;
  };
  const std::vector<TCase> cases = {
      {"the last hole names the first again", [&] { Item(a).Next = b; }, 3, tail + 256},
      {"a hole names itself", [&] { Item(a).Next = a; }, 3, tail + 256},
      {"the second hole does not name the first back", [&] { Item(a).Prev = 0; }, 2, tail + 128},
      {"the head lies past the file", [&] { Header().HoleSlots[c] = Header().FileSize + 64; }, 1,
       tail},
      {"the head names a record", [&] { Header().HoleSlots[c] = a + 128; }, 1, tail},
  };
  for (const TCase& damage : cases) {
    SCOPED_TRACE(damage.Name);
    damage.Damage();
    EXPECT_EQ(Db().CountFreeSpace().Holes, damage.Holes);
    EXPECT_EQ(Db().CountFreeSpace().Bytes, damage.Bytes);
    Item(a) = keptA;
    Header().HoleSlots[c] = keptHead;
    EXPECT_EQ(Db().CountFreeSpace().Holes, sound.Holes);
  }
}

TEST_F(TReadAccessTest, TheTypeWalkListsWhatWasRegistered) {
  Open(4096);
  ASSERT_EQ(Db().RegisterType("alpha", 0), 0);
  ASSERT_EQ(Db().RegisterType("beta", RECORD_INFO_SEQUENTIAL), 1);
  ASSERT_EQ(Db().RegisterType("gamma", 6), 2);
  const std::string longest(21, 'n');
  ASSERT_EQ(Db().RegisterType(longest.c_str(), 0), 3);
  // Past the first 20 entries: the table grows to 40.
  for (int i = 4; i < 22; ++i)
    ASSERT_EQ(Db().RegisterType(("t" + std::to_string(i)).c_str(), 0), i);
  for (int i = 0; i < 3; ++i) Add(0, 100);
  const unsigned b1 = Add(1, 40);
  const unsigned b2 = Add(1, 40);
  Add(2, 70);
  Info(2).RootFirst = 1111;  // what the tree keeps there; the store never reads it
  Info(2).RootLast = 2222;

  std::vector<TTypeRow> expected = {
      {0, "alpha", 0, 3, TypeListOf(Db(), 0).front()},
      {1, "beta", RECORD_INFO_SEQUENTIAL, 2, b1},  // file order: the first added heads it
      {2, "gamma", 6, 1, TypeListOf(Db(), 2).front()},
      {3, longest, 0, 0, 0},
  };
  for (short i = 4; i < 22; ++i) expected.emplace_back(i, "t" + std::to_string(i), 0, 0, 0);
  EXPECT_EQ(Header().NumTypeSlots, 40);
  EXPECT_EQ(TypeListOf(Db(), 1), (std::vector<unsigned>{b1, b2}));
  EXPECT_EQ(Rows(Db().GetTypes()), expected);
  TDatabase::TTypeInfo gamma;
  ASSERT_TRUE(Db().GetTypeInfo(2, gamma));
  EXPECT_EQ(gamma.RootFirst, 1111u);
  EXPECT_EQ(gamma.RootLast, 2222u);
  Info(2).RootFirst = Info(2).RootLast = 0;

  // An index names a type only inside the table and on a used entry; info stays as it was.
  for (short type : {short(-1), short(-2), short(22), short(39), short(40), short(32767)}) {
    SCOPED_TRACE(type);
    TDatabase::TTypeInfo untouched;
    untouched.Name = "kept";
    EXPECT_FALSE(Db().GetTypeInfo(type, untouched));
    EXPECT_EQ(untouched.Name, "kept");
    EXPECT_EQ(untouched.Type, -1);
  }

  // Names are found by their exact bytes, never registered.
  const std::vector<std::pair<std::string, short>> names = {
      {"alpha", 0},
      {"gamma", 2},
      {longest, 3},
      {"t21", 21},
      {"Alpha", -1},
      {"alph", -1},
      {"alphab", -1},
      {"", -1},
      {"t22", -1},
      {longest + "n", -1},
      {std::string("alpha\0x", 7), -1},
  };
  for (const auto& [name, index] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Db().FindType(name), index);
  }
  EXPECT_EQ(Header().NumTypeSlots, 40);
  EXPECT_EQ(Rows(Db().GetTypes()).size(), 22u);

  // A reader of the file walks the same table, and OPEN_ANY_NAME opens it without its name.
  m_Db.reset();
  TDatabase reader(TFileName(Path().c_str()), nullptr, OPEN_ANY_NAME, 0, test::FaultOptions());
  EXPECT_TRUE(reader.ReadOnly());
  EXPECT_EQ(Rows(reader.GetTypes()), expected);
  EXPECT_EQ(reader.FindType("beta"), 1);
}

TEST_F(TReadAccessTest, AFileWithoutTypesWalksNoType) {
  Open(4096);
  EXPECT_TRUE(Db().GetTypes().empty());
  EXPECT_EQ(Db().FindType("alpha"), -1);
  TDatabase::TTypeInfo info;
  EXPECT_FALSE(Db().GetTypeInfo(0, info));
}

TEST_F(TReadAccessTest, IsItemNamesEveryItemOfTheChainAndNothingElse) {
  Open(4096);
  ASSERT_EQ(Db().RegisterType("alpha", 0), 0);
  const unsigned record = Add(0, 100);
  const unsigned hole = Header().LastItem;
  for (const test::TChainItem& item : ChainOf(Db())) EXPECT_TRUE(Db().IsItem(item.Offset));
  ASSERT_EQ(ChainOf(Db()).size(), 3u);  // the table, the record, the hole
  for (unsigned offset :
       {0u, 3u, HEADER_SIZE - 1, HEADER_SIZE + 1, record + 64, record + 28, hole + 64,
        Header().FileSize - ITEM_HEADER_SIZE, Header().FileSize, 0xFFFFFFFFu}) {
    SCOPED_TRACE(offset);
    EXPECT_FALSE(Db().IsItem(offset));
  }
}

// --- Files of unknown name ----------------------------------------------------------------

class TAnyNameTest : public test::TTempDirTest {
 protected:
  // A sound file of name "Elsewhere" with one type and one record.
  std::string MakeFile(const std::string& file) {
    const std::string path = File(file);
    TDatabase db(TFileName(path.c_str()), "Elsewhere", OPEN_WRITE, 4096);
    const short type = db.RegisterType("kept", 0);
    test::TRecordImage image(type, 64);
    db.AddRecord(image.Get());
    return path;
  }
};

TEST_F(TAnyNameTest, AFileOpensUnderTheNameItHolds) {
  const std::string path = MakeFile("named.db");
  const TFileName file(path.c_str());
  EXPECT_EQ(TDatabase::ReadName(file), "Elsewhere");
  EXPECT_EQ(TDatabase::ReadName(file, test::FaultOptions()), "Elsewhere");
  EXPECT_EQ(MessageOf([&] { TDatabase(file, "other", 0, 0); }), MSG_BAD_FILE);
  // The refusal names the name that would open it.
  try {
    TDatabase(file, "other", 0, 0);
  } catch (const TException& error) {
    EXPECT_NE(std::string(error.what()).find("holds 'Elsewhere', not 'other'"), std::string::npos)
        << error.what();
  }

  for (const char* name : {static_cast<const char*>(nullptr), "", "other", "Elsewhere"}) {
    SCOPED_TRACE(name ? name : "null");
    TDatabase reader(file, name, OPEN_ANY_NAME, 0);
    EXPECT_TRUE(reader.ReadOnly());
    EXPECT_EQ(reader.GetDatabaseName(), "Elsewhere");
    EXPECT_EQ(reader.FindType("kept"), 0);
  }
  {
    // A writer too; the header keeps its name.
    TDatabase writer(file, "other", OPEN_WRITE | OPEN_ANY_NAME, 4096);
    EXPECT_FALSE(writer.ReadOnly());
    EXPECT_FALSE(writer.IsNewlyCreated());
    test::TRecordImage image(0, 64);
    EXPECT_NE(writer.AddRecord(image.Get()), 0u);
    // Read while the writer holds the file: ReadName takes no lock, a reader opens beside it.
    EXPECT_EQ(TDatabase::ReadName(file), "Elsewhere");
    TDatabase reader(file, nullptr, OPEN_ANY_NAME, 0);
    EXPECT_EQ(reader.GetDatabaseName(), "Elsewhere");
    // A copy shares it, name and all.
    TDatabase copy(writer);
    EXPECT_EQ(copy.GetDatabaseName(), "Elsewhere");
  }
  EXPECT_EQ(TDatabase::ReadName(file), "Elsewhere");
  TDatabase named(file, "Elsewhere", 0, 0);
  TDatabase::TTypeInfo kept;
  ASSERT_TRUE(named.GetTypeInfo(0, kept));
  EXPECT_EQ(kept.Count, 2);

  // A missing file is created under the name given; a name too long is refused as always.
  const TFileName fresh(File("fresh.db").c_str());
  {
    TDatabase created(fresh, "Fresh", OPEN_WRITE | OPEN_ANY_NAME, 4096);
    EXPECT_TRUE(created.IsNewlyCreated());
    EXPECT_EQ(created.GetDatabaseName(), "Fresh");
  }
  EXPECT_EQ(TDatabase::ReadName(fresh), "Fresh");
  EXPECT_EQ(MessageOf([&] { TDatabase(fresh, std::string(32, 'n').c_str(), OPEN_ANY_NAME, 0); }),
            MSG_NAME_TOO_LONG);
}

// ReadName and an OPEN_ANY_NAME open refuse what a read-only open refuses, with its ids; the
// name check is all OPEN_ANY_NAME leaves out. A refused writer leaves the file as it was.
TEST_F(TAnyNameTest, ShortForeignAndDamagedFilesAreRefused) {
  const std::string sound = ReadFileBytes(MakeFile("sound.db"));
  auto with = [&](auto change) {
    std::string bytes = sound;
    change(bytes);
    return bytes;
  };
  auto header = [](std::string& bytes) -> TDatabaseHeader& {
    return *reinterpret_cast<TDatabaseHeader*>(&bytes[0]);
  };
  struct TCase {
    const char* Name;
    bool Missing;
    std::string Bytes;
    unsigned ReadNameId;  // 0: ReadName gives "Elsewhere"
    unsigned OpenId;      // of OPEN_ANY_NAME opens, read-only and writable
  };
  const std::vector<TCase> cases = {
      {"no such file", true, "", MSG_MISSING_READ_ONLY, MSG_MISSING_READ_ONLY},
      {"an empty file", false, "", MSG_BAD_FILE, MSG_BAD_FILE},
      {"a name but no whole header", false, sound.substr(0, HEADER_SIZE - 1), MSG_BAD_FILE,
       MSG_BAD_FILE},
      {"zeros", false, std::string(4096, '\0'), MSG_BAD_FILE, MSG_BAD_FILE},
      {"text", false, std::string(1000, 'x'), MSG_BAD_FILE, MSG_BAD_FILE},
      {"another signature", false, with([&](std::string& b) { header(b).Signature[10] = '2'; }),
       MSG_BAD_FILE, MSG_BAD_FILE},
      {"a name without its NUL", false,
       with([&](std::string& b) { std::memset(header(b).DatabaseName, 'n', DATABASE_NAME_SIZE); }),
       MSG_BAD_FILE, MSG_BAD_FILE},
      {"a header that claims more than the file holds", false,
       with([&](std::string& b) { header(b).FileSize += 4096; }), 0, MSG_BAD_FILE},
      {"LastItem inside an item", false, with([&](std::string& b) { header(b).LastItem += 64; }), 0,
       MSG_BAD_FILE},
      {"the type table outside the file", false,
       with([&](std::string& b) { header(b).TypeTable = header(b).FileSize - 8; }), 0,
       MSG_BAD_FILE},
      {"the sound file", false, sound, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = File(std::string("case.db"));
    std::remove(path.c_str());
    if (!c.Missing) WriteFileBytes(path, c.Bytes);
    const TFileName file(path.c_str());
    std::string name;
    EXPECT_EQ(MessageOf([&] { name = TDatabase::ReadName(file); }), c.ReadNameId);
    EXPECT_EQ(MessageOf([&] { TDatabase::ReadName(file, test::FaultOptions()); }), c.ReadNameId);
    if (c.ReadNameId == 0) {
      EXPECT_EQ(name, "Elsewhere");
    }
    EXPECT_EQ(MessageOf([&] { TDatabase(file, nullptr, OPEN_ANY_NAME, 0); }), c.OpenId);
    // With the name it holds, the open refuses the same files: only the name check is left out.
    EXPECT_EQ(MessageOf([&] { TDatabase(file, "Elsewhere", 0, 0); }), c.OpenId);
    if (c.Missing) continue;
    EXPECT_EQ(MessageOf([&] { TDatabase(file, nullptr, OPEN_WRITE | OPEN_ANY_NAME, 4096); }),
              c.OpenId);
    if (c.OpenId != 0) {
      EXPECT_EQ(ReadFileBytes(path), c.Bytes);  // nothing written, not removed
    }
  }
  // A refused read of a missing file creates nothing.
  std::remove(File("case.db").c_str());
  EXPECT_EQ(MessageOf([&] { TDatabase::ReadName(TFileName(File("case.db").c_str())); }),
            MSG_MISSING_READ_ONLY);
  EXPECT_EQ(test::FileLength(File("case.db")), -1);
}

}  // namespace
}  // namespace jxdb
