// The ready-made folder tree: what paths name, values in and out, listing and walking, moving,
// renaming and removing, with both checkers after every test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TreeFixture.h"
#include "jxdb/treedatabase/FolderTree.h"
#include "support/Errors.h"

namespace jxdb::test {
namespace {

using TNode = TFolderTree::TNode;

class FolderTreeTest : public TTempDirTest {
 protected:
  void SetUp() override { m_Tree = std::make_unique<TFolderTree>(File("tree.jxdb").c_str()); }
  void TearDown() override {
    if (m_Tree) {
      EXPECT_EQ(CheckAll(*m_Tree), "");
    }
  }
  TFolderTree& Tree() { return *m_Tree; }
  // The names of the folder's members in list order, folders marked with a trailing '/'.
  std::string Listing(const std::string& path) {
    std::string text;
    for (const TFolderTree::TEntry& entry : Tree().List(path))
      text += (text.empty() ? "" : " ") + entry.Name + (entry.Node.IsFolder() ? "/" : "");
    return text;
  }
  std::string Value(const std::string& path) {
    std::optional<std::string_view> value = Tree().Get(path);
    return value ? std::string(*value) : std::string("<none>");
  }

  std::unique_ptr<TFolderTree> m_Tree;
};

// A tree of docs/ (letters/ with hello.txt, readme), notes and the file's root level.
void Populate(TFolderTree& tree) {
  tree.Put("docs/letters/hello.txt", "hello");
  tree.Put("docs/readme", "read me");
  tree.Put("notes", "n");
}

TEST_F(FolderTreeTest, PathsNameWhatTheTreeHolds) {
  Populate(Tree());
  const unsigned docs = Tree().Find("docs").Offset;
  const unsigned letters = Tree().Find("docs/letters").Offset;
  const unsigned hello = Tree().Find("docs/letters/hello.txt").Offset;
  struct TCase {
    const char* Path;
    TFolderTree::ENodeKind Kind;
    unsigned Offset;
  };
  const TCase cases[] = {
      {"", TFolderTree::NODE_FOLDER, 0},
      {"/", TFolderTree::NODE_FOLDER, 0},
      {"\\//", TFolderTree::NODE_FOLDER, 0},
      {"docs", TFolderTree::NODE_FOLDER, docs},
      {"/docs/", TFolderTree::NODE_FOLDER, docs},
      {"DOCS\\Letters", TFolderTree::NODE_FOLDER, letters},
      {"docs//letters///", TFolderTree::NODE_FOLDER, letters},
      {"docs/letters/hello.txt", TFolderTree::NODE_ITEM, hello},
      {"Docs\\LETTERS\\Hello.TXT", TFolderTree::NODE_ITEM, hello},
      {"docs/letters/hello", TFolderTree::NODE_NONE, 0},        // no prefix match
      {"docs/letters/hello.txt/x", TFolderTree::NODE_NONE, 0},  // an item holds nothing
      {"docs/hello.txt", TFolderTree::NODE_NONE, 0},            // only its own folder
      {"letters", TFolderTree::NODE_NONE, 0},
      {"nothing/letters", TFolderTree::NODE_NONE, 0},
      {"notes", TFolderTree::NODE_ITEM, Tree().Find("notes").Offset},
  };
  for (const TCase& c : cases) {
    const TNode node = Tree().Find(c.Path);
    EXPECT_EQ(node.Kind, c.Kind) << c.Path;
    EXPECT_EQ(node.Offset, c.Offset) << c.Path;
  }
  EXPECT_NE(docs, 0u);
  EXPECT_NE(hello, 0u);
}

TEST_F(FolderTreeTest, EveryPathCallRefusesDotComponentsAndWhatItCannotDo) {
  Populate(Tree());
  const std::string before(Tree().GetViewStart(), Tree().GetMappedSize());
  struct TCase {
    const char* What;
    std::function<void()> Call;
    unsigned Id;
  };
  TFolderTree& t = Tree();
  const TCase cases[] = {
      {"find .", [&] { t.Find("docs/./letters"); }, MSG_BAD_ARGUMENT},
      {"get ..", [&] { t.Get("docs/../notes"); }, MSG_BAD_ARGUMENT},
      {"put ..", [&] { t.Put("..", "x"); }, MSG_BAD_ARGUMENT},
      {"mkdir .", [&] { t.MakeFolders("a/."); }, MSG_BAD_ARGUMENT},
      {"list ..", [&] { t.List(".."); }, MSG_BAD_ARGUMENT},
      {"remove .", [&] { t.Remove("."); }, MSG_BAD_ARGUMENT},
      {"put root", [&] { t.Put("/", "x"); }, MSG_BAD_ARGUMENT},
      {"put on a folder", [&] { t.Put("docs/letters", "x"); }, MSG_BAD_ARGUMENT},
      {"put below an item", [&] { t.Put("notes/x", "x"); }, MSG_BAD_ARGUMENT},
      {"put below an item, deeper", [&] { t.Put("docs/readme/a/b", "x"); }, MSG_BAD_ARGUMENT},
      {"put a NUL name", [&] { t.Put(std::string("a\0b", 3), "x"); }, MSG_BAD_ARGUMENT},
      {"mkdir through an item", [&] { t.MakeFolders("docs/readme/sub"); }, MSG_BAD_ARGUMENT},
      {"list an item", [&] { t.List("notes"); }, MSG_BAD_ARGUMENT},
      {"list nothing", [&] { t.List("nope"); }, MSG_BAD_ARGUMENT},
      {"walk nothing", [&] { t.Walk("nope", [](const TFolderTree::TEntry&) {}); },
       MSG_BAD_ARGUMENT},
      {"remove root", [&] { t.Remove("/"); }, MSG_BAD_ARGUMENT},
      {"remove a full folder", [&] { t.Remove("docs"); }, MSG_TREE_NOT_EMPTY},
      {"move nothing", [&] { t.Move("nope", "/"); }, MSG_BAD_ARGUMENT},
      {"move root", [&] { t.Move("/", "docs"); }, MSG_BAD_ARGUMENT},
      {"move into an item", [&] { t.Move("docs", "notes"); }, MSG_BAD_ARGUMENT},
      {"move into itself", [&] { t.Move("docs", "docs/letters"); }, MSG_TREE_CYCLE},
      {"rename nothing", [&] { t.Rename("nope", "x"); }, MSG_BAD_ARGUMENT},
      {"rename root", [&] { t.Rename("", "x"); }, MSG_BAD_ARGUMENT},
      {"rename to a path", [&] { t.Rename("notes", "a/b"); }, MSG_BAD_ARGUMENT},
      {"rename to ..", [&] { t.Rename("notes", ".."); }, MSG_BAD_ARGUMENT},
      {"rename to nothing", [&] { t.Rename("notes", ""); }, MSG_BAD_ARGUMENT},
  };
  for (const TCase& c : cases) EXPECT_EQ(MessageOf(c.Call), c.Id) << c.What;
  // Refused calls change nothing.
  EXPECT_EQ(std::string(Tree().GetViewStart(), Tree().GetMappedSize()), before);
}

TEST_F(FolderTreeTest, ValuesGoInAndComeOutByteForByte) {
  const std::string binary("\x00\x01\xff\x00 binary", 11);
  const TNode item = Tree().Put("a/b/c", binary);
  EXPECT_TRUE(item.IsItem());
  EXPECT_EQ(Value("A/B/C"), binary);
  EXPECT_EQ(+Tree().GetItemFields(item.Offset).Size, 11);
  EXPECT_EQ(+Tree().GetItemFields(item.Offset).Kind, TFolderTree::ITEM_KIND_VALUE);

  // An empty value is an item with an empty value, not a missing one.
  Tree().Put("a/empty", "");
  ASSERT_TRUE(Tree().Get("a/empty").has_value());
  EXPECT_EQ(Tree().Get("a/empty")->size(), 0u);
  EXPECT_FALSE(Tree().Get("a/b").has_value());  // a folder
  EXPECT_FALSE(Tree().Get("a/missing").has_value());

  // Putting again replaces the value in place in the list, under the stored name, even when the
  // record has to move; no second item appears.
  Tree().Put("a/z", "last");
  const TNode moved = Tree().Put("A/EMPTY", std::string(5000, 'v'));
  EXPECT_EQ(Value("a/empty"), std::string(5000, 'v'));
  EXPECT_EQ(Tree().GetName(moved.Offset), "empty");
  EXPECT_EQ(Listing("a"), "b/ empty z");

  // The fields given are stored as they are.
  TFolderItemFields fields{};
  fields.Size = 1 << 20;
  fields.MTime = 1234567890123456789;
  fields.Mode = 0644;
  fields.Kind = TFolderTree::ITEM_KIND_SYMLINK;
  const TNode link = Tree().Put("a/link", "target", fields);
  const TFolderItemFields stored = Tree().GetItemFields(link.Offset);
  EXPECT_EQ(+stored.Size, +fields.Size);
  EXPECT_EQ(+stored.MTime, +fields.MTime);
  EXPECT_EQ(+stored.Mode, +fields.Mode);
  EXPECT_EQ(+stored.Kind, +fields.Kind);
}

TEST_F(FolderTreeTest, PutTakesAValueFromTheViewWhileTheFileGrows) {
  // Each value comes from the view itself and each Put makes new folders: the file grows under
  // the value being stored (growth step 4096, values of 3000 bytes).
  m_Tree.reset();
  m_Tree = std::make_unique<TFolderTree>(File("small.jxdb").c_str(), "small", OPEN_WRITE, 4096);
  Tree().Put("seed", std::string(3000, 's'));
  for (int i = 0; i < 20; ++i) {
    const std::string from = i == 0 ? "seed" : "f" + std::to_string(i - 1) + "/v";
    const std::string_view value = *Tree().Get(from);
    Tree().Put("f" + std::to_string(i) + "/v", value);
  }
  EXPECT_EQ(Value("f19/v"), std::string(3000, 's'));
  // And replacing a value with a view of itself.
  Tree().Put("seed", Tree().Get("seed")->substr(1000));
  EXPECT_EQ(Value("seed"), std::string(2000, 's'));
}

TEST_F(FolderTreeTest, AValueInPiecesIsWrittenWhereItHoldsDataAndReadsWhole) {
  // Each case: where the item lands (space reused from an erased item full of old bytes, or the
  // space that growth adds), and what the writer writes. It writes its data, and zeros only
  // where the store does not say they are there already; the checkers run at the end.
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "in a hole left by old bytes" : "in new space");
    const unsigned length = 3 * TDatabase::PIECE_SIZE + 123;
    if (reuse) {
      Tree().Put("old", std::string(length + 4096, 'Q'));
      Tree().Remove("old");
    }
    const std::string name = reuse ? "reused" : "grown";
    unsigned zeroPieces = 0;
    const unsigned folder = Tree().MakeFolders("big").Offset;
    TFolderItemFields fields{length, 5, 0100644, TFolderTree::ITEM_KIND_VALUE};
    const unsigned item = Tree().AddItemInPieces(
        folder, name, fields, length, [&](char* to, uint64_t at, unsigned n, bool zero) {
          // Data in the first bytes and in the second piece's first bytes; zeros elsewhere.
          std::string data(n, '\0');
          for (unsigned i = 0; i < n; ++i) {
            const uint64_t position = at + i;
            if (position < 10 ||
                (position >= TDatabase::PIECE_SIZE && position < TDatabase::PIECE_SIZE + 5))
              data[i] = static_cast<char>('a' + position % 26);
          }
          if (zero && data == std::string(n, '\0')) {
            ++zeroPieces;
            return false;
          }
          std::memcpy(to, data.data(), n);
          return true;
        });
    std::string expected(length, '\0');
    for (unsigned i = 0; i < 10; ++i) expected[i] = static_cast<char>('a' + i % 26);
    for (unsigned i = TDatabase::PIECE_SIZE; i < TDatabase::PIECE_SIZE + 5; ++i)
      expected[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(Tree().GetItemValue(item), expected);
    EXPECT_EQ(Value("big/" + name), expected);
    EXPECT_EQ(+Tree().GetItemFields(item).Mode, 0100644u);
    EXPECT_TRUE(Tree().IsChecksumOk(item));
    // In new space the pieces of zeros are never written; in the reused hole each one is.
    if (reuse)
      EXPECT_EQ(zeroPieces, 0u);
    else
      EXPECT_GE(zeroPieces, 2u);
  }
  // A writer that fails leaves nothing behind.
  EXPECT_THROW(Tree().AddItemInPieces(0, "failed", TFolderItemFields{}, 2 * TDatabase::PIECE_SIZE,
                                      [](char*, uint64_t at, unsigned, bool) -> bool {
                                        if (at > 0) throw std::runtime_error("read failed");
                                        return false;
                                      }),
               std::runtime_error);
  EXPECT_FALSE(Tree().Find("failed"));
}

TEST_F(FolderTreeTest, MakeFoldersFindsOrMakesEachLevel) {
  const TNode made = Tree().MakeFolders("x/y/z");
  EXPECT_TRUE(made.IsFolder());
  EXPECT_EQ(Tree().MakeFolders("X\\Y\\Z").Offset, made.Offset);
  EXPECT_EQ(Tree().Find("x/y/z").Offset, made.Offset);
  EXPECT_TRUE(Tree().MakeFolders("").IsRoot());
  EXPECT_EQ(Tree().GetPath(made.Offset, Tree().GetHierarchy(), true).Str(), "x\\y\\z");
}

TEST_F(FolderTreeTest, ListAndWalkGiveEntriesInTreeOrder) {
  Populate(Tree());
  Tree().MakeFolders("docs/empty");
  // Folders first (the newest first), then items in the order put.
  EXPECT_EQ(Listing("docs"), "empty/ letters/ readme");
  EXPECT_EQ(Listing(""), "docs/ notes");
  const std::vector<TFolderTree::TEntry> entries = Tree().List("DOCS/letters");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Path, "docs/letters/hello.txt");  // the stored names, not the path's

  std::vector<std::string> visited;
  Tree().Walk("", [&](const TFolderTree::TEntry& entry) {
    visited.push_back(std::to_string(entry.Depth) + " " + entry.Path);
  });
  EXPECT_EQ(visited,
            (std::vector<std::string>{"0 docs", "1 docs/empty", "1 docs/letters",
                                      "2 docs/letters/hello.txt", "1 docs/readme", "0 notes"}));
  visited.clear();
  Tree().Walk(
      "docs", [&](const TFolderTree::TEntry& entry) { visited.push_back(entry.Path); }, false);
  EXPECT_EQ(visited, (std::vector<std::string>{"docs/empty", "docs/letters", "docs/readme"}));

  // A visit returning true stops the walk, which returns that node.
  int calls = 0;
  const TNode found = Tree().Walk("", [&](const TFolderTree::TEntry& entry) {
    ++calls;
    return entry.Name == "hello.txt";
  });
  EXPECT_EQ(found.Offset, Tree().Find("docs/letters/hello.txt").Offset);
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(Tree().Walk("", [](const TFolderTree::TEntry&) { return false; }));
}

TEST_F(FolderTreeTest, WalkDescendsAnyDepth) {
  std::string path;
  for (int i = 0; i < 3000; ++i) path += "d/";
  Tree().Put(path + "leaf", "deep");
  int depth = -1;
  Tree().Walk("", [&](const TFolderTree::TEntry& entry) {
    if (entry.Node.IsItem()) depth = entry.Depth;
  });
  EXPECT_EQ(depth, 3000);
  EXPECT_EQ(Value(path + "leaf"), "deep");
}

TEST_F(FolderTreeTest, RemoveTakesItemsEmptyFoldersAndWithRecursionWholeTrees) {
  Populate(Tree());
  Tree().MakeFolders("docs/empty");
  EXPECT_FALSE(Tree().Remove("nothing"));
  EXPECT_FALSE(Tree().Remove("docs/nothing/deeper", true));
  EXPECT_TRUE(Tree().Remove("NOTES"));
  EXPECT_FALSE(Tree().Find("notes"));
  EXPECT_TRUE(Tree().Remove("docs/empty"));
  EXPECT_TRUE(Tree().Remove("docs/letters", true));
  EXPECT_EQ(Listing("docs"), "readme");
  EXPECT_TRUE(Tree().Remove("/", true));
  EXPECT_EQ(Listing(""), "");
  EXPECT_EQ(Tree().GetFirstRecord(Tree().GetItemType()), 0u);
  EXPECT_EQ(Tree().GetFirstRecord(Tree().GetHierarchy()), 0u);
}

TEST_F(FolderTreeTest, MoveTakesItemsAndFoldersAndMergesNamesakes) {
  Populate(Tree());
  Tree().Put("other/letters/old.txt", "old");
  Tree().Put("other/readme", "other readme");

  // An item into a folder, at its tail.
  EXPECT_TRUE(Tree().Move("notes", "other").IsItem());
  EXPECT_EQ(Listing("other"), "letters/ readme notes");
  // An item in the way is refused, or replaced with replace.
  EXPECT_EQ(MessageOf([&] { Tree().Move("docs/readme", "other"); }), MSG_BAD_ARGUMENT);
  Tree().Move("docs/readme", "other", true);
  EXPECT_EQ(Value("other/readme"), "read me");
  EXPECT_EQ(Listing("other"), "letters/ notes readme");

  // A folder merges into its namesake, which the result names.
  const unsigned namesake = Tree().Find("other/letters").Offset;
  EXPECT_EQ(Tree().Move("docs/letters", "other").Offset, namesake);
  EXPECT_EQ(Listing("other/letters"), "old.txt hello.txt");
  EXPECT_EQ(Listing("docs"), "");
  // A folder to the root level.
  Tree().Move("other/letters", "/");
  EXPECT_EQ(Listing(""), "letters/ other/ docs/");
}

TEST_F(FolderTreeTest, MoveRefusesMergesThatWouldShareANameAndChangesNothing) {
  struct TCase {
    const char* What;
    std::vector<std::pair<const char*, const char*>> Puts;  // path, value ("" makes a folder)
  };
  const TCase cases[] = {
      {"an item meets an item", {{"a/f/x", "1"}, {"b/f/x", "2"}}},
      {"an item meets a folder", {{"a/f/x", "1"}, {"b/f/x/y", "2"}}},
      {"a folder meets an item", {{"a/f/x/y", "1"}, {"b/f/x", "2"}}},
      {"deeper down", {{"a/f/g/h/x", "1"}, {"b/f/g/h/x", "2"}}},
  };
  for (const TCase& c : cases) {
    Tree().Remove("/", true);
    for (const auto& [path, value] : c.Puts) Tree().Put(path, value);
    const std::string before(Tree().GetViewStart(), Tree().GetMappedSize());
    EXPECT_EQ(MessageOf([&] { Tree().Move("a/f", "b"); }), MSG_BAD_ARGUMENT) << c.What;
    EXPECT_EQ(std::string(Tree().GetViewStart(), Tree().GetMappedSize()), before) << c.What;
  }
  // Without a clash the same merge goes through.
  Tree().Remove("/", true);
  Tree().Put("a/f/g/x", "1");
  Tree().Put("b/f/g/y", "2");
  Tree().Move("a/f", "b");
  EXPECT_EQ(Listing("b/f/g"), "y x");
}

TEST_F(FolderTreeTest, RenameRefusesATakenNameAndMayChangeLetterCase) {
  Populate(Tree());
  Tree().Put("docs/letters/other", "o");
  EXPECT_FALSE(Tree().Rename("docs/letters/hello.txt", "OTHER"));  // an item has it
  EXPECT_FALSE(Tree().Rename("docs/readme", "Letters"));           // a folder has it
  EXPECT_FALSE(Tree().Rename("docs/letters", "README"));
  EXPECT_EQ(Value("docs/letters/hello.txt"), "hello");

  EXPECT_TRUE(Tree().Rename("docs/letters/hello.txt", "Hello.TXT"));
  EXPECT_EQ(Tree().List("docs/letters")[0].Name, "Hello.TXT");
  // A longer name moves the record; the value and the place stay.
  const std::string longName(300, 'n');
  EXPECT_TRUE(Tree().Rename("docs/letters", longName));
  EXPECT_EQ(Value("docs/" + longName + "/hello.txt"), "hello");
  EXPECT_EQ(Listing("docs"), longName + "/ readme");
}

TEST_F(FolderTreeTest, AReadOnlyTreeReadsAndRefusesWrites) {
  Populate(Tree());
  m_Tree.reset();
  m_Tree = std::make_unique<TFolderTree>(File("tree.jxdb").c_str(), "jxdb", 0);
  EXPECT_EQ(Value("docs/readme"), "read me");
  EXPECT_EQ(MessageOf([&] { Tree().Put("docs/readme", "x"); }), MSG_READ_ONLY);
  EXPECT_EQ(MessageOf([&] { Tree().Remove("notes"); }), MSG_READ_ONLY);
  EXPECT_EQ(MessageOf([&] { Tree().Rename("notes", "n2"); }), MSG_READ_ONLY);
  // A file without the types cannot get them read-only.
  TDatabase(File("plain.db").c_str(), "jxdb", OPEN_WRITE, 4096).Close();
  EXPECT_EQ(MessageOf([&] { TFolderTree(File("plain.db").c_str(), "jxdb", 0); }), MSG_READ_ONLY);
}

}  // namespace
}  // namespace jxdb::test
