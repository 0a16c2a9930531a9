// check on the trees of other hosts: the layout is recognised from the records (folders' data
// at 62, items' at 28 + 12n, the Parent fields and root slots tying each link to a hierarchy)
// and the tree checker runs with it; a layout that does not tell one runs no tree checker and
// reports nothing on that account.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "ToolFixture.h"
#include "jxdb/database/Database.h"
#include "jxdb/database/RecordMaker.h"
#include "jxdb/treedatabase/TreeFormat.h"
#include "jxdb/treedatabase/TreeSchema.h"

namespace jxdb::test {
namespace {

class HostTreeCheckTest : public TToolTest {
 protected:
  nlohmann::json CheckJson(const std::string& db, int exitCode) {
    TToolRun run = Jxdb({"check", db, "--json"});
    EXPECT_EQ(run.ExitCode, exitCode) << run.Out;
    return nlohmann::json::parse(run.Out);
  }
  static bool HasNote(const nlohmann::json& report, const std::string& text) {
    for (const auto& note : report.at("notes"))
      if (note.get<std::string>().find(text) != std::string::npos) return true;
    return false;
  }
};

// The example host's file is recognised (two hierarchies, a document type with a link to each)
// and clean; damage to its lists, which the checksums do not cover, is the tree checker's
// finding at the record or type entry planted in.
TEST_F(HostTreeCheckTest, TheCatalogueExamplesTreeIsRecognisedAndItsDamageFound) {
#ifndef JXDB_EXAMPLE_CATALOGUE_PATH
  GTEST_SKIP() << "the examples are not built";
#else
  const std::string db = File("catalogue.jxdb");
  const std::string make = std::string(JXDB_EXAMPLE_CATALOGUE_PATH) + " " + db + " >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const std::string pristine = ReadFileBytes(db);

  TToolRun text = Jxdb({"check", db});
  EXPECT_EQ(text.ExitCode, 0) << text.Out;
  EXPECT_NE(text.Out.find(": clean (store and tree)"), std::string::npos) << text.Out;
  EXPECT_NE(text.Out.find("hierarchies Folders (0), Tags (1); items Document (2) with 2 links "
                          "(Folders, Tags)"),
            std::string::npos)
      << text.Out;
  const nlohmann::json sound = CheckJson(db, 0);
  EXPECT_TRUE(sound.at("tree_checked").get<bool>());
  EXPECT_EQ(sound.at("tree_schema"), "host");
  EXPECT_TRUE(sound.at("findings").empty());
  // The offsets given instead of found make no difference.
  TToolRun given = Jxdb({"check", db, "--client-offset", "Folders=62", "--client-offset", "Tags=62",
                         "--client-offset", "Document=52"});
  EXPECT_EQ(given.ExitCode, 0) << given.Out;
  EXPECT_NE(given.Out.find(": clean (store and tree)"), std::string::npos) << given.Out;

  struct TCase {
    const char* Name;
    // Plants the damage; returns the offset the finding must name.
    std::function<unsigned(TRawFile&)> Plant;
  };
  const std::vector<TCase> cases = {
      {"a document's PrevBrother in its folder cleared",
       [](TRawFile& raw) {
         const unsigned doc = raw.RecordHolding("Interfaces (draft 2)");
         raw.SetU32(doc + ITEM_HEADER_SIZE + 8, 0);
         return doc;
       }},
      {"a document's Parent naming a tag instead of its folder",
       [](TRawFile& raw) {
         const unsigned doc = raw.RecordHolding("Requirements v0");
         raw.SetU32(doc + ITEM_HEADER_SIZE, raw.RecordHolding("urgent"));
         return doc;
       }},
      {"a tag folder's item count off by one",
       [](TRawFile& raw) {
         const unsigned tag = raw.RecordHolding("review");
         uint32_t items = 0;
         std::memcpy(&items, &raw.Bytes()[tag + 54], 4);
         raw.SetU32(tag + 54, items + 1);
         return tag;
       }},
      {"the Tags root level's last slot cleared",
       [](TRawFile& raw) {
         raw.Info(1).RootLast = 0;
         return raw.Header().TypeTable + ITEM_HEADER_SIZE + RECORD_INFO_SIZE * 1;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(db, pristine);
    unsigned at = 0;
    {
      TRawFile raw(db);
      at = c.Plant(raw);
      raw.Save();
    }
    const nlohmann::json report = CheckJson(db, 1);
    EXPECT_TRUE(report.at("tree_checked").get<bool>());
    bool found = false;
    for (const auto& finding : report.at("findings")) {
      EXPECT_EQ(finding.at("kind"), "tree") << finding;
      if (finding.at("offset").get<unsigned>() == at) found = true;
    }
    EXPECT_TRUE(found) << "no finding at " << at << ": " << report.dump();
  }
#endif
}

// A library host whose second link no record ties to a hierarchy: the checksums allow one link
// or two, so the tree checker does not run and the file stays clean; once one book is lent, the
// Parent field tells, and the tree is checked.
TEST_F(HostTreeCheckTest, ALayoutThatAllowsTwoReadingsRunsNoTreeChecker) {
  const std::string db = File("library.jxdb");
  TTreeSchema schema;
  schema.AddHierarchy("Shelves").AddHierarchy("Loans").AddItemType("Book", {"Shelves", "Loans"});
  {
    TSchemaTreeDatabase library(db.c_str(), "Library", OPEN_WRITE, 16 * 1024, schema);
    const short shelves = library.GetSchema().GetType("Shelves");
    const short book = library.GetSchema().GetType("Book");
    const unsigned fiction = library.CreateFolder(L"fiction", 0, shelves);
    const unsigned poetry = library.CreateFolder(L"poetry", 0, shelves);
    for (const char* title : {"Dune", "Emma", "Odes"}) {
      // Two links, then the chain of variable data.
      TRecordMaker maker(book, ITEM_HEADER_SIZE + 2 * TREE_LINK_SIZE, nullptr);
      maker.AppendVarString(VAR_TAG_NAME, title);
      maker.AppendVarStop();
      const unsigned record =
          library.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
      library.SetParent(record, title[0] == 'O' ? poetry : fiction, shelves);
    }
  }
  const nlohmann::json unclear = CheckJson(db, 0);
  EXPECT_FALSE(unclear.at("tree_checked").get<bool>());
  EXPECT_TRUE(unclear.at("tree_schema").is_null());
  EXPECT_TRUE(unclear.at("findings").empty()) << unclear.dump();
  EXPECT_TRUE(HasNote(unclear,
                      "tree: the tree checker did not run: type Book (2): its records' "
                      "checksums allow 1, 2 links"))
      << unclear.dump();

  {
    TSchemaTreeDatabase library(db.c_str(), "Library", OPEN_WRITE, 16 * 1024, schema);
    const short shelves = library.GetSchema().GetType("Shelves");
    const short loans = library.GetSchema().GetType("Loans");
    const unsigned alice = library.CreateFolder(L"alice", 0, loans);
    const unsigned emma =
        library.FindItem(L"Emma", library.FindPath(L"fiction", shelves, 0), shelves);
    ASSERT_NE(emma, 0u);
    library.SetParent(emma, alice, loans);
  }
  const nlohmann::json lent = CheckJson(db, 0);
  EXPECT_TRUE(lent.at("tree_checked").get<bool>()) << lent.dump();
  EXPECT_TRUE(HasNote(lent, "items Book (2) with 2 links (Shelves, Loans)")) << lent.dump();
}

// Layouts without lists of the tree database's links: a host's plain type whose data begin at
// 62 behind bytes of its own is no folder type, so no tree is suggested; items that sit only at
// a root level are tied to their hierarchy by its root slots.
TEST_F(HostTreeCheckTest, RootSlotsTieRootItemsAndAPlainTypeAt62IsNoFolder) {
  class TOwnHeaderHost : public TDatabase {
   public:
    explicit TOwnHeaderHost(const std::string& path)
        : TDatabase(TFileName(path.c_str()), "host", OPEN_WRITE, 4096) {}
    unsigned int GetClientDataOffset(short) const override { return FOLDER_CLIENT_DATA_OFFSET; }
  };
  const std::string plain = File("plain.jxdb");
  {
    TOwnHeaderHost host(plain);
    ASSERT_EQ(host.RegisterType("Sample", 0), 0);
    for (int i = 0; i < 3; ++i) {
      TRecordMaker maker(0, FOLDER_CLIENT_DATA_OFFSET, nullptr);
      std::memset(static_cast<char*>(maker.GetRecordPtr()) + ITEM_HEADER_SIZE, 0x5A + i,
                  FOLDER_CLIENT_DATA_OFFSET - ITEM_HEADER_SIZE);
      maker.AppendVarString(VAR_TAG_NAME, "sample");
      maker.AppendVarStop();
      host.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
    }
  }
  const nlohmann::json none = CheckJson(plain, 0);
  EXPECT_FALSE(none.at("tree_checked").get<bool>());
  EXPECT_FALSE(HasNote(none, "tree:")) << none.dump();

  const std::string db = File("notes.jxdb");
  TTreeSchema schema;
  schema.AddHierarchy("Labels").AddItemType("Note", {"Labels"});
  {
    TSchemaTreeDatabase notes(db.c_str(), "Notes", OPEN_WRITE, 16 * 1024, schema);
    const short labels = notes.GetSchema().GetType("Labels");
    const short note = notes.GetSchema().GetType("Note");
    notes.CreateFolder(L"inbox", 0, labels);  // empty: no Parent field names it
    for (const char* title : {"first", "second", "third"}) {
      TRecordMaker maker(note, ITEM_HEADER_SIZE + TREE_LINK_SIZE, nullptr);
      maker.AppendVarString(VAR_TAG_NAME, title);
      maker.AppendVarStop();
      notes.SetParent(notes.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr())), 0,
                      labels);
    }
  }
  const nlohmann::json rooted = CheckJson(db, 0);
  EXPECT_TRUE(rooted.at("tree_checked").get<bool>()) << rooted.dump();
  EXPECT_TRUE(HasNote(rooted, "hierarchies Labels (0); items Note (1) with 1 link (Labels)"))
      << rooted.dump();
  {
    TRawFile raw(db);
    const unsigned second = raw.RecordHolding("second");
    raw.SetU32(second + ITEM_HEADER_SIZE + 4, 0);  // the root list ends early
    raw.Save();
  }
  const nlohmann::json cut = CheckJson(db, 1);
  EXPECT_TRUE(cut.at("tree_checked").get<bool>()) << cut.dump();
  ASSERT_FALSE(cut.at("findings").empty());
  for (const auto& finding : cut.at("findings")) EXPECT_EQ(finding.at("kind"), "tree") << finding;
}

}  // namespace
}  // namespace jxdb::test
