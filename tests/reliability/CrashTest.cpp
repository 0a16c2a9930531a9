// Process crashes: a child process adds, updates (whole images and single entries, in place and
// moving) and erases records in a loop and reports each completed operation over a pipe; the
// parent kills it with SIGKILL at a random moment and looks at the file it left.
//
// The view is a shared mapping, so every store the child made before it died is in the file: a
// kill leaves the file exactly as the child's memory was, in the middle of at most one operation.
// The parent replays the same operations in a model and demands: every record that an operation
// completed before the kill is present, once, with its content and checksum; the record of the
// operation in flight is as before it, as after it, or (an in-place rewrite cut short) torn; and
// the checker is clean, or clean after `jxdb repair` (but for a torn record's checksum). Without
// the jxdb binary the test checks the records and counts the damaged files, and says so.
#ifdef _WIN32
#include <gtest/gtest.h>

// The writer is a forked child killed with SIGKILL; Windows has neither.
TEST(CrashTest, EveryCompletedOperationSurvivesAKill) { GTEST_SKIP() << "needs fork and SIGKILL"; }
#else
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Budget.h"
#include "jxdb/common/Crc16.h"
#include "jxdb/database/DatabaseChecker.h"
#include "support/TempDir.h"

extern char** environ;

namespace jxdb::reliability {
namespace {

constexpr short TYPE_PLAIN = 0;
constexpr short TYPE_ORDERED = 1;  // RECORD_INFO_SEQUENTIAL: adding walks the file
constexpr short TAG_VALUE = 2;
constexpr unsigned FIXED_SIZE = 16;

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The value of record id at version: 4 bytes of version, then bytes that follow from both.
std::string ValueOf(uint32_t id, uint32_t version) {
  uint64_t h = Mix(id * 1000003ull + version);
  size_t size = 4 + (h % 100 < 95 ? h % 3000 : 3000 + h % 30000);
  std::string value(size, '\0');
  std::memcpy(&value[0], &version, 4);
  for (size_t i = 4; i < size; ++i) value[i] = static_cast<char>(Mix(h + i / 8) >> (8 * (i % 8)));
  return value;
}

// The record image: header, 16 fixed bytes starting with the id, one entry with the value, stop.
std::string ImageOf(short type, uint32_t id, uint32_t version) {
  const std::string value = ValueOf(id, version);
  std::string image(ITEM_HEADER_SIZE + FIXED_SIZE, '\0');
  std::memcpy(&image[ITEM_HEADER_SIZE], &id, 4);
  const short tag = TAG_VALUE;
  const uint32_t length = static_cast<uint32_t>(value.size());
  image.append(reinterpret_cast<const char*>(&tag), 2);
  image.append(reinterpret_cast<const char*>(&length), 4);
  image += value;
  image.append(2, '\0');
  TBaseRecord* header = reinterpret_cast<TBaseRecord*>(&image[0]);
  header->Type = type;
  header->RealSize = static_cast<uint32_t>(image.size());
  header->BaseSize = ITEM_HEADER_SIZE + FIXED_SIZE;
  return image;
}

enum ECrashOp { CRASH_ADD, CRASH_UPDATE, CRASH_SET_VALUE, CRASH_ERASE };

struct TCrashOp {
  ECrashOp Kind;
  uint32_t Id;
  short Type;
};

// The operations and what they leave, the same in child and parent.
struct TCrashModel {
  struct TLive {
    short Type;
    uint32_t Version;
  };
  uint64_t Rng;
  uint32_t NextId = 1;
  std::map<uint32_t, TLive> Live;

  explicit TCrashModel(uint64_t seed) : Rng(seed) {}

  TCrashOp Next() {
    const uint64_t r = Mix(Rng++);
    if (Live.size() < 8 || r % 10 < 4) return {CRASH_ADD, NextId, static_cast<short>(r / 10 % 2)};
    auto it = Live.begin();
    std::advance(it, static_cast<long>(r / 16 % Live.size()));
    const ECrashOp kind = r % 10 < 6 ? CRASH_UPDATE : r % 10 < 8 ? CRASH_SET_VALUE : CRASH_ERASE;
    return {kind, it->first, it->second.Type};
  }
  void Apply(const TCrashOp& op) {
    if (op.Kind == CRASH_ADD) {
      Live[op.Id] = {op.Type, 0};
      ++NextId;
    } else if (op.Kind == CRASH_ERASE) {
      Live.erase(op.Id);
    } else {
      ++Live[op.Id].Version;
    }
  }
};

// The child: never returns.
[[noreturn]] void RunChild(const std::string& path, uint64_t seed, int reportFd) {
  try {
    TDatabase db(TFileName(path.c_str()), "crash", OPEN_WRITE, 4096);
    if (db.RegisterType("plain", 0) != TYPE_PLAIN ||
        db.RegisterType("ordered", RECORD_INFO_SEQUENTIAL) != TYPE_ORDERED)
      _exit(3);
    TCrashModel model(seed);
    std::map<uint32_t, unsigned> offsets;
    for (uint32_t n = 0;; ++n) {
      const TCrashOp op = model.Next();
      if (op.Kind == CRASH_ADD) {
        const std::string image = ImageOf(op.Type, op.Id, 0);
        offsets[op.Id] = db.AddRecord(reinterpret_cast<const TBaseRecord*>(image.data()));
      } else if (op.Kind == CRASH_UPDATE) {
        const std::string image = ImageOf(op.Type, op.Id, model.Live[op.Id].Version + 1);
        db.UpdateRecord(&offsets[op.Id], reinterpret_cast<const TBaseRecord*>(image.data()));
      } else if (op.Kind == CRASH_SET_VALUE) {
        const std::string value = ValueOf(op.Id, model.Live[op.Id].Version + 1);
        db.UpdateVarData(&offsets[op.Id], TAG_VALUE, value.data(),
                         static_cast<unsigned>(value.size()));
      } else {
        db.EraseRecord(offsets[op.Id]);
        offsets.erase(op.Id);
      }
      model.Apply(op);
      if (write(reportFd, &n, sizeof n) != sizeof n) _exit(4);
    }
  } catch (...) {
    _exit(5);
  }
}

// What one record found in the file holds.
struct TFound {
  uint32_t Id;
  short Type;
  bool Intact;  // content of some version, with a matching checksum
  uint32_t Version;
  unsigned Offset;
};

// The records of the file, walked along the item chain. A kill can break the chain in one place
// (a record that gives back its tail has its size cut before the new hole's header is written);
// that is reported in problem.
std::vector<TFound> RecordsIn(const std::string& bytes, std::string* problem) {
  std::vector<TFound> found;
  const TDatabaseHeader* header = reinterpret_cast<const TDatabaseHeader*>(bytes.data());
  const uint64_t end = std::min<uint64_t>(header->FileSize, bytes.size());
  for (uint64_t o = HEADER_SIZE; o < end;) {
    if (o + ITEM_HEADER_SIZE > end) {
      *problem = "the chain runs past the file at " + std::to_string(o);
      break;
    }
    const TBaseRecord* item = reinterpret_cast<const TBaseRecord*>(bytes.data() + o);
    if (item->AllocatedSize < ITEM_HEADER_SIZE || o + item->AllocatedSize > end) {
      *problem = "an item of impossible size at " + std::to_string(o);
      break;
    }
    if (item->Type == TYPE_PLAIN || item->Type == TYPE_ORDERED) {
      TFound f{0, item->Type, false, 0, static_cast<unsigned>(o)};
      if (item->RealSize >= ITEM_HEADER_SIZE + FIXED_SIZE + 10 &&
          item->RealSize <= item->AllocatedSize) {
        std::memcpy(&f.Id, bytes.data() + o + ITEM_HEADER_SIZE, 4);
        std::memcpy(&f.Version, bytes.data() + o + ITEM_HEADER_SIZE + FIXED_SIZE + 6, 4);
        const std::string expected = ImageOf(item->Type, f.Id, f.Version);
        f.Intact =
            item->RealSize == expected.size() &&
            std::memcmp(bytes.data() + o + ITEM_HEADER_SIZE, expected.data() + ITEM_HEADER_SIZE,
                        expected.size() - ITEM_HEADER_SIZE) == 0 &&
            item->Checksum == ComputeCrc16(bytes.data() + o + ITEM_HEADER_SIZE,
                                           expected.size() - ITEM_HEADER_SIZE);
      }
      found.push_back(f);
    }
    o += item->AllocatedSize;
  }
  return found;
}

// The jxdb binary: $JXDB_TOOL, else tools/jxdb of the build tree this test was built in.
std::string FindTool() {
  if (const char* tool = std::getenv("JXDB_TOOL")) return tool;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  const std::string tool = dir.substr(0, dir.rfind('/')) + "/tools/jxdb";
  return access(tool.c_str(), X_OK) == 0 ? tool : "";
}

int RunTool(const std::string& tool, const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TCrashFigures {
  unsigned Kills = 0;
  unsigned AtStart = 0;      // killed before the first operation completed
  unsigned Clean = 0;        // the checker found nothing
  unsigned Damaged = 0;      // the checker found something
  unsigned Repaired = 0;     // clean after repair
  unsigned Torn = 0;         // the record in flight was cut in the middle of its rewrite
  unsigned InFlightNew = 0;  // the operation in flight had completed (its report had not)
  unsigned Unwalkable = 0;   // chain broken, no tool to repair it
  std::map<std::string, unsigned> States;  // the first finding's kind, for damaged files
};

const char* KindName(ECheckKind kind) {
  static const char* names[] = {"header",   "chain", "item",  "hole",       "list",
                                "unlisted", "count", "order", "type table", "checksum"};
  return names[kind];
}

class CrashTest : public test::TTempDirTest {};

TEST_F(CrashTest, EveryCompletedOperationSurvivesAKill) {
  const unsigned kills =
      static_cast<unsigned>(BudgetFromEnv("JXDB_RELIABILITY_KILLS", 20, 50, 1000));
  const std::string tool = FindTool();
  TCrashFigures figures;
  for (unsigned k = 0; k < kills; ++k) {
    const uint64_t seed = 9000 + k;
    const std::string path = File("crash" + std::to_string(k) + ".db");
    // Some kills right after the start (while the file is being made), most after some hundreds
    // of operations.
    const uint32_t target = k % 10 == 0 ? 0 : static_cast<uint32_t>(1 + Mix(seed) % 1500);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      RunChild(path, seed, fds[1]);
    }
    close(fds[1]);
    uint32_t reported = 0;
    uint32_t seq;
    while (reported < target && read(fds[0], &seq, sizeof seq) == sizeof seq) reported = seq + 1;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (read(fds[0], &seq, sizeof seq) == sizeof seq) reported = seq + 1;
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;
    ++figures.Kills;

    std::string bytes = test::ReadFileBytes(path);
    if (reported == 0) {
      // Killed while opening: no file, a file without its header yet, or an empty database.
      if (bytes.size() >= HEADER_SIZE && std::memcmp(bytes.data(), DATABASE_SIGNATURE, 12) == 0) {
        EXPECT_TRUE(TDatabaseChecker(bytes.data(), bytes.size()).IsClean())
            << FormatFindings(TDatabaseChecker(bytes.data(), bytes.size()).Run());
      }
      ++figures.AtStart;
      continue;
    }

    TCrashModel before(seed);
    for (uint32_t i = 0; i < reported; ++i) before.Apply(before.Next());
    const TCrashOp inFlight = before.Next();

    std::vector<TCheckFinding> findings = TDatabaseChecker(bytes.data(), bytes.size()).Run();
    const bool damaged = !findings.empty();
    if (!damaged) {
      ++figures.Clean;
    } else {
      ++figures.Damaged;
      ++figures.States[KindName(findings.front().Kind)];
      if (!tool.empty()) {
        const int rc = RunTool(tool, {"repair", "--force", "--fill-gaps", path}, path + ".log");
        bytes = test::ReadFileBytes(path);
        findings = TDatabaseChecker(bytes.data(), bytes.size()).Run();
        ASSERT_TRUE(rc == 0 || rc == 1) << "jxdb repair failed, see " << path << ".log";
      }
    }

    std::string problem;
    const std::vector<TFound> found = RecordsIn(bytes, &problem);
    if (!problem.empty() && tool.empty() && damaged) {
      ++figures.Unwalkable;  // left for the repair that is not there
      continue;
    }
    ASSERT_EQ(problem, "") << "kill " << k;
    std::map<uint32_t, std::vector<const TFound*> > byId;
    for (const TFound& f : found) byId[f.Id].push_back(&f);
    bool torn = false;
    for (const auto& [id, copies] : byId) {
      if (id == inFlight.Id) {
        const uint32_t old = before.Live.count(id) ? before.Live[id].Version : 0;
        for (const TFound* f : copies) {
          if (!f->Intact) {
            torn = true;
            EXPECT_NE(inFlight.Kind, CRASH_ERASE) << "kill " << k << ": an erase tore its record";
          } else {
            EXPECT_TRUE(f->Version == old || f->Version == old + 1)
                << "kill " << k << ": record " << id << " at version " << f->Version;
            if (f->Version == old + 1 || (inFlight.Kind == CRASH_ADD && copies.size() == 1))
              ++figures.InFlightNew;
          }
        }
        // Two copies only while a moving update is between adding the new one and freeing the
        // old one.
        EXPECT_LE(copies.size(),
                  inFlight.Kind == CRASH_ERASE || inFlight.Kind == CRASH_ADD ? 1u : 2u)
            << "kill " << k << ": record " << id;
        continue;
      }
      auto live = before.Live.find(id);
      ASSERT_NE(live, before.Live.end())
          << "kill " << k << ": record " << id << " should not exist";
      ASSERT_EQ(copies.size(), 1u) << "kill " << k << ": record " << id << " is there twice";
      EXPECT_TRUE(copies[0]->Intact && copies[0]->Version == live->second.Version &&
                  copies[0]->Type == live->second.Type)
          << "kill " << k << ": record " << id << " is damaged or not at its version";
    }
    for (const auto& [id, live] : before.Live)
      if (id != inFlight.Id) {
        EXPECT_EQ(byId.count(id), 1u) << "kill " << k << ": record " << id << " lost";
      }
    if (torn) ++figures.Torn;

    // Clean, or (without the tool) damaged and said so; what stays after repair is at most the
    // checksum of the torn record.
    if (!tool.empty() || findings.empty()) {
      for (const TCheckFinding& f : findings) {
        const bool tornChecksum = torn && f.Kind == CHECK_CHECKSUM;
        EXPECT_TRUE(tornChecksum) << "kill " << k << " leaves after repair: " << f.ToString();
      }
      if (findings.empty() && damaged) ++figures.Repaired;
    }
    if (findings.empty() || !tool.empty()) std::remove(path.c_str());
  }
  std::string states;
  for (const auto& [state, count] : figures.States)
    states += " " + state + "=" + std::to_string(count);
  std::printf(
      "[ figures  ] crash: %u kills, %u before the first operation, %u clean, %u damaged (first "
      "finding:%s), %u clean after repair, %u torn records, %u operations in flight found done, "
      "%u chains broken and not repaired; repair by %s\n",
      figures.Kills, figures.AtStart, figures.Clean, figures.Damaged, states.c_str(),
      figures.Repaired, figures.Torn, figures.InFlightNew, figures.Unwalkable,
      tool.empty() ? "nobody: no jxdb binary, in-process checks only" : tool.c_str());
}

}  // namespace
}  // namespace jxdb::reliability
#endif
