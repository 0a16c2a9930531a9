// Growth that fails: for real on a full file system and under a file-size limit, through the
// fault seam, and for requests past what 32-bit offsets reach. After MSG_FILE_NOT_GROWN nothing
// has changed and the database works on; after MSG_FILE_NOT_GROWN_NO_VIEW only Close and the
// destructor follow.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "jxdb/common/Exception.h"
#include "jxdb/common/Storage.h"
#include "support/Environment.h"
#include "support/ForwardingStorage.h"
#include "support/StoreFixture.h"

namespace jxdb {
namespace {

using test::IsClean;
using test::ReadFileBytes;
using test::SameBytes;
using test::TRecordImage;
using test::TypeListOf;
using test::ViewBytes;

constexpr unsigned RECORD_SIZE = 10000;

class TGrowthFailureTest : public test::TStoreTest {
 protected:
  void OpenWithType() {
    Open(4096);
    ASSERT_EQ(Db().RegisterType("Grown", 0), 0);
  }
  unsigned AddRecord(unsigned char seed) {
    const unsigned offset = Add(0, RECORD_SIZE, seed);
    m_Records[offset] = seed;
    return offset;
  }

  // Adds records until the file cannot grow; the refused call leaves file and view as they were.
  void GrowUntilRefused() {
    for (unsigned char seed = 1;; ++seed) {
      ASSERT_LT(seed, 250) << "the file never stopped growing";
      const std::string file = ReadFileBytes(Path());
      const std::string view = ViewBytes(Db());
      try {
        AddRecord(seed);
      } catch (const TException& e) {
        EXPECT_EQ(e.GetMessageId(), static_cast<unsigned>(MSG_FILE_NOT_GROWN)) << e.what();
        EXPECT_TRUE(SameBytes(file, ReadFileBytes(Path())));
        EXPECT_TRUE(SameBytes(view, ViewBytes(Db())));
        ASSERT_GT(m_Records.size(), 1u);
        return;
      }
    }
  }

  // Space freed after a refusal can be used again at once.
  void ExpectWorksOn() {
    ASSERT_TRUE(IsClean(Db()));
    const unsigned victim = m_Records.begin()->first;
    Db().EraseRecord(victim);
    m_Records.erase(victim);
    const unsigned fileSize = Header().FileSize;
    EXPECT_EQ(AddRecord(200), victim);
    EXPECT_EQ(Header().FileSize, fileSize);
    ASSERT_TRUE(IsClean(Db()));
  }

  // Opened again, the file is sound and holds every record with its bytes.
  void ExpectIntactAfterReopening() {
    Open(4096);
    ASSERT_TRUE(IsClean(Db()));
    EXPECT_EQ(TypeListOf(Db(), 0).size(), m_Records.size());
    for (const auto& record : m_Records) {
      ASSERT_EQ(Item(record.first).Type, 0);
      EXPECT_EQ(test::ItemBytes(Db(), record.first, ITEM_HEADER_SIZE, RECORD_SIZE),
                TRecordImage(0, RECORD_SIZE, record.second).Range(ITEM_HEADER_SIZE));
    }
  }

  std::map<unsigned, unsigned char> m_Records;  // offset -> seed of its image
};

TEST_F(TGrowthFailureTest, FullFileSystemRefusesGrowthAndChangesNothing) {
  test::TTmpfsMount mount(m_Dir.File("small"), 256 * 1024);
  if (!mount.IsMounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  SetPath(mount.Path() + "/store.db");
  OpenWithType();
  GrowUntilRefused();
  ExpectWorksOn();
  ExpectIntactAfterReopening();
  m_Db.reset();  // before the file system goes
}

TEST_F(TGrowthFailureTest, FileSizeLimitRefusesGrowthAndChangesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file-size limit";
#endif
  {
    test::TFileSizeLimit limit(64 * 1024);
    ASSERT_TRUE(limit.IsActive());
    OpenWithType();
    GrowUntilRefused();
    ExpectWorksOn();
  }
  ExpectIntactAfterReopening();
}

// Growth fails and the view cannot be made again: the database stays open without a view, and
// Close and the destructor cope with that. The file is as before the call.
TEST_F(TGrowthFailureTest, NoViewLeftAfterGrowthAndMappingFail) {
  for (const bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "Close, then the destructor" : "the destructor alone");
    Discard();
    m_Records.clear();
    OpenWithType();
    AddRecord(1);
    const std::string file = ReadFileBytes(Path());
    fault::Arm(fault::EPoint::GROWTH, 1);
    fault::Arm(fault::EPoint::MAPPING, 1);
    try {
      AddRecord(2);
      FAIL() << "the growth did not fail";
    } catch (const TException& e) {
      EXPECT_EQ(e.GetMessageId(), static_cast<unsigned>(MSG_FILE_NOT_GROWN_NO_VIEW)) << e.what();
    }
    EXPECT_TRUE(fault::Fired(fault::EPoint::MAPPING));
    EXPECT_TRUE(Db().IsOpen());
    EXPECT_EQ(Db().GetViewStart(), nullptr);
    EXPECT_FALSE(TDatabaseInternals::HasMapping(Db()));
    fault::Reset();
    if (closeFirst) {
      Db().Close();
      EXPECT_FALSE(Db().IsOpen());
    }
    m_Db.reset();
    EXPECT_TRUE(
        SameBytes(file, ReadFileBytes(Path())));  // without a view, not even ClosedMark was written
    ExpectIntactAfterReopening();
  }
}

struct TGrowingCall {
  const char* name;
  // Runs the call on a file whose only free space is a hole of 128 bytes behind the record of
  // type 0 that offset names; the record lies right behind the type table, which is full.
  std::function<void(TDatabase& db, unsigned& offset)> run;
};

class TInjectedGrowthTest : public TGrowthFailureTest,
                            public ::testing::WithParamInterface<TGrowingCall> {};

TEST_P(TInjectedGrowthTest, RefusedGrowthChangesNothingAndTheNextCallGrows) {
  OpenWithType();
  for (int i = 1; i < 20; ++i) Db().RegisterType(("T" + std::to_string(i)).c_str(), 0);
  unsigned offset = Add(0, 100);
  ASSERT_EQ(offset, HEADER_SIZE + 1152);
  const unsigned hole = Add(1, 128);
  Add(1, 64);
  FillTail(1);
  Db().EraseRecord(hole);
  const unsigned record = offset;
  const std::string file = ReadFileBytes(Path());
  const std::string view = ViewBytes(Db());
  const char* start = Db().GetViewStart();

  fault::Arm(fault::EPoint::GROWTH, 1);
  fault::Arm(fault::EPoint::MAPPING, 0);  // counts the mappings from here on
  try {
    GetParam().run(Db(), offset);
    FAIL() << "the growth did not fail";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), static_cast<unsigned>(MSG_FILE_NOT_GROWN)) << e.what();
  }
  // The storage kept its view, and the database went on with it: nothing was mapped again.
  EXPECT_EQ(fault::Calls(fault::EPoint::MAPPING), 0u);
  EXPECT_EQ(Db().GetViewStart(), start);
  EXPECT_EQ(offset, record);
  EXPECT_TRUE(SameBytes(file, ReadFileBytes(Path())));
  EXPECT_TRUE(SameBytes(view, ViewBytes(Db())));
  ASSERT_TRUE(IsClean(Db()));

  GetParam().run(Db(), offset);
  EXPECT_GT(Header().FileSize, 4096u);
  ASSERT_TRUE(IsClean(Db()));
}

INSTANTIATE_TEST_SUITE_P(
    GrowthFailure, TInjectedGrowthTest,
    ::testing::Values(
        TGrowingCall{"AddRecord",
                     [](TDatabase& db, unsigned&) { db.AddRecord(TRecordImage(0, 300).Get()); }},
        // Record and hole together are too small: the hole must not be absorbed first.
        TGrowingCall{"UpdateRecordMoving",
                     [](TDatabase& db, unsigned& offset) {
                       db.UpdateRecord(&offset, TRecordImage(0, 300, 5).Get());
                     }},
        TGrowingCall{"RegisterTypeMovingTheTable",
                     [](TDatabase& db, unsigned&) { EXPECT_EQ(db.RegisterType("T20", 0), 20); }}),
    [](const ::testing::TestParamInfo<TGrowingCall>& info) { return info.param.name; });

// Requests whose rounding to 64, rounding to 4096 or addition to FileSize would pass 32 bits.
TEST_F(TGrowthFailureTest, RequestsPastThe32BitRangeAreRefusedBeforeAnythingChanges) {
  OpenWithType();
  for (const unsigned size : {0xFFFFFFFFu, 0xFFFFFFC1u, 0xFFFFFFC0u, 0xFFFFF000u}) {
    SCOPED_TRACE(size);
    const std::string file = ReadFileBytes(Path());
    const std::string view = ViewBytes(Db());
    try {
      TDatabaseInternals::GetHole(Db(), size);
      FAIL() << "the request was granted";
    } catch (const TException& e) {
      EXPECT_EQ(e.GetMessageId(), static_cast<unsigned>(MSG_FILE_NOT_GROWN)) << e.what();
    }
    EXPECT_TRUE(SameBytes(file, ReadFileBytes(Path())));
    EXPECT_TRUE(SameBytes(view, ViewBytes(Db())));
  }
  AddRecord(1);
  ASSERT_TRUE(IsClean(Db()));
}

// A storage that must give its view up to change the file's length, as the Win32 backend must:
// a refused growth maps the old length again at another start (the old view is kept mapped
// until the new one exists, so the start must differ).
class TRemappingStorage final : public test::TForwardingStorage {
 public:
  explicit TRemappingStorage(bool* refuse) : m_Refuse(refuse) {}
  bool Open(const TFileName& name, bool write, bool create, std::string& reason) override {
    m_Name = name;
    m_Write = write;
    return m_Inner->Open(name, write, create, reason);
  }
  void Grow(uint64_t newSize) override {
    if (*m_Refuse) {
      std::unique_ptr<TStorage> again = CreateSystemStorage();
      std::string reason;
      if (!again->Open(m_Name, m_Write, false, reason)) ThrowMessage(MSG_FILE_ERROR, reason);
      again->Map(0);
      m_Inner = std::move(again);  // closes the old view
      ThrowMessage(MSG_FILE_ERROR, "refused growth");
    }
    m_Inner->Grow(newSize);
  }

 private:
  bool* m_Refuse;
  TFileName m_Name;
  bool m_Write = false;
};

class TRemappingFactory final : public TStorageFactory {
 public:
  std::unique_ptr<TStorage> CreateStorage() const override {
    return std::make_unique<TRemappingStorage>(&Refuse);
  }
  mutable bool Refuse = false;
};

// A refused growth that moved the old view: the database and its copy follow it and work on
// (MSG_FILE_NOT_GROWN, not the no-view state), with the view's bytes as before.
TEST_F(TGrowthFailureTest, ARefusedGrowthThatMovedTheViewIsFollowedBySharers) {
  TRemappingFactory factory;
  TDatabase::TOpenOptions options;
  options.Storage = &factory;
  auto db =
      std::make_unique<TDatabase>(TFileName(Path().c_str()), "store", OPEN_WRITE, 4096, options);
  ASSERT_EQ(db->RegisterType("Grown", 0), 0);
  const unsigned first = db->AddRecord(TRecordImage(0, 1000, 3).Get());
  TDatabase copy(*db);
  const std::string view = ViewBytes(*db);
  const char* start = db->GetViewStart();

  factory.Refuse = true;
  try {
    db->AddRecord(TRecordImage(0, RECORD_SIZE, 4).Get());
    FAIL() << "the growth did not fail";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), static_cast<unsigned>(MSG_FILE_NOT_GROWN)) << e.what();
  }
  ASSERT_NE(db->GetViewStart(), nullptr);
  EXPECT_NE(db->GetViewStart(), start);
  EXPECT_EQ(copy.GetViewStart(), db->GetViewStart());
  EXPECT_TRUE(SameBytes(view, ViewBytes(*db)));
  EXPECT_TRUE(IsClean(copy));

  factory.Refuse = false;
  const unsigned second = copy.AddRecord(TRecordImage(0, RECORD_SIZE, 5).Get());
  EXPECT_EQ(db->GetViewStart(), copy.GetViewStart());
  EXPECT_EQ(TypeListOf(*db, 0), (std::vector<unsigned>{second, first}));
  EXPECT_TRUE(IsClean(*db));
}

}  // namespace
}  // namespace jxdb
