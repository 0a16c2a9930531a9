// Compact on a tree: every folder and item moves through the tree's OnMove, so lists, counters,
// names and paths read as before, both checkers find the file sound, and a host that follows
// OnMove knows where every record went.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/DatabaseProbe.h"
#include "treedatabase/TreeFixture.h"

namespace jxdb::test {
namespace {

// The test tree, with every OnMove recorded before the tree re-points the links.
class TLoggedTree : public TTestTree {
 public:
  using TTestTree::TTestTree;
  std::vector<std::pair<unsigned, unsigned>> Moves;
  unsigned TableOffset() const { return GetHeader()->TypeTable; }

 protected:
  void OnMove(unsigned int oldOffset, unsigned int newOffset) override {
    Moves.emplace_back(oldOffset, newOffset);
    TTestTree::OnMove(oldOffset, newOffset);
  }
};

std::string NameOf(const TTestTree& db, unsigned offset) {
  return db.GetVarString(offset, VAR_TAG_NAME).c_str();
}

// Every path below parent in walk order: folders first, then items, as their lists hold them.
void Walk(const TTestTree& db, unsigned parent, short h, const std::string& path,
          std::vector<std::string>& out) {
  for (unsigned c : db.List(parent, h)) {
    const std::string p = path + "/" + NameOf(db, c);
    out.push_back(p);
    if (db.IsFolder(c)) Walk(db, c, h, p, out);
  }
}

// offset -> name of every record; names are unique in these tests. The type table is "(table)".
std::map<unsigned, std::string> Records(const TLoggedTree& db) {
  std::map<unsigned, std::string> records;
  for (short type : {db.Folders, db.Tags, db.Places, db.Doc, db.Note, db.Triple, db.Plain})
    for (unsigned offset : TypeListOf(db, type)) records[offset] = NameOf(db, offset);
  records[db.TableOffset()] = "(table)";
  return records;
}

class TreeCompactTest : public TTempDirTest {};

// Random trees in two hierarchies, padded with plain records; folders renamed (so moved), most
// items and padding erased, whole subtrees deleted; then Compact.
TEST_F(TreeCompactTest, EveryLinkFollowsEveryMove) {
  for (unsigned seed : {11u, 12u, 13u, 14u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string path = File("tree" + std::to_string(seed) + ".jxdb");
    TLoggedTree db(path, OPEN_WRITE, seed % 2 ? 4096 : 64 * 1024);
    std::mt19937 random(seed);
    int name = 0;
    auto next = [&](const char* prefix) { return prefix + std::to_string(++name); };

    std::vector<unsigned> folders;  // of Folders; the first few at the root level
    std::vector<size_t> roots;      // indices into folders, which follow renames
    std::vector<unsigned> tags;
    std::vector<unsigned> padding;
    std::vector<unsigned> items;
    for (int i = 0; i < 120; ++i) {
      const bool root = folders.size() < 6 || random() % 8 == 0;
      const unsigned parent = root ? 0 : folders[random() % folders.size()];
      const std::string folderName = next("f");
      const unsigned folder =
          db.CreateFolder(TString<wchar_t>(folderName.c_str()), parent, db.Folders);
      if (root) roots.push_back(folders.size());
      folders.push_back(folder);
      if (i % 10 == 0)
        tags.push_back(db.CreateFolder(TString<wchar_t>(next("t").c_str()), 0, db.Tags));
      padding.push_back(db.AddItem(db.Plain, next("p").c_str(), 100 + random() % 2000));
    }
    for (int i = 0; i < 400; ++i) {
      const bool doc = random() % 2 == 0;
      const std::string itemName = next(doc ? "d" : "n");
      const unsigned item = db.AddItem(doc ? db.Doc : db.Note, itemName.c_str(), random() % 300);
      db.SetParent(item, folders[random() % folders.size()], db.Folders);
      if (doc) db.SetParent(item, tags[random() % tags.size()], db.Tags);
      items.push_back(item);
      if (random() % 4 == 0)
        padding.push_back(db.AddItem(db.Plain, next("p").c_str(), random() % 1500));
    }
    // Longer names do not fit in place: the folders move, their links following.
    for (unsigned& folder : folders)
      if (random() % 5 == 0)
        db.RenameFolder(&folder,
                        TString<wchar_t>((next("renamed-folder-") + "-with-a-long-name").c_str()));
    for (unsigned item : items)
      if (random() % 3 != 0) db.Erase(item);
    for (unsigned p : padding)
      if (random() % 4 != 0) db.Erase(p);
    // Whole subtrees at the root level: none lies inside another.
    for (size_t r = 0; r < roots.size(); r += 2) db.DeleteTree(folders[roots[r]], db.Folders);
    ASSERT_EQ(CheckAll(db), "");

    std::vector<std::string> walkFolders, walkTags;
    Walk(db, 0, db.Folders, "", walkFolders);
    Walk(db, 0, db.Tags, "", walkTags);
    std::map<unsigned, std::string> at = Records(db);
    const uint64_t sizeBefore = db.GetMappedSize();
    db.Moves.clear();

    const unsigned freed = db.Compact();

    EXPECT_EQ(CheckAll(db), "");
    EXPECT_GT(freed, 0u);
    EXPECT_EQ(db.GetMappedSize(), sizeBefore - freed);
    EXPECT_EQ(std::filesystem::file_size(path), sizeBefore - freed);
    std::vector<std::string> afterFolders, afterTags;
    Walk(db, 0, db.Folders, "", afterFolders);
    Walk(db, 0, db.Tags, "", afterTags);
    EXPECT_EQ(afterFolders, walkFolders);
    EXPECT_EQ(afterTags, walkTags);

    // The told moves, applied in order to where the records were, give where they are.
    ASSERT_FALSE(db.Moves.empty());
    for (const auto& [from, to] : db.Moves) {
      EXPECT_LT(to, from);
      auto it = at.find(from);
      ASSERT_NE(it, at.end()) << "a move told from " << from << ", where no record was";
      EXPECT_EQ(at.count(to), 0u) << "a move told onto " << to << ", where a record was";
      std::string moved = std::move(it->second);
      at.erase(it);
      at[to] = std::move(moved);
    }
    EXPECT_EQ(at, Records(db));

    // Paths still resolve, in any letter case, to the records the host followed there.
    for (const auto& [offset, recordName] : at) {
      if (recordName[0] != 'f' && recordName[0] != 'r') continue;
      const std::string folderPath = db.GetPath(offset, db.Folders, true).c_str();
      EXPECT_EQ(db.FindPath(TString<wchar_t>(folderPath.c_str()), db.Folders, 0), offset);
    }
  }
}

}  // namespace
}  // namespace jxdb::test
