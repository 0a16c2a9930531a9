// The declarative schema: its answers, the declarations it refuses, how it binds to a file, and
// that a host answering from it writes the same bytes as one answering by hand.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TreeFixture.h"
#include "support/Errors.h"

namespace jxdb::test {
namespace {

// --- Answers ------------------------------------------------------------------------------------

struct TTypeAnswers {
  short Type;
  // In the rows below a folder type has exactly one link, and that link serves the type itself, so
  // Links repeats Type.
  bool Folder;
  std::vector<short> Links;  // the hierarchy of each link, in link order
};
// GoogleTest finds this overload by argument-dependent lookup and prints the type number when a
// case fails, instead of the raw bytes of the struct.
void PrintTo(const TTypeAnswers& answers, std::ostream* out) { *out << "type " << answers.Type; }

// TestSchema bound from type 3 on: Folders 3, Tags 4, Places 5, Doc 6, Note 7, Triple 8, Plain 9.
const TTypeAnswers ANSWERS[] = {
    {3, true, {3}},
    {4, true, {4}},
    {5, true, {5}},
    {6, false, {3, 4}},
    {7, false, {3}},
    {8, false, {5, 3, 4}},
    {9, false, {}},          // a plain type
    {0, false, {}},          // below the bound types
    {10, false, {}},         // above them
    {TYPE_HOLE, false, {}},  // and the store's own kinds
    {TYPE_TYPE_TABLE, false, {}},
    {-32768, false, {}},
    {32767, false, {}},
};

class SchemaAnswerTest : public testing::TestWithParam<TTypeAnswers> {
 protected:
  // Binding from 3 gives the seven declarations 3 to 9 in order, which leaves unbound values on
  // both sides, such as 0 and 10, to ask about.
  static TTreeSchema Bound() {
    TTreeSchema schema = TestSchema();
    schema.BindInOrder(3);
    return schema;
  }
};

// Checks the two link lookups against each other and against the table, then asks the detached
// answers object the same questions.
TEST_P(SchemaAnswerTest, FollowTheDeclarations) {
  const TTreeSchema schema = Bound();
  const TTypeAnswers& expected = GetParam();
  const short type = expected.Type;
  EXPECT_EQ(schema.IsFolderType(type), expected.Folder);
  // This must stop the test on failure: the loop below runs to the schema's count and indexes
  // expected.Links with it, so a larger count would read past the vector.
  ASSERT_EQ(schema.GetNumLinks(type), static_cast<int>(expected.Links.size()));
  for (int i = 0; i < schema.GetNumLinks(type); ++i) {
    EXPECT_EQ(schema.GetLinkHierarchy(type, i), expected.Links[i]) << "link " << i;
    // The inverse of the lookup above: for Triple (8), link 0 gives hierarchy 5, and hierarchy 5
    // gives link 0 back.
    EXPECT_EQ(schema.GetLinkIndex(type, expected.Links[i]), i) << "link " << i;
  }
  // One step outside the range on either side gives -1. For a type without links the upper probe
  // is index 0.
  EXPECT_EQ(schema.GetLinkHierarchy(type, -1), -1);
  EXPECT_EQ(schema.GetLinkHierarchy(type, static_cast<int>(expected.Links.size())), -1);
  // Every value that is no hierarchy of the type, bound or not, has no link.
  for (short h : {short(-2), short(-1), short(0), short(3), short(4), short(5), short(6), short(9),
                  short(10)}) {
    // For Note (7), whose one hierarchy is 3, the other eight values must all answer -1.
    bool served = false;
    for (short link : expected.Links) served = served || link == h;
    if (!served) {
      EXPECT_EQ(schema.GetLinkIndex(type, h), -1) << "hierarchy " << h;
    }
  }
  // The checker's answers say the same, also once the schema they came from is gone.
  TTreeAnswers answers;
  {
    const TTreeSchema temporary = Bound();
    answers = temporary.GetAnswers();
  }
  EXPECT_EQ(answers.IsFolderType(type), expected.Folder);
  EXPECT_EQ(answers.GetNumLinks(type), static_cast<int>(expected.Links.size()));
  // Links[0] and back() are undefined on an empty vector, so types without links stop at the
  // count. For Triple, back() is 4 and its link index is 2.
  if (!expected.Links.empty()) {
    EXPECT_EQ(answers.GetLinkHierarchy(type, 0), expected.Links[0]);
    EXPECT_EQ(answers.GetLinkIndex(type, expected.Links.back()),
              static_cast<int>(expected.Links.size()) - 1);
  }
}
INSTANTIATE_TEST_SUITE_P(Types, SchemaAnswerTest, testing::ValuesIn(ANSWERS));

TEST(SchemaTest, AnUnboundSchemaAnswersForNoType) {
  const TTreeSchema schema = TestSchema();
  EXPECT_FALSE(schema.IsBound());
  // The range covers 0 to 6, the indices that binding in order from 0 would hand out, so a schema
  // that assumed them before binding would fail here.
  for (short type = -2; type < 10; ++type) {
    EXPECT_FALSE(schema.IsFolderType(type));
    EXPECT_EQ(schema.GetNumLinks(type), 0);
    EXPECT_EQ(schema.GetLinkHierarchy(type, 0), -1);
  }
  EXPECT_EQ(schema.GetType("Folders"), -1);
}

TEST(SchemaTest, ATypeLeftUnboundTakesNoPartInTheAnswers) {
  // Tags is missing from the file: Doc keeps both links, the second serving no hierarchy.
  TTreeSchema schema = TestSchema();
  // Bind takes one index per declaration in the order declared: Folders 0, Tags unbound, Places 2,
  // Doc 10, Note 11, Triple 12, Plain 13.
  schema.Bind({0, -1, 2, 10, 11, 12, 13});
  EXPECT_EQ(schema.GetType("Tags"), -1);
  EXPECT_EQ(schema.GetType("Doc"), 10);
  EXPECT_FALSE(schema.IsFolderType(1));
  EXPECT_EQ(schema.GetNumLinks(10), 2);
  EXPECT_EQ(schema.GetLinkHierarchy(10, 0), 0);
  EXPECT_EQ(schema.GetLinkHierarchy(10, 1), -1);
  // Link 1 of Doc answers -1 as its hierarchy, yet asking for hierarchy -1 must not find it. A
  // bare search through the links would return 1 here.
  EXPECT_EQ(schema.GetLinkIndex(10, -1), -1);
  EXPECT_EQ(schema.GetLinkIndex(12, 2), 0);  // Triple: Places first
  EXPECT_EQ(schema.GetLinkIndex(12, 0), 1);
}

TEST(SchemaTest, TypesFarApartAnswerAlike) {
  // Entries below 64 and above are kept apart: the answers do not show it.
  TTreeSchema schema = TestSchema();
  // Folders 63, Tags 64, Places 32766, Doc 200, Note 0, Triple 65, Plain 62. The indices need not
  // rise with the declarations, and items may lie below the hierarchies they link to.
  schema.Bind({63, 64, 32766, 200, 0, 65, 62});
  EXPECT_TRUE(schema.IsFolderType(63));
  EXPECT_TRUE(schema.IsFolderType(64));
  EXPECT_TRUE(schema.IsFolderType(32766));
  EXPECT_FALSE(schema.IsFolderType(32767));
  EXPECT_FALSE(schema.IsFolderType(62));
  EXPECT_EQ(schema.GetNumLinks(62), 0);
  EXPECT_EQ(schema.GetLinkHierarchy(32766, 0), 32766);
  EXPECT_EQ(schema.GetLinkHierarchy(200, 1), 64);
  // Note sits at 0 and its hierarchy at 63, both below the split; the Triple checks that follow
  // have an item at 65 with hierarchies on both sides of it.
  EXPECT_EQ(schema.GetLinkIndex(0, 63), 0);
  EXPECT_EQ(schema.GetLinkIndex(65, 32766), 0);
  EXPECT_EQ(schema.GetLinkIndex(65, 63), 1);
  EXPECT_EQ(schema.GetLinkIndex(65, 64), 2);
  EXPECT_EQ(schema.GetNumLinks(65), 3);
  EXPECT_EQ(schema.GetNumLinks(66), 0);
}

TEST(SchemaTest, AnItemServesAtMost255Hierarchies) {
  TTreeSchema schema;
  std::vector<std::string> names;
  for (int i = 0; i < 256; ++i) {
    names.push_back("H" + std::to_string(i));
    schema.AddHierarchy(names.back().c_str());
  }
  EXPECT_EQ(MessageOf([&] { schema.AddItemType("All", names); }), MSG_BAD_ARGUMENT);
  // The refused call must leave the name "All" free. With H255 dropped from the list, the same
  // call passes with 255 hierarchies.
  names.pop_back();
  schema.AddItemType("All", names);
  schema.BindInOrder(0);
  // All 256 hierarchies are still declared and take 0 to 255, so the item type, declared last,
  // gets 256.
  EXPECT_EQ(schema.GetNumLinks(256), 255);
  EXPECT_EQ(schema.GetLinkIndex(256, 254), 254);
  EXPECT_EQ(schema.GetLinkHierarchy(256, 200), 200);
}

// --- Declarations refused
// -------------------------------------------------------------------------

struct TRefusal {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters,
  // digits or underscores.
  const char* name;
  std::function<void(TTreeSchema&)> declare;  // on a schema holding TestSchema's declarations
  bool bindsFirst;                            // the call binds the schema before it is refused
};
void PrintTo(const TRefusal& refusal, std::ostream* out) { *out << refusal.name; }

// The schema passed in holds seven declarations. That is why BindInOrder(32762) is one too far:
// the seventh would get 32768, above the largest short.
const TRefusal REFUSALS[] = {
    {"NullName", [](TTreeSchema& s) { s.AddHierarchy(nullptr); }, false},
    {"EmptyName", [](TTreeSchema& s) { s.AddPlainType(""); }, false},
    {"NameOf22Characters", [](TTreeSchema& s) { s.AddHierarchy("abcdefghijklmnopqrstuv"); }, false},
    {"HierarchyNameTwice", [](TTreeSchema& s) { s.AddHierarchy("Tags"); }, false},
    {"ItemNamedLikeAHierarchy", [](TTreeSchema& s) { s.AddItemType("Places", {"Folders"}); },
     false},
    {"PlainNamedLikeAnItem", [](TTreeSchema& s) { s.AddPlainType("Doc"); }, false},
    {"ItemWithoutHierarchy", [](TTreeSchema& s) { s.AddItemType("Loose", {}); }, false},
    {"UndeclaredHierarchy",
     [](TTreeSchema& s) {
       // The first hierarchy is valid and the second is not, so the refusal must come without
       // keeping a half-declared item.
       s.AddItemType("Loose", {"Folders", "Nowhere"});
     },
     false},
    {"ItemAsHierarchy", [](TTreeSchema& s) { s.AddItemType("Loose", {"Doc"}); }, false},
    {"PlainTypeAsHierarchy", [](TTreeSchema& s) { s.AddItemType("Loose", {"Plain"}); }, false},
    {"NullHierarchy", [](TTreeSchema& s) { s.AddItemType("Loose", {nullptr}); }, false},
    {"HierarchyTwice",
     [](TTreeSchema& s) {
       // The repeated name is not next to its twin, so comparing neighbours would not be enough to
       // catch it.
       s.AddItemType("Loose", {"Tags", "Folders", "Tags"});
     },
     false},
    {"DeclaringAfterBinding",
     [](TTreeSchema& s) {
       s.BindInOrder(0);
       s.AddPlainType("Late");
     },
     true},
    {"BindingTwice",
     [](TTreeSchema& s) {
       s.BindInOrder(0);
       // Seven distinct indices, the same ones the first call assigned: the list is valid by
       // itself, and what is refused is binding a second time.
       s.Bind({0, 1, 2, 3, 4, 5, 6});
     },
     true},
    {"BindingFromANegativeIndex", [](TTreeSchema& s) { s.BindInOrder(-1); }, false},
    {"BindingBeyondTheLastIndex", [](TTreeSchema& s) { s.BindInOrder(32762); }, false},
    {"BindingTooFewTypes",
     [](TTreeSchema& s) {
       s.Bind({0, 1, 2, 3, 4, 5});
     },
     false},
    {"BindingTooManyTypes",
     [](TTreeSchema& s) {
       s.Bind({0, 1, 2, 3, 4, 5, 6, 7});
     },
     false},
    {"BindingAnIndexTwice",
     [](TTreeSchema& s) {
       // Tags and Plain would share index 1.
       s.Bind({0, 1, 2, 3, 4, 5, 1});
     },
     false},
    {"BindingBelowMinusOne",
     [](TTreeSchema& s) {
       // -1 is accepted and leaves a type unbound; anything lower is an error.
       s.Bind({0, 1, 2, 3, 4, -2, 6});
     },
     false},
};

class SchemaRefusalTest : public testing::TestWithParam<TRefusal> {};

// Whichever branch a case takes, the schema ends up bound from 0, so the last two checks hold for
// all cases.
TEST_P(SchemaRefusalTest, RaisesBadArgumentAndChangesNothing) {
  TTreeSchema schema = TestSchema();
  const size_t declared = schema.GetNumDeclarations();
  EXPECT_EQ(MessageOf([&] { GetParam().declare(schema); }), MSG_BAD_ARGUMENT);
  EXPECT_EQ(schema.GetNumDeclarations(), declared);
  EXPECT_EQ(schema.IsBound(), GetParam().bindsFirst);
  if (!GetParam().bindsFirst) {
    schema.BindInOrder(0);  // what was refused left the schema as declared, and unbound
    EXPECT_EQ(schema.GetType("Plain"), 6);
  }
  // "Loose" is the name used by the refused item declarations; finding it would mean one of them
  // was kept.
  EXPECT_EQ(schema.GetType("Loose"), -1);
  EXPECT_EQ(schema.GetLinkIndex(schema.GetType("Doc"), schema.GetType("Tags")), 1);
}
INSTANTIATE_TEST_SUITE_P(Schema, SchemaRefusalTest, testing::ValuesIn(REFUSALS),
                         [](const testing::TestParamInfo<TRefusal>& info) {
                           return std::string(info.param.name);
                         });

TEST(SchemaTest, ANameOf21CharactersIsAccepted) {
  TTreeSchema schema;
  // One character fewer than the refused name in the table above, which pins the limit at 21. The
  // item must also find its hierarchy by the full name.
  schema.AddHierarchy("abcdefghijklmnopqrstu").AddItemType("i", {"abcdefghijklmnopqrstu"});
  schema.BindInOrder(0);
  EXPECT_EQ(schema.GetLinkHierarchy(1, 0), 0);
}

// --- Binding to a file
// ----------------------------------------------------------------------------

class SchemaFileTest : public TTempDirTest {};

TEST_F(SchemaFileTest, RegisteringFollowsTheTypesTheFileHoldsAlready) {
  const std::string file = File("tree.jxdb");
  {
    // The block closes this database before the tree opens the same file.
    TDatabase plain(file.c_str(), "TreeTest", OPEN_WRITE, 4096);
    // A type the schema does not declare takes index 0, so nothing may rely on Folders being 0.
    ASSERT_EQ(plain.RegisterType("Other", 0), 0);
    ASSERT_EQ(plain.RegisterType("Note", RECORD_INFO_SEQUENTIAL), 1);
  }
  TTestTree db(file);
  // Note keeps its index; the others follow in the order declared after the file's types.
  EXPECT_EQ(db.Note, 1);
  EXPECT_EQ(db.Folders, 2);
  EXPECT_EQ(db.Tags, 3);
  EXPECT_EQ(db.Places, 4);
  EXPECT_EQ(db.Doc, 5);
  EXPECT_EQ(db.Triple, 6);
  EXPECT_EQ(db.Plain, 7);
  EXPECT_FALSE(db.IsFolderType(0));
  EXPECT_EQ(db.GetNumLinks(0), 0);
  // The item type's index, 1, is lower than that of its hierarchy, 2; links must not depend on
  // that order.
  EXPECT_EQ(db.GetLinkIndex(db.Note, db.Folders), 0);
  const unsigned folder = db.CreateFolder(L"f", 0, db.Folders);
  const unsigned note = db.AddItem(db.Note, "n");
  db.SetParent(note, folder, db.Folders);
  EXPECT_EQ(CheckAll(db), "");
}

TEST_F(SchemaFileTest, RegisteringGrowsTheTypeTableWhileRecordsExist) {
  // 30 declarations: the table grows from 20 entries to 40 and moves, with folders in the file.
  TTreeSchema schema;
  schema.AddHierarchy("H");
  for (int i = 0; i < 28; ++i) schema.AddPlainType(("P" + std::to_string(i)).c_str());
  schema.AddItemType("I", {"H"});
  const std::string file = File("tree.jxdb");
  {
    // The file first gets H alone, so that folders exist before the other 29 types are registered.
    TTreeSchema first;
    first.AddHierarchy("H");
    TSchemaTreeDatabase db(file.c_str(), "big", OPEN_WRITE, 4096, first);
    db.CreatePath(L"a\\b\\c", 0, 0);
  }
  TSchemaTreeDatabase db(file.c_str(), "big", OPEN_WRITE, 4096, schema);
  const short h = db.GetSchema().GetType("H");
  const short item = db.GetSchema().GetType("I");
  EXPECT_EQ(h, 0);
  EXPECT_EQ(item, 29);
  TRecordMaker maker(item, static_cast<unsigned short>(ITEM_HEADER_SIZE + TREE_LINK_SIZE), nullptr);
  maker.AppendVarString(VAR_TAG_NAME, "x");
  maker.AppendVarStop();
  const unsigned offset = db.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
  db.SetParent(offset, db.FindPath(L"a\\b", h, 0), h);
  // With false the path leaves out the item's own name and ends at its parent.
  EXPECT_EQ(db.GetPath(offset, h, false).Str(), "a\\b");
  EXPECT_EQ(CheckAll(db), "");
}

TEST_F(SchemaFileTest, AReadOnlyFileLackingATypeIsRefused) {
  const std::string file = File("tree.jxdb");
  {
    TTreeSchema fewer;
    fewer.AddHierarchy("Folders");
    TSchemaTreeDatabase db(file.c_str(), "TreeTest", OPEN_WRITE, 4096, fewer);
  }
  // The file holds one of the seven types, and adding the others would mean writing, which an open
  // without OPEN_WRITE refuses.
  EXPECT_EQ(MessageOf([&] { TTestTree db(file, 0); }), MSG_READ_ONLY);
  // With every type there, a read-only open finds them all.
  { TTestTree writable(file); }
  // Taken after the writable open, because that one adds the six types still lacking and so
  // changes the file.
  const std::string before = ReadFileBytes(file);
  TTestTree db(file, 0);
  EXPECT_EQ(db.Folders, 0);
  EXPECT_EQ(db.Plain, 6);
  EXPECT_EQ(ReadFileBytes(file), before);
}

TEST_F(SchemaFileTest, ASchemaBoundAlreadyRegistersNothing) {
  const std::string file = File("tree.jxdb");
  TTreeSchema schema = TestSchema();
  schema.BindInOrder(0);
  {
    TSchemaTreeDatabase db(file.c_str(), "TreeTest", OPEN_WRITE, 4096, schema);
    EXPECT_EQ(db.GetSchema().GetType("Triple"), 5);
    // Places answers as a folder type from the schema's own binding, although the file has no such
    // type registered.
    EXPECT_TRUE(db.IsFolderType(2));
  }
  TDatabase plain(file.c_str(), "TreeTest", 0, 0);
  // A type the file already holds can be looked up read-only, as the test above shows. The error
  // here thus proves that Folders was not registered.
  EXPECT_EQ(MessageOf([&] { plain.RegisterType("Folders", 0); }), MSG_READ_ONLY);
}

// --- The same bytes as a host answering by hand
// ---------------------------------------------------

// TestSchema's answers written out, as a host without a schema writes them.
class THandWrittenTree : public TTreeDatabase {
 public:
  explicit THandWrittenTree(const std::string& file)
      : TTreeDatabase(file.c_str(), "TreeTest", OPEN_WRITE, 4096) {
    // The order must match TestSchema's declarations, or the two files would differ in their type
    // indices. Plain needs no member, but must be registered for the same reason.
    m_Folders = RegisterHierarchy("Folders");
    m_Tags = RegisterHierarchy("Tags");
    m_Places = RegisterHierarchy("Places");
    m_Doc = RegisterType("Doc", 0);
    m_Note = RegisterType("Note", 0);
    m_Triple = RegisterType("Triple", 0);
    RegisterType("Plain", 0);
  }
  bool IsFolderType(short t) const override {
    // The check for negative values keeps -100, the members' value before registration, from
    // matching as a type.
    return t >= 0 && (t == m_Folders || t == m_Tags || t == m_Places);
  }
  int GetNumLinks(short t) const override {
    if (IsFolderType(t)) return 1;
    return t < 0 ? 0 : t == m_Doc ? 2 : t == m_Note ? 1 : t == m_Triple ? 3 : 0;
  }
  short GetLinkHierarchy(short t, int i) const override {
    if (IsFolderType(t)) return t;
    const short doc[] = {m_Folders, m_Tags}, triple[] = {m_Places, m_Folders, m_Tags};
    if (t == m_Doc && i >= 0 && i < 2) return doc[i];
    if (t == m_Note && i == 0) return m_Folders;
    if (t == m_Triple && i >= 0 && i < 3) return triple[i];
    return -1;
  }
  int GetLinkIndex(short t, short h) const override {
    for (int i = 0; i < GetNumLinks(t); ++i)
      if (GetLinkHierarchy(t, i) == h) return i;
    return -1;
  }

 private:
  short m_Folders = -100, m_Tags = -100, m_Places = -100, m_Doc = -100, m_Note = -100,
        m_Triple = -100;
};

// Folders in all three hierarchies, items with 1 to 3 links attached everywhere, renames that
// move records, a merging move, erasing, and enough types to make the table grow and move.
void RunTreeOperations(TTreeDatabase& db) {
  // Fixed indices suit both hosts because each registers its types in the same order in a new
  // file.
  const short folders = 0, tags = 1, places = 2, doc = 3, note = 4, triple = 5;
  const unsigned a = db.CreatePath(L"a\\b\\c", folders, 0);
  const unsigned other = db.CreatePath(L"x\\b", folders, 0);
  const unsigned tag = db.CreateFolder(L"t", 0, tags);
  const unsigned place = db.CreatePath(L"p\\q", places, 0);
  std::vector<unsigned> items;
  for (int i = 0; i < 48; ++i) {
    const short type = i % 3 == 0 ? doc : i % 3 == 1 ? note : triple;
    const unsigned links = type == doc ? 2 : type == note ? 1 : 3;
    // The size grows by 12 bytes per link: 44 for a note, 56 for a doc, 68 for a triple.
    TRecordMaker maker(type, static_cast<unsigned short>(28 + 12 * links + 4), nullptr);
    maker.AppendVarString(VAR_TAG_NAME, ("item" + std::to_string(i)).c_str());
    maker.AppendVarStop();
    unsigned item = db.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
    db.SetParent(item, i % 2 ? a : other, folders);
    if (type != note) db.SetParent(item, tag, tags);
    if (type == triple) db.SetParent(item, place, places);
    // Takes the address because the record may move; the offset is stored only afterwards, so
    // items holds current ones. Names run from 40 to 416 characters.
    db.RenameItem(&item, TString<char>(std::string(40 + 8 * i, 'n').c_str()));  // moves
    items.push_back(item);
  }
  unsigned folder = db.FindPath(L"a\\b\\c", folders, 0);
  // The renamed folder is the one a names, and it may move, so a must not be used from here on.
  db.RenameFolder(&folder, std::wstring(90, L'r').c_str());
  // x is already at the root, so this moves it to the parent it has. The next move takes x\b into
  // a, which holds a b of its own, and so merges the two.
  db.Move2(db.FindPath(L"x", folders, 0), 0, folders);
  db.Move2(db.FindPath(L"x\\b", folders, 0), db.FindPath(L"a", folders, 0), folders);
  db.Erase(items[3]);
  // Item 5 is a triple and already sits in this place: the new parent equals the old one.
  db.ChangeParent(items[5], place, places);
  // With the seven types from the constructor this makes 32, more than the 20 entries the table
  // starts with.
  for (int i = 0; i < 25; ++i) db.RegisterType(("Later" + std::to_string(i)).c_str(), 0);
  // The triples under p\q also have links in Folders and Tags, so the deletion meets items that
  // sit in other hierarchies too.
  db.DeleteTree(db.FindPath(L"p", places, 0), places);
}

TEST_F(SchemaFileTest, WritesTheSameBytesAsAHostAnsweringByHand) {
  const std::string byHand = File("hand.jxdb"), bySchema = File("schema.jxdb");
  {
    THandWrittenTree db(byHand);
    RunTreeOperations(db);
    ASSERT_EQ(CheckAll(db), "");
  }
  {
    // Opened with the same mode and size as the other host, so that the answers are what can make
    // the bytes differ.
    TTestTree db(bySchema, OPEN_WRITE, 4096);
    ASSERT_EQ(db.Triple, 5);
    RunTreeOperations(db);
    ASSERT_EQ(CheckAll(db), "");
  }
  const std::string expected = ReadFileBytes(byHand);
  ASSERT_GT(expected.size(), 4 * 4096u);  // the file grew several times
  // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of both files.
  EXPECT_TRUE(ReadFileBytes(bySchema) == expected);
}

}  // namespace
}  // namespace jxdb::test
