/*
 * Writes a directory tree to a list file and turns such a file back into entries, chains and
 * paths. The walk numbers entries as it writes them, a folder ahead of its contents, so a parent's
 * number is smaller than its child's. The loader enforces that order, and the chain and path
 * builders rely on it to reach -1 and stop.
 */
#include "TreeSource.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "Harness.h"

namespace jxdb::bench {

namespace {

// Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
// unsigned, they fail the second.
bool IsStorableName(const std::string& name) {
  for (char c : name)
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
  return !name.empty();
}

std::string Folded(const std::string& name) {
  std::string folded(name);
  for (char& c : folded) c = FoldCase(c);
  return folded;
}

class TCollector {
 public:
  TCollector(std::ofstream& out, uint64_t limit) : m_Out(out), m_Limit(limit) {}

  // Writes the entries of one directory and recurses into each folder. A directory that cannot be
  // opened counts as empty.
  void Walk(const std::string& directory, int32_t parent, unsigned depth) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    // readdir gives no fixed order; sorting also decides which of two names differing only in case
    // is kept: "README" comes before "readme".
    std::sort(names.begin(), names.end());
    std::set<std::string> seen;
    for (const std::string& name : names) {
      // m_Next is shared by the whole recursion, so each outer call also stops at its next name.
      if (m_Limit != 0 && m_Next >= m_Limit) return;
      if (!IsStorableName(name) || !seen.insert(Folded(name)).second) {
        ++m_Stats.Skipped;
        continue;
      }
      const std::string path = directory + "/" + name;
      struct stat st;
      // lstat does not follow links, so a link to a folder is an item and cannot lead the walk in
      // circles.
      const bool isFolder = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      // Taken before the recursion, so that it equals the index of the line written next.
      const int32_t index = static_cast<int32_t>(m_Next++);
      m_Out << parent << '\t' << (isFolder ? 'D' : 'F') << '\t' << name << '\n';
      m_Stats.MaxDepth = std::max(m_Stats.MaxDepth, depth);
      if (isFolder) {
        ++m_Stats.Folders;
        Walk(path, index, depth + 1);
      } else {
        ++m_Stats.Items;
      }
    }
  }

  const TTreeStats& GetStats() const { return m_Stats; }

 private:
  std::ofstream& m_Out;
  uint64_t m_Limit;
  uint64_t m_Next = 0;
  TTreeStats m_Stats;
};

}  // namespace

TTreeStats CollectTree(const std::string& root, const std::string& listFile, uint64_t limit) {
  std::ofstream out(listFile);
  if (!out) Fail("cannot write " + listFile);
  TCollector collector(out, limit);
  collector.Walk(root, -1, 1);
  if (!out.flush()) Fail("cannot write " + listFile);
  return collector.GetStats();
}

std::vector<TTreeEntry> LoadTree(const std::string& listFile) {
  std::ifstream in(listFile);
  if (!in) Fail("cannot read " + listFile);
  std::vector<TTreeEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) Fail("a malformed line in " + listFile);
    TTreeEntry entry;
    entry.Parent = std::stoi(line.substr(0, a));
    entry.IsFolder = line[a + 1] == 'D';
    entry.Name = line.substr(b + 1);
    // The cast keeps the comparison signed; unsigned, a Parent of -1 would be rejected.
    if (entry.Parent >= static_cast<int32_t>(entries.size()))
      Fail("an entry before its parent in " + listFile);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Parents -1, 0, 0 give Data 0, 0, 1, 0, 2 and Start 0, 1, 3, 5; the extra last Start closes the
// last chain.
TTreeChains::TTreeChains(const std::vector<TTreeEntry>& entries) {
  Start.reserve(entries.size() + 1);
  std::vector<uint32_t> chain;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    chain.clear();
    for (int32_t e = static_cast<int32_t>(i); e >= 0; e = entries[e].Parent)
      chain.push_back(static_cast<uint32_t>(e));
    Start.push_back(static_cast<uint32_t>(Data.size()));
    Data.insert(Data.end(), chain.rbegin(), chain.rend());
  }
  Start.push_back(static_cast<uint32_t>(Data.size()));
}

// An item at the root gives an empty string.
std::string ExpectedPath(const std::vector<TTreeEntry>& entries, uint32_t i) {
  std::string path;
  int32_t e = entries[i].IsFolder ? static_cast<int32_t>(i) : entries[i].Parent;
  for (; e >= 0; e = entries[e].Parent)
    path = path.empty() ? entries[e].Name : entries[e].Name + "\\" + path;
  return path;
}

}  // namespace jxdb::bench
