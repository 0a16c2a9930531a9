#include "ToolTree.h"

#include "core/Output.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "jxdb/common/Journal.h"
#include "jxdb/treedatabase/TreeChecker.h"

namespace jxdb::tool {

namespace {
// Every command that writes works through commits: the whole command (an import: each batch)
// reaches the file at once or not at all, whenever the process is killed. (A new file that
// appears only once it is whole needs none: ACCESS_CREATE_AT_END.)
constexpr int WRITE_MODE = OPEN_WRITE | OPEN_JOURNALED;
}  // namespace

TToolTree::TToolTree(const std::string& path, const std::string& name, int mode, unsigned growStep)
    : TFolderTree(TFileName(path.c_str()), name.c_str(), mode, growStep) {}

// Nothing of the file is seen before Publish, so nothing needs the journal: the base mode writes
// the file once, through a shared view, and Publish syncs it once.
TToolTree::TToolTree(std::unique_ptr<TUnnamedFile> unnamed, const std::string& name,
                     unsigned growStep)
    : TUnnamedPart{std::move(unnamed)},
      TFolderTree(TFileName(Unnamed->OpenPath().c_str()), name.c_str(), OPEN_WRITE, growStep,
                  TOpenOptions{&Unnamed->Storage()}) {}

std::unique_ptr<TToolTree> TToolTree::Open(const std::string& path, EOpenAccess access,
                                           unsigned growStep, std::string& error) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    if (access != ACCESS_CREATE && access != ACCESS_CREATE_AT_END) {
      error = path + ": no such database file";
      return nullptr;
    }
    // Not where a link lies without a target, which the open below makes through the link.
    if (access == ACCESS_CREATE_AT_END && ::lstat(path.c_str(), &info) != 0 &&
        !FileExists(journal::LogPath(path))) {
      auto unnamed = std::make_unique<TUnnamedFile>(path);
      if (unnamed->IsMade())
        return std::unique_ptr<TToolTree>(
            new TToolTree(std::move(unnamed), DEFAULT_DATABASE_NAME, growStep));
    }
    std::unique_ptr<TToolTree> tree(
        new TToolTree(path, DEFAULT_DATABASE_NAME, WRITE_MODE, growStep));
    // The new file's schema is a commit of its own: a later commit that fails leaves an empty
    // tree of the tool, not a file without types.
    if (tree->IsJournaled()) tree->Flush();
    return tree;
  }
  // The tree operations trust the file's lists; a damaged file is refused before they run.
  // A reader holds the reader lock for as long as it reads: no commit lands half under it.
  std::unique_ptr<TReadLock> lock = std::make_unique<TReadLock>(path);
  TFileImage image;
  if (!LoadSnapshotImage(path, image, error)) return nullptr;
  TStoreScan scan(image);
  if (!scan.HasHeader() || !scan.HasSignature() || !scan.IsNameTerminated()) {
    error = path + ": not a jxdb database";
    return nullptr;
  }
  const bool hasTypes = std::any_of(scan.Types().begin(), scan.Types().end(),
                                    [](const TTypeSlot& slot) { return slot.IsUsed(); });
  if (!FindSchemaTypes(scan).IsPresent() && (hasTypes || access == ACCESS_READ)) {
    error = path + " holds no tree of the jxdb tool (types " + FOLDER_TYPE_NAME + " and " +
            ITEM_TYPE_NAME + "); the tree commands work on files they made";
    return nullptr;
  }
  std::vector<unsigned> offsets;
  GetClientDataOffsets(scan, {}, offsets, error);
  TCheckReport report = CheckImage(scan, offsets, 10, true);
  if (!report.Findings.empty()) {
    // A writer's change in progress reads like damage: no repair is advised while it writes.
    if (IsOpenForWritingElsewhere(path)) {
      error = InUseByWriterMessage(path);
      return nullptr;
    }
    const TReportedFinding& first = report.Findings.front();
    error = path + " is damaged (offset " + std::to_string(first.Offset) + ": " + first.Message +
            "); see jxdb check and jxdb repair";
    return nullptr;
  }
  // The file holds both types or none, and a read-only one holds both: nothing is refused here.
  // It opens under whatever database name it holds.
  const int mode = (access == ACCESS_READ ? 0 : WRITE_MODE) | OPEN_ANY_NAME;
  std::unique_ptr<TToolTree> tree(new TToolTree(path, DEFAULT_DATABASE_NAME, mode, growStep));
  if (access == ACCESS_READ) tree->m_ReadLock = std::move(lock);
  return tree;
}

bool TToolTree::Publish(std::string& error) {
  if (!Unnamed) return true;
  Close();
  if (!Unnamed->Name(error)) return false;
  Unnamed.reset();
  return true;
}

int64_t NowNanoseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

bool SplitPath(const std::string& path, std::vector<std::string>& components, std::string& error) {
  components.clear();
  std::string part;
  // A component ends at a separator; "\xHH" is the escape of one byte (EscapeName), not one.
  auto endPart = [&]() {
    if (part == "." || part == "..") {
      error = "'" + path + "': '" + part + "' is not a name here";
      return false;
    }
    if (!part.empty()) components.push_back(part);
    part.clear();
    return true;
  };
  for (size_t at = 0; at < path.size(); ++at) {
    const int escaped = EscapedByteAt(path, at);
    if (escaped >= 0) {
      if (escaped == 0 || escaped == '/' || escaped == '\\') {
        error = "'" + path + "': the escape '" + path.substr(at, 4) +
                "' stands for a byte that no name holds";
        return false;
      }
      part += static_cast<char>(escaped);
      at += 3;
    } else if (path[at] == '/' || path[at] == '\\') {
      if (!endPart()) return false;
    } else {
      part += path[at];
    }
  }
  return endPart();
}

void CheckToolTreeImage(const TStoreScan& scan, size_t maxFindings,
                        std::vector<TReportedFinding>& findings) {
  const TSchemaTypes types = FindSchemaTypes(scan);
  TTreeSchema schema = TFolderTree::MakeSchema();
  schema.Bind({types.Folder, types.Item});
  TTreeChecker checker(scan.Image().Data(), scan.Image().Size(), schema.GetAnswers());
  for (const TCheckFinding& finding : checker.Run(maxFindings))
    findings.push_back({finding.Offset, "tree", finding.Message});
}

}  // namespace jxdb::tool
