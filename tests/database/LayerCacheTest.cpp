// The list of observers of the shared state, and the layer-cache slot's form of one observer in
// it: shared by copies, owned and destroyed with the state, and told of every change of a
// record's bytes made through any sharer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "jxdb/database/LayerCache.h"
#include "support/Errors.h"
#include "support/ForwardingStorage.h"
#include "support/StoreFixture.h"

namespace jxdb {
namespace {

using test::IsClean;
using test::MessageOf;
using test::TRecordImage;

using TEvent = std::tuple<TLayerCache::EChange, unsigned, unsigned>;

class TRecordingCache : public TLayerCache {
 public:
  TRecordingCache(std::vector<TEvent>* events, bool* destroyed)
      : m_Events(events), m_Destroyed(destroyed) {}
  ~TRecordingCache() override { *m_Destroyed = true; }
  void OnChange(EChange change, unsigned int offset, unsigned int other) override {
    m_Events->emplace_back(change, offset, other);
  }

 private:
  std::vector<TEvent>* m_Events;
  bool* m_Destroyed;
};

class TLayerCacheTest : public test::TStoreTest {
 protected:
  // The events since the last call.
  std::vector<TEvent> Take() {
    std::vector<TEvent> events;
    events.swap(m_Events);
    return events;
  }
  std::vector<TEvent> m_Events;
  bool m_Destroyed = false;
};

// The slot belongs to the shared state: every copy sees the one cache, closing one sharer keeps
// it, the last sharer's close destroys it, and setting the slot again destroys the old cache.
TEST_F(TLayerCacheTest, TheSlotIsSharedByCopiesAndDestroyedWithTheSharedState) {
  Open(8192);
  EXPECT_EQ(Db().GetLayerCache(), nullptr);
  auto copy = std::make_unique<TDatabase>(Db());
  copy->SetLayerCache(std::make_unique<TRecordingCache>(&m_Events, &m_Destroyed));
  TLayerCache* cache = copy->GetLayerCache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(Db().GetLayerCache(), cache);
  TDatabase assigned(Path().c_str(), "store", 0, 0);  // a database of its own: no cache
  EXPECT_EQ(assigned.GetLayerCache(), nullptr);
  assigned = *copy;
  EXPECT_EQ(assigned.GetLayerCache(), cache);

  copy.reset();
  assigned.Close();
  EXPECT_EQ(assigned.GetLayerCache(), nullptr);
  EXPECT_FALSE(m_Destroyed);
  EXPECT_EQ(Db().GetLayerCache(), cache);

  bool secondDestroyed = false;
  Db().SetLayerCache(std::make_unique<TRecordingCache>(&m_Events, &secondDestroyed));
  EXPECT_TRUE(m_Destroyed);
  EXPECT_FALSE(secondDestroyed);
  Db().Close();
  EXPECT_TRUE(secondDestroyed);
  Db().Open();
  EXPECT_EQ(Db().GetLayerCache(), nullptr);  // a new shared state starts with an empty slot
}

// Each way the store changes a record's bytes, made through a copy, reaches the cache that the
// other sharer installed, with the offsets it concerns.
TEST_F(TLayerCacheTest, EveryChangeThroughAnySharerReachesTheCache) {
  Open(8192);
  ASSERT_EQ(Db().RegisterType("Record", 0), 0);
  Db().SetLayerCache(std::make_unique<TRecordingCache>(&m_Events, &m_Destroyed));
  TDatabase copy(Db());
  using C = TLayerCache;

  const unsigned a = copy.AddRecord(TRecordImage(0, 100, 1).Get());
  const unsigned b = copy.AddRecord(TRecordImage(0, 100, 2).Get());
  EXPECT_EQ(Take(), (std::vector<TEvent>{{C::RECORD_ADDED, a, 0}, {C::RECORD_ADDED, b, 0}}));

  unsigned offset = a;
  copy.UpdateRecord(&offset, TRecordImage(0, 90, 3).Get());
  EXPECT_EQ(offset, a);
  EXPECT_EQ(Take(), (std::vector<TEvent>{{C::RECORD_UPDATED, a, 0}}));

  copy.UpdateRecord(&offset, TRecordImage(0, 500, 4).Get());  // b follows: it must move
  ASSERT_NE(offset, a);
  EXPECT_EQ(Take(), (std::vector<TEvent>{{C::RECORD_MOVED, a, offset}}));

  const unsigned moved = offset;
  copy.Relocate(&offset, 0);
  EXPECT_EQ(Take(), (std::vector<TEvent>{{C::RECORD_MOVED, moved, offset}}));

  copy.Write(b, 40, 'x');
  copy.Write(b, 41, static_cast<short>(7));
  copy.Write(b, 44, 9);
  EXPECT_EQ(Take(), (std::vector<TEvent>{{C::BYTES_WRITTEN, b + 40, 1},
                                         {C::BYTES_WRITTEN, b + 41, 2},
                                         {C::BYTES_WRITTEN, b + 44, 4}}));

  copy.EraseRecord(b);
  EXPECT_EQ(Take(), (std::vector<TEvent>{{C::RECORD_ERASED, b, 0}}));

  const unsigned c = copy.AddRecord(TRecordImage(0, 100, 5).Get());
  Take();
  copy.DeleteAllRecords(0);
  const std::vector<TEvent> erased = Take();
  EXPECT_EQ(erased.size(), 2u);
  for (const TEvent& e : erased) EXPECT_EQ(std::get<0>(e), C::RECORD_ERASED);
  EXPECT_TRUE(
      erased == (std::vector<TEvent>{{C::RECORD_ERASED, c, 0}, {C::RECORD_ERASED, offset, 0}}) ||
      erased == (std::vector<TEvent>{{C::RECORD_ERASED, offset, 0}, {C::RECORD_ERASED, c, 0}}));
  EXPECT_TRUE(IsClean(Db()));
}

// An observer that writes its name and each change it hears into one log shared with others,
// and a ~ and its name when it is destroyed.
class TNamedObserver : public TStoreObserver {
 public:
  TNamedObserver(char name, std::string* log) : m_Name(name), m_Log(log) {}
  ~TNamedObserver() override { *m_Log += {'~', m_Name}; }
  void OnChange(EChange change, unsigned int, unsigned int) override {
    *m_Log += {m_Name, static_cast<char>('0' + change)};
  }

 private:
  char m_Name;
  std::string* m_Log;
};

// Observers added through any sharer, the slot's one among them, hear each change in the order
// added; removing one hands it back and keeps the others' order; the last sharer's close
// destroys them, the last added first; a new shared state starts with none.
TEST_F(TLayerCacheTest, ObserversHearEachChangeInTheOrderAddedAndGoWithTheLastSharer) {
  static char key;
  Open(8192);
  ASSERT_EQ(Db().RegisterType("Record", 0), 0);
  auto copy = std::make_unique<TDatabase>(Db());
  std::string log;
  auto observer = [&log](char name) { return std::make_unique<TNamedObserver>(name, &log); };
  TStoreObserver* a = Db().AddObserver(observer('a'));
  copy->SetLayerCache(observer('b'));
  TStoreObserver* c = copy->AddObserver(observer('c'), &key);
  EXPECT_EQ(Db().FindObserver(&key), c);
  EXPECT_EQ(MessageOf([&] { Db().AddObserver(observer('d'), &key); }), MSG_BAD_ARGUMENT);
  EXPECT_EQ(log, "~d");
  log.clear();

  copy->AddRecord(TRecordImage(0, 100, 1).Get());
  EXPECT_EQ(log, "a0b0c0");
  log.clear();
  std::unique_ptr<TStoreObserver> taken = copy->RemoveObserver(a);
  EXPECT_EQ(taken.get(), a);
  EXPECT_EQ(copy->RemoveObserver(a), nullptr);
  copy->SetLayerCache(observer('e'));  // in b's place
  EXPECT_EQ(log, "~b");
  log.clear();
  Db().AddRecord(TRecordImage(0, 100, 2).Get());
  EXPECT_EQ(log, "e0c0");
  log.clear();

  copy.reset();
  Db().Close();
  EXPECT_EQ(log, "~c~e");
  EXPECT_EQ(MessageOf([&] { Db().AddObserver(observer('f')); }), MSG_NOT_OPEN);
  Db().Open();
  EXPECT_EQ(Db().FindObserver(&key), nullptr);
  taken.reset();
  EXPECT_EQ(log, "~c~e~f~a");
}

// A storage whose every growth maps the file anew at another start, so that each growth moves
// the view.
class TMovingStorage final : public test::TForwardingStorage {
 public:
  bool Open(const TFileName& name, bool write, bool create, std::string& reason) override {
    m_Name = name;
    m_Write = write;
    return m_Inner->Open(name, write, create, reason);
  }
  void Grow(uint64_t newSize) override {
    // The new view is made (the file grown to newSize first) while the old one is still mapped,
    // so it cannot take the old start.
    std::unique_ptr<TStorage> again = CreateSystemStorage();
    std::string reason;
    if (!again->Open(m_Name, m_Write, false, reason)) ThrowMessage(MSG_FILE_ERROR, reason);
    again->Map(newSize);
    m_Inner = std::move(again);
  }

 private:
  TFileName m_Name;
  bool m_Write = false;
};

// A growth that moved the view is told after the new view is in place; the record that asked
// for the room is told of after it.
TEST_F(TLayerCacheTest, AGrowthThatMovesTheViewIsTold) {
  const test::TStorageFactoryOf<TMovingStorage> moving;
  TDatabase::TOpenOptions options;
  options.Storage = &moving;
  TDatabase db(Path().c_str(), "store", OPEN_WRITE, 4096, options);
  ASSERT_EQ(db.RegisterType("Record", 0), 0);
  db.SetLayerCache(std::make_unique<TRecordingCache>(&m_Events, &m_Destroyed));
  const char* start = db.GetViewStart();

  const unsigned big = db.AddRecord(TRecordImage(0, 6000, 1).Get());
  EXPECT_NE(db.GetViewStart(), start);
  EXPECT_EQ(Take(), (std::vector<TEvent>{{TLayerCache::VIEW_MOVED, 0, 0},
                                         {TLayerCache::RECORD_ADDED, big, 0}}));
  EXPECT_TRUE(IsClean(db));
}

}  // namespace
}  // namespace jxdb
