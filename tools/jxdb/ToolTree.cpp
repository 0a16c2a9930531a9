#include "ToolTree.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "jxdb/treedatabase/TreeChecker.h"

namespace jxdb::tool {

TToolTree::TToolTree(const std::string& path, const std::string& name, int mode, unsigned growStep)
    : TFolderTree(TFileName(path.c_str()), name.c_str(), mode, growStep) {}

std::unique_ptr<TToolTree> TToolTree::Open(const std::string& path, EOpenAccess access,
                                           unsigned growStep, std::string& error) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    if (access != ACCESS_CREATE) {
      error = path + ": no such database file";
      return nullptr;
    }
    return std::unique_ptr<TToolTree>(
        new TToolTree(path, DEFAULT_DATABASE_NAME, OPEN_WRITE, growStep));
  }
  // The tree operations trust the file's lists; a damaged file is refused before they run.
  TFileImage image;
  if (!image.Load(path, error)) return nullptr;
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
    const TReportedFinding& first = report.Findings.front();
    error = path + " is damaged (offset " + std::to_string(first.Offset) + ": " + first.Message +
            "); see jxdb check and jxdb repair";
    return nullptr;
  }
  // The file holds both types or none, and a read-only one holds both: nothing is refused here.
  return std::unique_ptr<TToolTree>(
      new TToolTree(path, scan.DatabaseName(), access == ACCESS_READ ? 0 : OPEN_WRITE, growStep));
}

int64_t NowNanoseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

bool SplitPath(const std::string& path, std::vector<std::string>& components, std::string& error) {
  components.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") {
      error = "'" + path + "': '" + part + "' is not a name here";
      return false;
    }
    if (!part.empty()) components.push_back(part);
    start = end + 1;
  }
  return true;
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
