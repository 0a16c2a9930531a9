#include "ToolTree.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "common/MbCompare.h"
#include "core/Files.h"
#include "database/RecordMaker.h"
#include "treedatabase/TreeChecker.h"

namespace jxdb::tool {

namespace {

bool CollectOffset(unsigned int offset, const TDatabase*, void* user) {
  static_cast<std::vector<unsigned>*>(user)->push_back(offset);
  return false;
}

std::unique_ptr<TRecordMaker> MakeItemImage(short type, const std::string& name,
                                            const TItemFields& fields, const std::string& value) {
  // Links zero: a new item is attached afterwards, and an update keeps the stored links.
  char fixed[ITEM_BASE_SIZE] = {};
  std::memcpy(fixed + ITEM_CLIENT_DATA_OFFSET, &fields, sizeof fields);
  auto maker =
      std::make_unique<TRecordMaker>(type, static_cast<unsigned short>(ITEM_BASE_SIZE), fixed);
  maker->AppendVarString(VAR_TAG_NAME, name.c_str());
  maker->AppendVarData(VAR_TAG_VALUE, value.data(), static_cast<unsigned>(value.size()));
  maker->AppendVarStop();
  return maker;
}

// Every command that writes works through commits: the whole command (an import: each batch)
// reaches the file at once or not at all, whenever the process is killed.
constexpr int WRITE_MODE = OPEN_WRITE | OPEN_JOURNALED;

}  // namespace

TTreeSchema ToolSchema() {
  TTreeSchema schema;
  schema.AddHierarchy(FOLDER_TYPE_NAME).AddItemType(ITEM_TYPE_NAME, {FOLDER_TYPE_NAME});
  return schema;
}

TToolTree::TToolTree(const std::string& path, const std::string& name, int mode, unsigned growStep)
    : TSchemaTreeDatabase(TFileName(path.c_str()), name.c_str(), mode, growStep, ToolSchema()),
      m_Folder(GetSchema().GetType(FOLDER_TYPE_NAME)),
      m_Item(GetSchema().GetType(ITEM_TYPE_NAME)) {}

std::unique_ptr<TToolTree> TToolTree::Open(const std::string& path, EOpenAccess access,
                                           unsigned growStep, std::string& error) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    if (access != ACCESS_CREATE) {
      error = path + ": no such database file";
      return nullptr;
    }
    return std::unique_ptr<TToolTree>(
        new TToolTree(path, DEFAULT_DATABASE_NAME, WRITE_MODE, growStep));
  }
  // The tree operations trust the file's lists; a damaged file is refused before they run.
  // A reader holds the reader lock for as long as it reads: no commit lands half under it.
  std::unique_ptr<TReadLock> lock = std::make_unique<TReadLock>(path);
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
    // A writer's change in progress reads like damage: no repair is advised while it writes.
    if (IsOpenForWritingElsewhere(path)) {
      error = path +
              " is in use by a writer (open for writing elsewhere) and was read in the "
              "middle of a change; try again once the writer has closed it";
      return nullptr;
    }
    const TReportedFinding& first = report.Findings.front();
    error = path + " is damaged (offset " + std::to_string(first.Offset) + ": " + first.Message +
            "); see jxdb check and jxdb repair";
    return nullptr;
  }
  // The file holds both types or none, and a read-only one holds both: nothing is refused here.
  std::unique_ptr<TToolTree> tree(
      new TToolTree(path, scan.DatabaseName(), access == ACCESS_READ ? 0 : WRITE_MODE, growStep));
  if (access == ACCESS_READ) tree->m_ReadLock = std::move(lock);
  return tree;
}

std::vector<unsigned> TToolTree::GetChildren(unsigned folder) {
  std::vector<unsigned> children;
  ForEach(folder, m_Folder, false, CollectOffset, &children);
  return children;
}

std::string TToolTree::GetName(unsigned offset) const {
  unsigned length = 0;
  const char* name = static_cast<const char*>(GetVarData(offset, VAR_TAG_NAME, &length));
  if (!name) return std::string();
  return std::string(name, strnlen(name, length));
}

unsigned TToolTree::FindChildFolder(unsigned parent, const std::string& name) {
  for (unsigned child : GetChildren(parent)) {
    if (GetType(child) != m_Folder) break;  // folders lead every list
    std::string own = GetName(child);
    if (!own.empty() && MbsICompare(own.c_str(), name.c_str()) == 0) return child;
  }
  return 0;
}

unsigned TToolTree::FindChildItem(unsigned parent, const std::string& name) {
  std::vector<unsigned> children = GetChildren(parent);
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (GetType(*it) != m_Item) continue;
    std::string own = GetName(*it);
    if (!own.empty() && MbsICompare(own.c_str(), name.c_str()) == 0) return *it;
  }
  return 0;
}

TItemFields TToolTree::GetItemFields(unsigned offset) const {
  TItemFields fields{};
  const TBaseRecord* record = GetRecordPtr(offset);
  if (record->RealSize >= ITEM_BASE_SIZE)
    std::memcpy(&fields, reinterpret_cast<const char*>(record) + ITEM_CLIENT_DATA_OFFSET,
                sizeof fields);
  return fields;
}

std::string TToolTree::GetItemValue(unsigned offset) const {
  unsigned length = 0;
  const char* value = static_cast<const char*>(GetVarData(offset, VAR_TAG_VALUE, &length));
  return value ? std::string(value, length) : std::string();
}

void TToolTree::GetFolderCounts(unsigned folder, int& folders, int& items) const {
  const TDatabaseFolder* record = GetFolderPtr(folder);
  folders = record->NumFolderChildren;
  items = record->NumNonFolderChildren;
}

unsigned TToolTree::MakeFolder(unsigned parent, const std::string& name) {
  if (unsigned existing = FindChildFolder(parent, name)) return existing;
  TRecordMaker maker(m_Folder, static_cast<unsigned short>(FOLDER_CLIENT_DATA_OFFSET), nullptr);
  maker.AppendVarString(VAR_TAG_NAME, name.c_str());
  maker.AppendVarStop();
  const unsigned offset = AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
  try {
    SetParent(offset, parent, m_Folder);
  } catch (...) {
    EraseRecord(offset);
    throw;
  }
  return offset;
}

unsigned TToolTree::AddItem(unsigned parent, const std::string& name, const TItemFields& fields,
                            const std::string& value) {
  std::unique_ptr<TRecordMaker> maker = MakeItemImage(m_Item, name, fields, value);
  const unsigned offset = AddRecord(static_cast<const TBaseRecord*>(maker->GetRecordPtr()));
  try {
    SetParent(offset, parent, m_Folder);
  } catch (...) {
    EraseRecord(offset);
    throw;
  }
  return offset;
}

void TToolTree::SetItem(unsigned* offset, const TItemFields& fields, const std::string& value) {
  std::unique_ptr<TRecordMaker> maker = MakeItemImage(m_Item, GetName(*offset), fields, value);
  UpdateRecord(offset, static_cast<const TBaseRecord*>(maker->GetRecordPtr()));
}

int64_t NowNanoseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

bool IsValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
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
  TTreeSchema schema = ToolSchema();
  schema.Bind({types.Folder, types.Item});
  TTreeChecker checker(scan.Image().Data(), scan.Image().Size(), schema.GetAnswers());
  for (const TCheckFinding& finding : checker.Run(maxFindings))
    findings.push_back({finding.Offset, "tree", finding.Message});
}

}  // namespace jxdb::tool
