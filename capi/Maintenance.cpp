// <jxdb/c.h>: the checkers, compaction and backup.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "jxdb/capi/Boundary.h"
#include "jxdb/common/Storage.h"
#include "jxdb/database/DatabaseChecker.h"
#include "jxdb/database/offline/FileImage.h"
#include "jxdb/database/offline/StoreScan.h"
#include "jxdb/treedatabase/TreeChecker.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace jxdb;
using namespace jxdb::capi;

namespace {

// Writes bytes to a new file name, synced, through the system's storage. Raises MSG_FILE_ERROR.
void WriteNewFile(const TFileName& name, const char* path, const std::vector<char>& bytes) {
  std::unique_ptr<TStorage> storage = CreateSystemStorage();
  std::string reason;
  if (!storage->Open(name, true, true, reason))
    ThrowMessage(MSG_FILE_ERROR, std::string("cannot create ") + path + ": " + reason);
  try {
    storage->Map(bytes.size());
    std::memcpy(storage->GetStart(), bytes.data(), bytes.size());
    storage->Flush();
  } catch (...) {
    storage->Close();
    storage->Remove(name);
    throw;
  }
  storage->Close();
}

// Renames from to to, replacing to; false when the system refuses.
bool ReplaceFile(const char* from, const char* to) {
#if defined(_WIN32)
  auto wide = [](const char* utf8) {
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring text(static_cast<size_t>(length > 0 ? length : 1), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text.data(), length);
    return text;
  };
  return ::MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  return std::rename(from, to) == 0;
#endif
}

bool SameFile(const char* a, const char* b) {
  std::error_code error;
  return std::filesystem::equivalent(std::filesystem::u8path(a), std::filesystem::u8path(b), error);
}

void AppendFindings(std::vector<jxdb_finding>& out, std::vector<std::string>& messages,
                    const std::vector<TCheckFinding>& findings, int32_t checker) {
  for (const TCheckFinding& finding : findings) {
    jxdb_finding plain{};
    plain.offset = finding.Offset;
    plain.kind = static_cast<int32_t>(finding.Kind);
    plain.checker = checker;
    out.push_back(plain);
    messages.push_back(finding.Message);
  }
}

// The store's checker and, on a tree handle, the tree's, at most budget findings in all: the
// plain findings in found, their words in messages.
void RunCheckers(const jxdb_db& db, size_t budget, std::vector<jxdb_finding>& found,
                 std::vector<std::string>& messages) {
  TDatabaseChecker store(*db.Database);
  store.CheckChains(db.Tree != nullptr);  // every record of the tree's types has a chain
  AppendFindings(found, messages, store.Run(budget), JXDB_CHECKER_STORE);
  if (db.Tree != nullptr && found.size() < budget)
    AppendFindings(found, messages, TTreeChecker(*db.Tree).Run(budget - found.size()),
                   JXDB_CHECKER_TREE);
}

}  // namespace

extern "C" {

int JXDB_CALL jxdb_check(jxdb_db* db, uint32_t max_findings, jxdb_finding** findings,
                         size_t* count) {
  return Call([&] {
    OpenDatabase(db);
    RequirePointer(findings, "findings");
    RequirePointer(count, "count");
    std::vector<jxdb_finding> found;
    std::vector<std::string> messages;
    RunCheckers(*db, max_findings == 0 ? 1 : max_findings, found, messages);
    TBlockBuilder<jxdb_finding> block(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
      block[i] = found[i];
      block.SetString(i, &jxdb_finding::message, messages[i]);
    }
    *findings = block.Finish();
    *count = found.size();
  });
}

int JXDB_CALL jxdb_compact(jxdb_db* db, uint32_t* bytes_cut) {
  return Call([&] {
    TDatabase& database = OpenDatabase(db);
    // Compaction moves records by what the file says of them: on a damaged file it would read
    // and write wherever a bad link points. The checkers go first, and a finding refuses it.
    if (!database.ReadOnly()) {
      std::vector<jxdb_finding> found;
      std::vector<std::string> messages;
      RunCheckers(*db, 1, found, messages);
      if (!found.empty())
        ThrowDamaged(found[0].offset, messages[0] + "; nothing was compacted (run jxdb_check)");
    }
    const unsigned cut = database.Compact();
    if (bytes_cut != nullptr) *bytes_cut = cut;
  });
}

int JXDB_CALL jxdb_backup(const char* file, const char* copy, int replace, uint64_t* size) {
  return Call([&] {
    const TFileName source = FileNameOf(file);
    const TFileName target = FileNameOf(copy);
    if (SameFile(file, copy)) Refuse(std::string(copy) + " is the database file itself");
    if (replace == 0 && CreateSystemStorage()->Exists(target))
      Refuse(std::string(copy) + " exists (pass replace to overwrite it)");
    if (!CreateSystemStorage()->Exists(source))
      ThrowMessage(MSG_MISSING_READ_ONLY, std::string(file) + ": no such file");
    TFileImage image(ReadWholeFileLocked(source));
    const TStoreScan scan(image);
    if (!scan.HasHeader() || !scan.HasSignature())
      ThrowMessage(MSG_BAD_FILE, std::string(file) + ": not a jxdb database; nothing copied");
    const std::string temporary = std::string(copy) + ".tmp-jxdb";
    const std::vector<char> bytes(image.Data(), image.Data() + image.Size());
    WriteNewFile(FileNameOf(temporary.c_str()), temporary.c_str(), bytes);
    if (!ReplaceFile(temporary.c_str(), copy)) {
      CreateSystemStorage()->Remove(FileNameOf(temporary.c_str()));
      ThrowMessage(MSG_FILE_ERROR, std::string("cannot replace ") + copy);
    }
    if (size != nullptr) *size = bytes.size();
  });
}

}  // extern "C"
