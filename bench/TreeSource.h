// W6's tree: the folders and files under a directory of this machine (normally /usr), walked
// once by the parent process into a list file that every engine's run loads.
//
// List file: one entry a line, "parent<TAB>kind<TAB>name", parents before their children;
// parent is the line index of the holding folder (0-based) or -1 for the root level, kind is D
// (folder) or F (item: a file, link or anything else that is no directory).
//
// Entries that could not be stored alike by every engine are left out with their subtrees:
// names with bytes outside printable ASCII or with a backslash (the path separator), and a name
// equal, without regard to letter case, to a sibling's met before it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace jxdb::bench {

struct TTreeEntry {
  int32_t Parent = -1;
  bool IsFolder = false;
  std::string Name;
};

struct TTreeStats {
  uint64_t Folders = 0;
  uint64_t Items = 0;
  uint64_t Skipped = 0;
  unsigned MaxDepth = 0;
};

// Walks root (without following links) into listFile, at most limit entries (0: all).
TTreeStats CollectTree(const std::string& root, const std::string& listFile, uint64_t limit);
std::vector<TTreeEntry> LoadTree(const std::string& listFile);

// The ancestors of each entry and the entry itself, outermost first, as entry indices:
// Chain(i) = Data[Start[i]] .. Data[Start[i + 1] - 1].
struct TTreeChains {
  explicit TTreeChains(const std::vector<TTreeEntry>& entries);
  std::vector<uint32_t> Data;
  std::vector<uint32_t> Start;
};

// What GetPath gives for entry i with its own name: the names from the outermost folder down to
// the entry (a folder) or to the folder holding it (an item), joined by backslashes.
std::string ExpectedPath(const std::vector<TTreeEntry>& entries, uint32_t i);

// W7: one folder of WIDE_SIZES[k] children, each added after a check that the folder holds no
// member of its name, then every child looked up by name. Run after W6 in the tree runs, each
// size in a fresh store of its own.
constexpr uint32_t WIDE_SIZES[] = {1000, 10000, 100000};
// Child i's name: distinct without regard to letter case, printable ASCII, of mixed case, with
// the long shared prefix that names of one folder often have.
inline std::string WideName(uint32_t i) {
  return "Entry-" + std::to_string(i * 7919u % 1000003u) + ".Dat";
}
// The workload names of W7 at a size: "W7build-1000", "W7lookup-1000".
inline std::string WideWorkload(const char* kind, uint32_t size) {
  return std::string("W7") + kind + "-" + std::to_string(size);
}

// ASCII case folding, the key form of a name for the engines that compare bytes.
inline char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace jxdb::bench
