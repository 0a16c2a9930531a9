#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "jxdb/common/FaultInjection.h"
#include "jxdb/common/Heap.h"
#include "jxdb/database/Database.h"
#include "support/DatabaseInternals.h"
#include "support/Environment.h"
#include "support/Errors.h"
#include "support/FaultStorage.h"
#include "support/ForwardingStorage.h"
#include "support/TempDir.h"

namespace jxdb {
namespace {

using test::CountMappingsOf;
using test::CountOpenFiles;
using test::FileLength;
using test::ReadFileBytes;
using test::WriteFileBytes;

using test::MessageOf;

void PutLe32(std::string& bytes, size_t at, unsigned value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

unsigned GetLe32(const std::string& bytes, size_t at) {
  unsigned value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

constexpr size_t CLOSED_MARK = 56;
constexpr size_t FILE_SIZE = 48;

class LifecycleTest : public test::TTempDirTest {
 protected:
  void TearDown() override { fault::Reset(); }
  // A closed database file of 4096 bytes holding the database "Db".
  std::string MakeDatabase(const std::string& name) {
    const std::string path = File(name);
    TDatabase(path.c_str(), "Db", OPEN_WRITE, 4096);
    return path;
  }
};

TEST_F(LifecycleTest, OpenAndCloseAreIdempotentAndCloseThenOpenReopens) {
  const std::string path = File("db.jxdb");
  const int openBefore = CountOpenFiles();
  TDatabase db(path.c_str(), "Db", OPEN_WRITE, 4096);
  EXPECT_TRUE(db.IsOpen());
  EXPECT_TRUE(db.IsNewlyCreated());
  EXPECT_EQ(CountOpenFiles(), openBefore + 1);
  EXPECT_EQ(CountMappingsOf(path), 1);
  db.Write(0, 156, 1234);

  const char* view = db.GetViewStart();
  db.Open();  // already open: nothing happens
  EXPECT_EQ(db.GetViewStart(), view);
  EXPECT_EQ(CountOpenFiles(), openBefore + 1);
  EXPECT_TRUE(db.IsNewlyCreated());

  db.Close();
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(db.GetViewStart(), nullptr);
  EXPECT_EQ(CountOpenFiles(), openBefore);
  EXPECT_EQ(CountMappingsOf(path), 0);
  EXPECT_TRUE(db.IsNewlyCreated());  // kept until the next Open
  db.Close();                        // already closed: nothing happens
  EXPECT_EQ(CountOpenFiles(), openBefore);

  db.Open();
  EXPECT_TRUE(db.IsOpen());
  EXPECT_FALSE(db.IsNewlyCreated());
  EXPECT_FALSE(db.ReadOnly());
  EXPECT_EQ(db.ReadInt32(0, 156), 1234);
  EXPECT_EQ(FileLength(path), 4096);

  db.Close();  // one writer at a time
  TDatabase second(path.c_str(), "Db", OPEN_WRITE, 4096);
  EXPECT_FALSE(second.IsNewlyCreated());
}

TEST_F(LifecycleTest, ClosedMarkIsSetByAWritableCloseOnly) {
  const std::string path = MakeDatabase("db.jxdb");
  std::string bytes = ReadFileBytes(path);
  ASSERT_EQ(GetLe32(bytes, CLOSED_MARK), 1u);
  PutLe32(bytes, CLOSED_MARK, 0);
  WriteFileBytes(path, bytes);

  TDatabase(path.c_str(), "Db", 0, 4096);  // read-only
  EXPECT_EQ(ReadFileBytes(path), bytes);

  TDatabase(path.c_str(), "Db", OPEN_WRITE, 4096);
  bytes = ReadFileBytes(path);
  EXPECT_EQ(GetLe32(bytes, CLOSED_MARK), 1u);
  TDatabase(path.c_str(), "Db", OPEN_WRITE, 4096);  // 1 already: stays 1, nothing else changes
  EXPECT_EQ(ReadFileBytes(path), bytes);
}

// --- Files that are not this database --------------------------------------------------------

struct TBadFileCase {
  const char* Label;
  std::function<void(std::string&)> Damage;  // applied to the bytes of a good file
  const char* OpenName;
};

class BadFileTest : public LifecycleTest, public ::testing::WithParamInterface<TBadFileCase> {};

// Whatever the mode, the open fails with MSG_BAD_FILE, holds nothing open and leaves the file
// exactly as it was.
TEST_P(BadFileTest, RaisesBadFileAndLeavesNothingOpenNorChanged) {
  const std::string path = MakeDatabase("db.jxdb");
  std::string bytes = ReadFileBytes(path);
  GetParam().Damage(bytes);
  WriteFileBytes(path, bytes);
  const int openBefore = CountOpenFiles();
  for (int mode : {int{OPEN_WRITE}, 0, OPEN_WRITE | OPEN_READ_ONLY_FALLBACK}) {
    EXPECT_EQ(MessageOf([&] { TDatabase db(path.c_str(), GetParam().OpenName, mode, 4096); }),
              MSG_BAD_FILE)
        << "mode " << mode;
    EXPECT_EQ(CountOpenFiles(), openBefore);
    EXPECT_EQ(CountMappingsOf(path), 0);
    EXPECT_EQ(ReadFileBytes(path), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFileTest,
    ::testing::Values(
        TBadFileCase{"Short283", [](std::string& b) { b.resize(283); }, "Db"},
        TBadFileCase{"Empty", [](std::string& b) { b.clear(); }, "Db"},
        TBadFileCase{"ForeignSignature", [](std::string& b) { b[10] = '2'; }, "Db"},
        TBadFileCase{"SignatureInOtherCase", [](std::string& b) { b[0] = 'j'; }, "Db"},
        TBadFileCase{"SignatureWithoutNul", [](std::string& b) { b[11] = 'x'; }, "Db"},
        TBadFileCase{"NameInOtherCase", [](std::string&) {}, "DB"},
        TBadFileCase{"NamePrefix", [](std::string&) {}, "D"},
        TBadFileCase{"NameLonger", [](std::string&) {}, "Dbx"},
        TBadFileCase{"EmptyName", [](std::string&) {}, ""},
        TBadFileCase{"FileSizeBeyondTheFile", [](std::string& b) { PutLe32(b, FILE_SIZE, 8192); },
                     "Db"},
        TBadFileCase{"FileSizeInsideTheHeader", [](std::string& b) { PutLe32(b, FILE_SIZE, 100); },
                     "Db"}),
    [](const auto& info) { return std::string(info.param.Label); });

TEST_F(LifecycleTest, BytesBehindTheTerminatingNulsAreNotCompared) {
  const std::string path = MakeDatabase("db.jxdb");
  std::string bytes = ReadFileBytes(path);
  std::memcpy(&bytes[12], "junk", 4);                  // Signature after its NUL
  std::memcpy(&bytes[19], "more junk behind Db", 19);  // DatabaseName after its NUL
  WriteFileBytes(path, bytes);
  TDatabase db(path.c_str(), "Db", OPEN_WRITE, 4096);
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(std::string(db.GetViewStart(), 48), bytes.substr(0, 48));  // Open rewrote nothing
}

TEST_F(LifecycleTest, AFailedOpenCanBeRetried) {
  const std::string path = MakeDatabase("db.jxdb");
  const std::string good = ReadFileBytes(path);
  const int openBefore = CountOpenFiles();
  TDatabase db(path.c_str(), "Db", OPEN_WRITE, 4096);
  db.Close();

  std::string bad = good;
  bad[0] = 'X';
  WriteFileBytes(path, bad);
  EXPECT_EQ(MessageOf([&] { db.Open(); }), MSG_BAD_FILE);
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(db.GetViewStart(), nullptr);
  EXPECT_EQ(CountOpenFiles(), openBefore);
  db.Close();  // a closed database: nothing to do
  EXPECT_EQ(ReadFileBytes(path), bad);

  WriteFileBytes(path, good);
  db.Open();
  EXPECT_TRUE(db.IsOpen());
  EXPECT_FALSE(db.IsNewlyCreated());
  EXPECT_EQ(db.ReadChar(0, 0), 'J');
}

// The seam makes the mapping of a new file fail after the file was created: the failed open
// removes the file it made, and a file that existed stays as it was.
TEST_F(LifecycleTest, AFailedMappingRemovesTheFileItCreated) {
  const std::string path = File("db.jxdb");
  const int openBefore = CountOpenFiles();
  fault::Arm(fault::EPoint::MAPPING, 1);
  EXPECT_EQ(
      MessageOf([&] { TDatabase db(path.c_str(), "Db", OPEN_WRITE, 4096, test::FaultOptions()); }),
      MSG_FILE_ERROR);
  EXPECT_TRUE(fault::Fired(fault::EPoint::MAPPING));
  EXPECT_EQ(FileLength(path), -1);
  EXPECT_EQ(CountOpenFiles(), openBefore);

  MakeDatabase("db.jxdb");
  const std::string bytes = ReadFileBytes(path);
  fault::Arm(fault::EPoint::MAPPING, 1);
  EXPECT_EQ(
      MessageOf([&] { TDatabase db(path.c_str(), "Db", OPEN_WRITE, 4096, test::FaultOptions()); }),
      MSG_FILE_ERROR);
  fault::Reset();
  EXPECT_EQ(ReadFileBytes(path), bytes);
  EXPECT_EQ(CountOpenFiles(), openBefore);
}

// A storage whose writer lock another holder has: a writable open is refused with
// MSG_WRITER_ELSEWHERE and changes nothing (a file that another writer holds is never removed,
// even when this open created it: that writer may be writing it), and with the fall-back an
// existing database opens read-only.
class TLockedStorage final : public test::TForwardingStorage {
 public:
  bool TryLockWriter() override { return false; }
};

TEST_F(LifecycleTest, ARefusedWriterLockRefusesWritingOrFallsBackToReadOnly) {
  const test::TStorageFactoryOf<TLockedStorage> locked;
  TDatabase::TOpenOptions options;
  options.Storage = &locked;
  const std::string path = MakeDatabase("db.jxdb");
  const std::string bytes = ReadFileBytes(path);
  const int openBefore = CountOpenFiles();

  EXPECT_EQ(MessageOf([&] { TDatabase db(path.c_str(), "Db", OPEN_WRITE, 4096, options); }),
            MSG_WRITER_ELSEWHERE);
  EXPECT_EQ(ReadFileBytes(path), bytes);
  {
    TDatabase db(path.c_str(), "Db", OPEN_WRITE | OPEN_READ_ONLY_FALLBACK, 4096, options);
    EXPECT_TRUE(db.IsOpen());
    EXPECT_TRUE(db.ReadOnly());
    EXPECT_EQ(db.ReadChar(0, 0), 'J');
  }
  EXPECT_EQ(ReadFileBytes(path), bytes);  // read-only: not even ClosedMark was written

  const std::string fresh = File("fresh.jxdb");
  EXPECT_EQ(MessageOf([&] {
              TDatabase db(fresh.c_str(), "Db", OPEN_WRITE | OPEN_READ_ONLY_FALLBACK, 4096,
                           options);
            }),
            MSG_WRITER_ELSEWHERE);
  EXPECT_EQ(FileLength(fresh), 0);
  EXPECT_EQ(CountOpenFiles(), openBefore);
}

// --- Arguments the store refuses or accepts -------------------------------------------------

struct TRefusedCase {
  const char* Label;
  std::string Name;
  int Mode;
  unsigned GrowSize;
  bool FileExists;
  unsigned Expected;
};

class RefusedOpenTest : public LifecycleTest, public ::testing::WithParamInterface<TRefusedCase> {};

// Refused before any file is created or changed.
TEST_P(RefusedOpenTest, RaisesItsErrorAndCreatesNothing) {
  const TRefusedCase& c = GetParam();
  const std::string path = c.FileExists ? MakeDatabase("db.jxdb") : File("db.jxdb");
  const std::string before = c.FileExists ? ReadFileBytes(path) : std::string();
  const int openBefore = CountOpenFiles();
  EXPECT_EQ(MessageOf([&] { TDatabase db(path.c_str(), c.Name.c_str(), c.Mode, c.GrowSize); }),
            c.Expected);
  EXPECT_EQ(CountOpenFiles(), openBefore);
  if (c.FileExists) {
    EXPECT_EQ(ReadFileBytes(path), before);
  } else {
    EXPECT_EQ(FileLength(path), -1) << "a file was created";
  }
}

const std::string NAME_OF_32(32, 'n');

INSTANTIATE_TEST_SUITE_P(
    Arguments, RefusedOpenTest,
    ::testing::Values(
        TRefusedCase{"NameOf32Bytes", NAME_OF_32, OPEN_WRITE, 4096, false, MSG_NAME_TOO_LONG},
        TRefusedCase{"NameOf32BytesOnAFile", NAME_OF_32, OPEN_WRITE, 4096, true, MSG_NAME_TOO_LONG},
        TRefusedCase{"NameOf32BytesReadOnly", NAME_OF_32, 0, 4096, true, MSG_NAME_TOO_LONG},
        TRefusedCase{"GrowthStep0", "Db", OPEN_WRITE, 0, false, MSG_NO_INITIAL_SIZE},
        TRefusedCase{"GrowthStep0Mode5", "Db", OPEN_WRITE | OPEN_READ_ONLY_FALLBACK, 0, false,
                     MSG_NO_INITIAL_SIZE},
        TRefusedCase{"ReadOnlyMissing", "Db", 0, 4096, false, MSG_MISSING_READ_ONLY},
        TRefusedCase{"FallbackBitAloneMissing", "Db", OPEN_READ_ONLY_FALLBACK, 4096, false,
                     MSG_MISSING_READ_ONLY},
        TRefusedCase{"ReadOnlyMissingStep0", "Db", 0, 0, false, MSG_MISSING_READ_ONLY}),
    [](const auto& info) { return std::string(info.param.Label); });

TEST_F(LifecycleTest, EdgeArgumentsThatAreAccepted) {
  // The longest name that fits, and the empty name, are stored and found again.
  for (const std::string& name : {std::string(31, 'n'), std::string()}) {
    const std::string path = File("name" + std::to_string(name.size()) + ".jxdb");
    TDatabase(path.c_str(), name.c_str(), OPEN_WRITE, 4096);
    TDatabase db(path.c_str(), name.c_str(), OPEN_WRITE, 4096);
    EXPECT_FALSE(db.IsNewlyCreated());
    EXPECT_EQ(std::string(db.GetViewStart() + 16), name);
  }
  // Mode 5 creates a missing file for writing; bits other than 1 and 4 change nothing.
  {
    TDatabase fallback(File("mode5.jxdb").c_str(), "Db", OPEN_WRITE | OPEN_READ_ONLY_FALLBACK,
                       4096);
    EXPECT_TRUE(fallback.IsNewlyCreated());
    EXPECT_FALSE(fallback.ReadOnly());
  }
  TDatabase strayBits(File("stray.jxdb").c_str(), "Db", OPEN_WRITE | 2 | 8 | 0x100, 4096);
  EXPECT_FALSE(strayBits.ReadOnly());
  // An existing file opened with growth step 0 works (once its writer has closed it); the step
  // only matters for growth.
  TDatabase(File("mode5.jxdb").c_str(), "Db", OPEN_WRITE, 0);
}

// --- Files that cannot be opened for writing --------------------------------------------------

// Makes a file unwritable and writable again. Root writes through any permission bits, so as
// root the file lives on a small tmpfs that is remounted read-only; others use chmod. Windows
// keeps writers out with a handle that shares the file for reading only.
class TWriteProtection {
 public:
  explicit TWriteProtection(const test::TTempDir& dir) : m_Tmpfs(dir.File("tmpfs"), 1 << 20) {
    m_Dir = m_Tmpfs.IsMounted() ? m_Tmpfs.Path() : dir.Path();
  }
  std::string File(const std::string& name) const { return m_Dir + "/" + name; }
  // True when the file can no longer be opened for writing.
  bool Protect(const std::string& path) {
#ifdef _WIN32
    if (!m_Lock.Lock(path)) return false;
#else
    if (m_Tmpfs.IsMounted() ? !m_Tmpfs.SetReadOnly(true) : chmod(path.c_str(), 0444) != 0)
      return false;
#endif
    return !test::CanOpenForWriting(path);
  }
  bool Unprotect(const std::string& path) {
#ifdef _WIN32
    m_Lock.Unlock();
#else
    if (m_Tmpfs.IsMounted() ? !m_Tmpfs.SetReadOnly(false) : chmod(path.c_str(), 0644) != 0)
      return false;
#endif
    return test::CanOpenForWriting(path);
  }

 private:
  test::TTmpfsMount m_Tmpfs;
  test::TWriteLock m_Lock;
  std::string m_Dir;
};

TEST_F(LifecycleTest, Mode5FallsBackToReadOnlyAndWritesAgainOnceItCan) {
  TWriteProtection protection(m_Dir);
  const std::string path = protection.File("db.jxdb");
  TDatabase(path.c_str(), "Db", OPEN_WRITE, 4096).Write(0, 156, 77);
  std::string bytes = ReadFileBytes(path);
  PutLe32(bytes, CLOSED_MARK, 0);
  WriteFileBytes(path, bytes);
  if (!protection.Protect(path))
    GTEST_SKIP() << "cannot make a file unwritable here (neither a read-only tmpfs nor chmod)";

  const int openBefore = CountOpenFiles();
  EXPECT_EQ(MessageOf([&] { TDatabase db(path.c_str(), "Db", OPEN_WRITE, 4096); }), MSG_FILE_ERROR);
  EXPECT_EQ(CountOpenFiles(), openBefore);

  TDatabase db(path.c_str(), "Db", OPEN_WRITE | OPEN_READ_ONLY_FALLBACK, 4096);
  EXPECT_TRUE(db.IsOpen());
  EXPECT_TRUE(db.ReadOnly());
  EXPECT_FALSE(db.IsNewlyCreated());
  EXPECT_EQ(TDatabaseInternals::GetMode(db), OPEN_WRITE | OPEN_READ_ONLY_FALLBACK);
  EXPECT_EQ(db.ReadInt32(0, 156), 77);
  EXPECT_EQ(MessageOf([&] { db.Write(0, 156, 1); }), MSG_READ_ONLY);
  EXPECT_EQ(db.ReadInt32(0, 156), 77);
  db.Close();
  EXPECT_EQ(CountOpenFiles(), openBefore);

  ASSERT_TRUE(protection.Unprotect(path));
  EXPECT_EQ(ReadFileBytes(path), bytes);  // the read-only close left ClosedMark as it was
  db.Open();
  EXPECT_FALSE(db.ReadOnly());
  db.Write(0, 156, 78);
  db.Close();
  bytes = ReadFileBytes(path);
  EXPECT_EQ(GetLe32(bytes, 156), 78u);
  EXPECT_EQ(GetLe32(bytes, CLOSED_MARK), 1u);
}

// --- Raw access -------------------------------------------------------------------------------

TEST_F(LifecycleTest, RawReadsAndWritesAreLittleEndianAtBasePlusIndex) {
  const std::string path = File("db.jxdb");
  TDatabase db(path.c_str(), "Db", OPEN_WRITE, 4096);
  // The new hole's Type is FF FF; AllocatedSize sits at the odd offset 286.
  EXPECT_EQ(db.ReadInt16(284, 0), -1);
  EXPECT_EQ(db.ReadInt32(284, 2), 3812);
  EXPECT_EQ(db.ReadInt32(0, 286), 3812);  // index is bytes, not scaled
  EXPECT_EQ(db.ReadChar(0, 10), '1');

  EXPECT_EQ(db.Write(0, 156, 'x'), 'x');
  EXPECT_EQ(db.Write(0, 157, static_cast<short>(-2)), -2);
  EXPECT_EQ(db.Write(100, 59, 0x7F001234), 0x7F001234);
  EXPECT_EQ(db.Write(0, 163, static_cast<short>(0x8000)), -32768);
  const unsigned char expected[] = {'x', 0xFE, 0xFF, 0x34, 0x12, 0x00, 0x7F, 0x00, 0x80};
  EXPECT_EQ(std::memcmp(db.GetViewStart() + 156, expected, sizeof expected), 0);
  EXPECT_EQ(db.ReadInt16(0, 157), -2);
  EXPECT_EQ(db.ReadInt16(0, 163), -32768);
  EXPECT_EQ(db.ReadInt32(159, 0), 0x7F001234);
  EXPECT_EQ(db.ReadChar(157, 0), static_cast<char>(0xFE));

  // Write(record, 24, short) is the record's Checksum; its neighbours stay.
  EXPECT_EQ(db.Write(284, 24, static_cast<short>(0x5AA5)), 0x5AA5);
  const TBaseRecord* hole = db.GetRecordPtr(284);
  EXPECT_EQ(hole->Checksum, 0x5AA5);
  EXPECT_EQ(hole->Prev, 0u);
  EXPECT_EQ(hole->Flags, 0);
  EXPECT_EQ(db.PointerToOffset(*hole), 284u);

  db.Flush();
  const std::string bytes = ReadFileBytes(path);
  EXPECT_EQ(std::memcmp(bytes.data() + 156, expected, sizeof expected), 0);
  EXPECT_EQ(bytes.substr(284 + 24, 2), "\xA5\x5A");
}

TEST_F(LifecycleTest, WritesToAReadOnlyDatabaseRaiseAndChangeNothing) {
  const std::string path = MakeDatabase("db.jxdb");
  const std::string bytes = ReadFileBytes(path);
  {
    TDatabase db(path.c_str(), "Db", 0, 4096);
    ASSERT_TRUE(db.ReadOnly());
    EXPECT_EQ(MessageOf([&] { db.Write(0, 156, 'x'); }), MSG_READ_ONLY);
    EXPECT_EQ(MessageOf([&] { db.Write(0, 156, static_cast<short>(1)); }), MSG_READ_ONLY);
    EXPECT_EQ(MessageOf([&] { db.Write(0, 156, 1); }), MSG_READ_ONLY);
    EXPECT_EQ(db.ReadInt32(0, 156), 0);
  }
  EXPECT_EQ(ReadFileBytes(path), bytes);
}

TEST_F(LifecycleTest, GetRecordCopyIsAHeapBlockOfRealSizeBytes) {
  TDatabase db(File("db.jxdb").c_str(), "Db", OPEN_WRITE, 4096);
  for (int realSize : {3812, 100}) {
    db.Write(284, 6, realSize);
    TBaseRecord* copy = db.GetRecordCopy(284);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(ZT_Heap::GetBlockSize(copy), static_cast<size_t>(realSize));
    EXPECT_EQ(copy->GetRealSize(), static_cast<unsigned>(realSize));
    EXPECT_EQ(copy->GetType(), TYPE_HOLE);
    EXPECT_EQ(std::memcmp(copy, db.GetRecordPtr(284), realSize), 0);
    copy->SetType(7);  // the copy is the caller's own
    EXPECT_EQ(db.GetType(284), TYPE_HOLE);
    ZT_Heap::Free(copy);
  }
}

// --- Copies -----------------------------------------------------------------------------------

TEST_F(LifecycleTest, ACopySharesTheViewAndOutlivesItsOriginal) {
  const std::string path = File("db.jxdb");
  const int openBefore = CountOpenFiles();
  auto original = std::make_unique<TDatabase>(path.c_str(), "Db", OPEN_WRITE, 4096);
  TDatabase copy(*original);
  EXPECT_TRUE(copy.IsOpen());
  EXPECT_TRUE(copy.IsNewlyCreated());
  EXPECT_EQ(copy.GetViewStart(), original->GetViewStart());
  EXPECT_EQ(CountOpenFiles(), openBefore + 1);  // one file for both
  EXPECT_EQ(CountMappingsOf(path), 1);
  copy.Write(0, 156, 5);
  EXPECT_EQ(original->ReadInt32(0, 156), 5);

  original->Close();
  EXPECT_TRUE(copy.IsOpen());
  EXPECT_EQ(copy.ReadInt32(0, 156), 5);
  copy.Write(0, 160, 6);
  original.reset();
  EXPECT_EQ(copy.ReadInt32(0, 160), 6);
  EXPECT_EQ(CountOpenFiles(), openBefore + 1);

  copy.Close();  // the last sharer releases the file and the mapping
  EXPECT_EQ(CountOpenFiles(), openBefore);
  EXPECT_EQ(CountMappingsOf(path), 0);
  const std::string bytes = ReadFileBytes(path);
  EXPECT_EQ(GetLe32(bytes, 156), 5u);
  EXPECT_EQ(GetLe32(bytes, 160), 6u);
  EXPECT_EQ(GetLe32(bytes, CLOSED_MARK), 1u);
}

TEST_F(LifecycleTest, ACopyOfAClosedDatabaseOpensItsOwnFile) {
  const std::string path = File("db.jxdb");
  const int openBefore = CountOpenFiles();
  // With the fall-back, so that the second of the two opens, refused the writer lock that the
  // first holds, opens the file read-only.
  TDatabase db(path.c_str(), "Db", OPEN_WRITE | OPEN_READ_ONLY_FALLBACK, 4096);
  db.Close();
  TDatabase copy(db);
  EXPECT_FALSE(copy.IsOpen());
  EXPECT_EQ(copy.GetViewStart(), nullptr);
  copy.Open();
  EXPECT_TRUE(copy.IsOpen());
  EXPECT_FALSE(db.IsOpen());
  db.Open();
  EXPECT_FALSE(copy.ReadOnly());
  EXPECT_TRUE(db.ReadOnly());
  EXPECT_NE(db.GetViewStart(), copy.GetViewStart());  // two opens, two mappings
  EXPECT_EQ(CountOpenFiles(), openBefore + 2);
  db.Close();
  copy.Close();
  EXPECT_EQ(CountOpenFiles(), openBefore);
}

TEST_F(LifecycleTest, AssignmentClosesTheTargetsOwnDatabaseFirst) {
  const std::string pathA = File("a.jxdb");
  const std::string pathB = File("b.jxdb");
  const int openBefore = CountOpenFiles();
  TDatabase a(pathA.c_str(), "A", OPEN_WRITE, 4096);
  TDatabase b(pathB.c_str(), "B", OPEN_WRITE, 8192);
  b.Write(0, CLOSED_MARK, 0);
  EXPECT_EQ(CountOpenFiles(), openBefore + 2);

  TDatabase& self = b;
  b = self;  // assigning itself changes nothing
  EXPECT_TRUE(b.IsOpen());
  EXPECT_EQ(b.ReadInt32(0, FILE_SIZE), 8192);

  b = a;
  EXPECT_EQ(CountOpenFiles(), openBefore + 1);
  EXPECT_EQ(CountMappingsOf(pathB), 0);
  EXPECT_EQ(GetLe32(ReadFileBytes(pathB), CLOSED_MARK), 1u);  // closed as a writable database
  EXPECT_EQ(b.GetViewStart(), a.GetViewStart());
  EXPECT_EQ(TDatabaseInternals::GetGrowSize(b), 4096u);
  b.Write(0, 156, 9);
  EXPECT_EQ(a.ReadInt32(0, 156), 9);

  a.Close();
  EXPECT_EQ(b.ReadInt32(0, 156), 9);
  TDatabase closed(a);
  b = closed;  // a closed source: the target ends up closed, holding nothing
  EXPECT_FALSE(b.IsOpen());
  EXPECT_EQ(CountOpenFiles(), openBefore);
  EXPECT_EQ(CountMappingsOf(pathA), 0);
  b.Open();  // and opens the source's file again
  EXPECT_EQ(b.ReadInt32(0, 156), 9);
}

// Growth through one object moves the view for every copy. The page behind the view is taken
// (by a mapping already there or by a reserved one), so the view cannot grow in place.
TEST_F(LifecycleTest, CopiesFollowTheViewWhenTheFileGrows) {
  TDatabase db(File("db.jxdb").c_str(), "Db", OPEN_WRITE, 4096);
  TDatabase copy(db);
  char* before = const_cast<char*>(db.GetViewStart());
  test::TViewBlocker blocker(before, 4096);

  TDatabaseInternals::GetHole(db, 8000);  // more than any hole: the file grows by 8192
  if (blocker.ForcesMove(12288)) {
    EXPECT_NE(db.GetViewStart(), before);
  }
  EXPECT_EQ(copy.GetViewStart(), db.GetViewStart());
  EXPECT_EQ(copy.GetMappedSize(), 12288u);
  EXPECT_EQ(copy.ReadInt32(0, FILE_SIZE), 12288);
  copy.Write(0, 12288 - 4, 1);  // the new end of the file is reachable through the copy
  EXPECT_EQ(db.ReadInt32(0, 12288 - 4), 1);
}

}  // namespace
}  // namespace jxdb
