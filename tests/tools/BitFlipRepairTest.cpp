// Random bit flips against repair: a tree of some 900 files imported by the tool, then in each
// trial 1 to 8 bits of a copy of its file flipped (each trial with a seed of its own),
// `repair --tree`, `check` and `export`. A trial ends clean when repair, check and export all
// exit 0; a file is lost when it is missing from the export (or holds other bytes) though no
// flipped bit lies in its record or in the record of a folder above it (a file below a folder
// that was hit may come back under lost+found, by its name and content).
//
// Budget: JXDB_RELIABILITY (reliability/Budget.h) quick 40 trials, ci 100, long 500;
// JXDB_BITFLIP_TRIALS sets the number, JXDB_RELIABILITY_SEED_BASE shifts the seeds and
// JXDB_RELIABILITY_SEED runs that one trial (to replay a failure); JXDB_BITFLIP_KEEP=DIR keeps
// the file as made and each trial's file, before repair, in DIR. JXDB_BITFLIP_DENSE=1 makes the
// test harder: files of at most 63 bytes, so that headers, links and names are most of the
// file, and bits flipped only in the items before the free space at its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "ToolFixture.h"
#include "jxdb/database/offline/StoreScan.h"
#include "jxdb/treedatabase/FolderTree.h"
#include "reliability/Budget.h"

namespace jxdb::test {
namespace {

namespace fs = std::filesystem;
using reliability::BudgetFromEnv;
using reliability::SeedBaseFromEnv;
using reliability::SeedFromEnv;

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Every regular file below root by its relative path, with its content.
std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = ReadFileBytes(entry.path().string());
  return files;
}

// The record of each folder and item of a sound tool file, with its path.
struct TRecordSpan {
  uint32_t Offset;
  uint32_t RealSize;
  bool Folder;
  std::string Path;
};

std::vector<TRecordSpan> ToolRecords(const std::string& bytes) {
  TFileImage image(std::vector<char>(bytes.begin(), bytes.end()));
  TStoreScan scan(image);
  const TTypeSlot* folderType = scan.FindType(std::string(TFolderTree::FOLDER_TYPE_NAME));
  const TTypeSlot* itemType = scan.FindType(std::string(TFolderTree::ITEM_TYPE_NAME));
  EXPECT_TRUE(folderType && itemType);
  if (!folderType || !itemType) return {};
  std::map<uint32_t, std::pair<uint32_t, std::string>> parentAndName;
  std::vector<TRecordSpan> records;
  for (const TChainItem& item : scan.Items()) {
    if (item.Header.Type != folderType->Index && item.Header.Type != itemType->Index) continue;
    uint32_t parent = 0;
    std::memcpy(&parent, bytes.data() + item.Offset + ITEM_HEADER_SIZE, sizeof parent);
    // The name: the first entry of the chain at 62.
    const char* entry = bytes.data() + item.Offset + TFolderTree::ITEM_BASE_SIZE;
    uint32_t length = 0;
    std::memcpy(&length, entry + 2, sizeof length);
    const std::string name(entry + VAR_ENTRY_HEADER_SIZE, strnlen(entry + 6, length));
    parentAndName[item.Offset] = {parent, name};
    records.push_back(
        {item.Offset, item.Header.RealSize, item.Header.Type == folderType->Index, std::string()});
  }
  for (TRecordSpan& record : records) {
    for (uint32_t at = record.Offset; at; at = parentAndName.at(at).first)
      record.Path = parentAndName.at(at).second + (record.Path.empty() ? "" : "/") + record.Path;
  }
  return records;
}

struct TTrialResult {
  bool Clean = false;
  size_t Hit = 0;   // files whose own record a flipped bit lies in
  size_t Lost = 0;  // files lost beyond those
  std::string Why;  // for a trial that is not clean: the first thing that failed
};

class BitFlipRepairTest : public TToolTest {
 protected:
  // The source tree: 79 folders three deep, some 900 files (some 830 when dense) of 0 bytes to 2
  // KiB (a few of 12 KB), contents and times fixed, so that every run imports the very same file.
  void MakeSource(const std::string& root) {
    uint64_t state = 20260;
    size_t count = 0;
    std::function<void(const std::string&, int)> fill = [&](const std::string& dir, int depth) {
      fs::create_directories(dir);
      const int files = 6 + static_cast<int>(SplitMix(state) % 10);
      for (int i = 0; i < files; ++i) {
        const uint64_t kind = SplitMix(state) % 100;
        uint64_t size = kind < 10 ? 0 : kind < 80 ? SplitMix(state) % 256 : SplitMix(state) % 2048;
        if (kind >= 98) size = 12000;
        if (m_Dense) size = kind < 10 ? 0 : SplitMix(state) % 64;
        std::string content(size, '\0');
        for (char& c : content) c = static_cast<char>(SplitMix(state));
        const std::string path = dir + "/file" + std::to_string(i) + ".dat";
        WriteFileBytes(path, content);
        ++count;
      }
      if (depth == 3) return;
      const int folders = depth == 0 ? 6 : 3;
      for (int i = 0; i < folders; ++i) fill(dir + "/dir" + std::to_string(i), depth + 1);
    };
    fill(root, 0);
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
      ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    ::utimensat(AT_FDCWD, root.c_str(), times, 0);
    m_FileCount = count;
  }

  TTrialResult Trial(const std::string& pristine, const std::vector<TRecordSpan>& records,
                     const std::map<std::string, std::string>& source, uint64_t seed) {
    TTrialResult result;
    uint64_t state = seed * 0x2545F4914F6CDD1DULL + 1;
    std::string bytes = pristine;
    const int flips = 1 + static_cast<int>(SplitMix(state) % 8);
    // Dense: only the bytes before the free space at the end (LastItem) are hit.
    uint32_t lastItem = 0;
    std::memcpy(&lastItem, pristine.data() + offsetof(TDatabaseHeader, LastItem), sizeof lastItem);
    const uint64_t span = m_Dense ? lastItem : bytes.size();
    std::set<std::string> hitFiles, hitFolders;
    for (int i = 0; i < flips; ++i) {
      const uint64_t bit = SplitMix(state) % (span * 8);
      bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
      for (const TRecordSpan& record : records)
        if (record.Offset <= bit / 8 && bit / 8 < uint64_t{record.Offset} + record.RealSize)
          (record.Folder ? hitFolders : hitFiles).insert(record.Path);
    }
    const std::string db = File("trial.jxdb");
    const std::string out = File("out");
    fs::remove_all(out);
    fs::remove(db + ".bak");
    WriteFileBytes(db, bytes);
    if (const char* keep = std::getenv("JXDB_BITFLIP_KEEP")) {
      WriteFileBytes(std::string(keep) + "/pristine.jxdb", pristine);
      WriteFileBytes(std::string(keep) + "/trial-" + std::to_string(seed) + ".jxdb", bytes);
    }
    TToolRun repair = Jxdb({"repair", "--tree", db});
    TToolRun check = Jxdb({"check", db});
    TToolRun exported = Jxdb({"export", db, out});
    result.Clean = repair.ExitCode == 0 && check.ExitCode == 0 && exported.ExitCode == 0;
    if (!result.Clean) {
      const TToolRun& failed = repair.ExitCode ? repair : check.ExitCode ? check : exported;
      result.Why = (repair.ExitCode  ? "repair: "
                    : check.ExitCode ? "check: "
                                     : "export: ") +
                   failed.Out + failed.Err;
    }
    if (exported.ExitCode != 0) {
      // What can still be had from the file: the salvage export.
      fs::remove_all(out);
      Jxdb({"export", "--ignore-damage", db, out});
    }
    const std::map<std::string, std::string> back = ReadTree(out);
    std::multiset<std::pair<std::string, std::string>> anywhere;
    for (const auto& [path, content] : back)
      anywhere.insert({fs::path(path).filename().string(), content});
    for (const auto& [path, content] : source) {
      if (hitFiles.count(path)) {
        ++result.Hit;
        continue;
      }
      auto found = back.find(path);
      if (found != back.end() && found->second == content) continue;
      bool underHitFolder = false;
      for (const std::string& folder : hitFolders)
        underHitFolder |= path.compare(0, folder.size() + 1, folder + "/") == 0;
      if (underHitFolder && anywhere.count({fs::path(path).filename().string(), content})) continue;
      if (!result.Lost++ && result.Clean) result.Why = "repair: " + repair.Out + repair.Err;
      if (result.Lost <= 3) result.Why += "\nlost: " + path;
    }
    return result;
  }

  size_t m_FileCount = 0;
  const bool m_Dense = std::getenv("JXDB_BITFLIP_DENSE") != nullptr;
};

TEST_F(BitFlipRepairTest, RepairAfterRandomBitFlipsEndsCleanAndLosesOnlyWhatWasHit) {
  const std::string source = File("source");
  MakeSource(source + "/tree");
  const std::string made = File("made.jxdb");
  ASSERT_EQ(Jxdb({"import", made, source + "/tree"}).ExitCode, 0);
  ASSERT_EQ(Jxdb({"check", made}).ExitCode, 0);
  const std::string pristine = ReadFileBytes(made);
  // Repair never changes a sound file.
  TToolRun sound = Jxdb({"repair", "--tree", made});
  EXPECT_EQ(sound.ExitCode, 0) << sound.Out;
  EXPECT_NE(sound.Out.find("nothing to change"), std::string::npos) << sound.Out;
  EXPECT_TRUE(ReadFileBytes(made) == pristine);
  const std::vector<TRecordSpan> records = ToolRecords(pristine);
  std::map<std::string, std::string> files;
  for (const auto& [path, content] : ReadTree(source + "/tree")) files[path] = content;
  ASSERT_EQ(files.size(), m_FileCount);

  const uint64_t trials = BudgetFromEnv("JXDB_BITFLIP_TRIALS", 40, 100, 500);
  const uint64_t base = SeedBaseFromEnv();
  const uint64_t only = SeedFromEnv();
  size_t clean = 0, lost = 0, hit = 0, run = 0, lostTrials = 0;
  std::map<std::string, size_t> why;
  for (uint64_t trial = 1; trial <= trials; ++trial) {
    const uint64_t seed = base + trial;
    if (only && seed != only) continue;
    TTrialResult result = Trial(pristine, records, files, seed);
    ++run;
    clean += result.Clean ? 1 : 0;
    lost += result.Lost;
    hit += result.Hit;
    lostTrials += result.Lost ? 1 : 0;
    if (!result.Clean || result.Lost)
      std::printf("trial seed %llu: %s, %zu files lost beyond %zu hit\n%s\n",
                  static_cast<unsigned long long>(seed), result.Clean ? "clean" : "not clean",
                  result.Lost, result.Hit, result.Why.c_str());
  }
  std::printf(
      "[ figures  ] bit flips%s: %zu files in %zu bytes; %zu trials, %zu ended clean; %zu files "
      "hit, %zu lost beyond those (in %zu trials)\n",
      m_Dense ? " (dense)" : "", m_FileCount, pristine.size(), run, clean, hit, lost, lostTrials);
  // At least 49 trials in 50 end clean (490 of the long mode's 500), and no file is lost that
  // no flipped bit touched. With the seeds fixed every budget gives the same trials each run.
  EXPECT_GE(clean * 50, run * 49);
  EXPECT_EQ(lost, 0u);
}

}  // namespace
}  // namespace jxdb::test
