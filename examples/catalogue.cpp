// A document catalogue on the tree database: the model to copy for a host of your own.
//
// Two hierarchies, Folders and Tags, and one item type, Document, whose records sit in both at
// once. The program creates folder paths, adds documents with a fixed field and variable data,
// renames, moves a folder so that it merges with its namesake, walks and prints both trees,
// erases, and checks the file with both checkers.
//
// Run: example_catalogue [file]   (default catalogue.jxdb; the file is created afresh)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jxdb/jxdb.h"

namespace {

using jxdb::TTreeDatabase;

// Our own variable-data tag; VAR_TAG_NAME (1) holds every record's name.
constexpr short TAG_AUTHOR = 2;

// The host declares its types once; the schema registers them in the order declared (so every
// new file gets the same bytes) and answers the tree's four questions about them: which types
// are folders, how many links a type carries and which hierarchy each link serves. Those answers
// decide where each record keeps its links, so a file must always be opened with one schema.
jxdb::TTreeSchema CatalogueSchema() {
  jxdb::TTreeSchema schema;
  schema.AddHierarchy("Folders")
      .AddHierarchy("Tags")
      // A document's link 0 serves Folders, link 1 Tags.
      .AddItemType("Document", {"Folders", "Tags"});
  return schema;
}

class TCatalogue : public jxdb::TSchemaTreeDatabase {
 public:
  // Registering is idempotent: on a later open the same names give the same indexes.
  explicit TCatalogue(const char* path)
      : TSchemaTreeDatabase(path, "Catalogue", jxdb::OPEN_WRITE, 64 * 1024, CatalogueSchema()),
        m_Folders(GetSchema().GetType("Folders")),
        m_Tags(GetSchema().GetType("Tags")),
        m_Document(GetSchema().GetType("Document")) {}

  // A new document: links zero (the builder starts from zero bytes), then our fixed field, a
  // year, right behind the links, then the variable data. Returns its offset.
  unsigned AddDocument(const char* title, const char* author, uint32_t year) {
    const unsigned clientData = GetClientDataOffset(m_Document);  // 28 + 2 links * 12 = 52
    jxdb::TRecordMaker maker(m_Document, static_cast<unsigned short>(clientData + 4), nullptr);
    std::memcpy(static_cast<char*>(maker.GetRecordPtr()) + clientData, &year, sizeof year);
    maker.AppendVarString(jxdb::VAR_TAG_NAME, title);
    maker.AppendVarString(TAG_AUTHOR, author);
    maker.AppendVarStop();
    return AddRecord(static_cast<const jxdb::TBaseRecord*>(maker.GetRecordPtr()));
  }
  uint32_t GetYear(unsigned document) const {
    return static_cast<uint32_t>(ReadInt32(document, GetClientDataOffset(m_Document)));
  }

  short Folders() const { return m_Folders; }
  short Tags() const { return m_Tags; }

 private:
  short m_Folders;
  short m_Tags;
  short m_Document;
};

// Printing a tree: ForEach without recursion hands over one list head to tail (folders first);
// the callback prints each member and descends into folders itself, one indent deeper.
struct TPrinter {
  TCatalogue* Db;
  short Hierarchy;
  int Depth;
};

bool PrintMember(unsigned offset, const jxdb::TDatabase*, void* user) {
  TPrinter* p = static_cast<TPrinter*>(user);
  TCatalogue& db = *p->Db;
  const std::string indent(2 * static_cast<size_t>(p->Depth), ' ');
  if (db.IsFolder(offset)) {
    const char* name = db.GetFolderName(offset);  // points into the view: use it at once
    std::printf("%s%s\\\n", indent.c_str(), name ? name : "(unnamed)");
    TPrinter below{p->Db, p->Hierarchy, p->Depth + 1};
    db.ForEach(offset, p->Hierarchy, false, PrintMember, &below);
  } else {
    std::printf("%s%s (%s, %u)\n", indent.c_str(),
                db.GetVarString(offset, jxdb::VAR_TAG_NAME).c_str(),
                db.GetVarString(offset, TAG_AUTHOR).c_str(), db.GetYear(offset));
  }
  return false;  // go on
}

void PrintTree(TCatalogue& db, short hierarchy, const char* title) {
  std::printf("-- %s\n", title);
  TPrinter printer{&db, hierarchy, 1};
  db.ForEach(0, hierarchy, false, PrintMember, &printer);
}

// Both checkers: the store's (chain, lists, checksums) and the tree's (links, counters).
bool Check(const TCatalogue& db) {
  std::vector<jxdb::TCheckFinding> findings = jxdb::TDatabaseChecker(db).Run();
  std::vector<jxdb::TCheckFinding> tree = jxdb::TTreeChecker(db).Run();
  findings.insert(findings.end(), tree.begin(), tree.end());
  std::printf("-- check: %s\n", findings.empty() ? "clean" : "damaged");
  if (!findings.empty()) std::printf("%s", jxdb::FormatFindings(findings).c_str());
  return findings.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "catalogue.jxdb";
  std::remove(path);
  try {
    TCatalogue db(path);
    const short folders = db.Folders();
    const short tags = db.Tags();

    // Paths: every missing level is created, existing ones are reused (names ignore case).
    const unsigned designs = db.CreatePath(L"Projects\\Apollo\\Designs", folders, 0);
    const unsigned notes = db.CreatePath(L"Projects\\Apollo\\Notes", folders, 0);
    const unsigned oldDesigns = db.CreatePath(L"Archive\\Apollo\\designs", folders, 0);
    const unsigned urgent = db.CreateFolder(L"urgent", 0, tags);
    const unsigned review = db.CreateFolder(L"review", 0, tags);

    // Documents, each in one folder and under one tag.
    struct TDoc {
      const char* title;
      const char* author;
      uint32_t year;
      unsigned folder;
      unsigned tag;
    };
    const TDoc docs[] = {{"Requirements", "Ada", 2024, designs, review},
                         {"Interfaces", "Grace", 2024, designs, urgent},
                         {"Kick-off minutes", "Linus", 2025, notes, review},
                         {"Requirements v0", "Ada", 2021, oldDesigns, review},
                         {"Budget 2021", "Ken", 2021, oldDesigns, urgent}};
    for (const TDoc& d : docs) {
      const unsigned doc = db.AddDocument(d.title, d.author, d.year);  // may grow the file
      db.SetParent(doc, d.folder, folders);  // items join a list at its tail
      db.SetParent(doc, d.tag, tags);
    }
    PrintTree(db, folders, "folders as created");
    PrintTree(db, tags, "tags as created");

    // Renaming: RenameFolder takes the offset by address, since a longer name may move the
    // record; every link that named it follows.
    unsigned folder = db.FindPath(L"Projects\\Apollo\\Notes", folders, 0);
    db.RenameFolder(&folder, L"Meeting notes and minutes of the Apollo project");
    unsigned item = db.FindItem(L"interfaces", designs, folders);
    db.RenameItem(&item, "Interfaces (draft 2)");

    // Moving with a merge: Archive\Apollo meets Projects\Apollo, so its contents go in one by
    // one, and its "designs" merges into "Designs" in turn; the emptied folders are freed. Move2
    // takes each moved document out of every hierarchy and files it in this one alone, so the
    // archived documents lose their tags; ChangeParent moves within one hierarchy and keeps them.
    const unsigned archived = db.FindPath(L"Archive\\Apollo", folders, 0);
    db.Move2(archived, db.FindPath(L"Projects", folders, 0), folders);
    PrintTree(db, folders, "folders after renaming and merging Archive\\Apollo into Projects");
    PrintTree(db, tags, "tags after the merge");

    // Counting reads the folder counters: from the root level with recursion it gives every
    // document; from a folder without recursion, the documents of the folders directly in it.
    std::printf("-- %d documents in all, %d in the folders of Projects\\Apollo\n",
                db.GetNumChildren(0, folders, true, TTreeDatabase::COUNT_ITEMS),
                db.GetNumChildren(db.FindPath(L"Projects\\Apollo", folders, 0), folders, false,
                                  TTreeDatabase::COUNT_ITEMS));
    const unsigned budget = db.FindItem(L"Budget 2021", designs, folders);
    std::printf("-- \"Budget 2021\" is filed in %s\n", db.GetPath(budget, folders, false).c_str());

    // Erasing: Erase takes a document out of both hierarchies before it frees it; DeleteTree
    // frees a folder with all it holds.
    db.Erase(budget);
    db.DeleteTree(db.FindPath(L"Archive", folders, 0), folders);
    PrintTree(db, tags, "tags after erasing \"Budget 2021\"");

    return Check(db) ? 0 : 2;
  } catch (const jxdb::TException& e) {
    std::fprintf(stderr, "error %u: %s\n", e.GetMessageId(), e.what());
    return 1;
  }
}
