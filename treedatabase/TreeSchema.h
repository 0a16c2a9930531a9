// TTreeSchema: a host's hierarchies, item types and plain types declared once, giving the four
// answers a tree database needs (IsFolderType, GetLinkIndex, GetLinkHierarchy, GetNumLinks).
// TSchemaTreeDatabase is a tree database that gives them from its schema, so that a host
// declares its types and writes no answer by hand.
//
//   TTreeSchema schema;
//   schema.AddHierarchy("Folders").AddHierarchy("Tags").AddItemType("Doc", {"Folders", "Tags"});
//   TSchemaTreeDatabase db("catalogue.jxdb", "Catalogue", OPEN_WRITE, 65536, schema);
//   const short folders = db.GetSchema().GetType("Folders");
//
// Declaring: the order of declaration is the order of registration, so the same schema writes
// the same bytes into every new file. An item type's links follow the order of its hierarchies
// as declared for it: link i serves its i-th hierarchy, which must have been declared before it.
//
// Binding: a declaration answers only once it is bound to a type index, by registering the
// schema in a database (Register), or by giving the indexes (BindInOrder, Bind) for a file whose
// types are known, as a checker of raw bytes needs. Types not bound to a declaration (plain
// types the host registers itself, TYPE_HOLE, TYPE_TYPE_TABLE, any other value) answer as plain
// types: not a folder, no links. A schema is declared completely before it is bound, and it
// never changes after: its answers for a type stay the same for as long as it lives.
//
// The answers are table lookups, cheap enough for the tree's hot paths; none allocates or throws.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "jxdb/treedatabase/TreeChecker.h"
#include "jxdb/treedatabase/TreeDatabase.h"

namespace jxdb {

class JXDB_API TTreeSchema {
 public:
  // --- Declaring (each returns the schema, for chaining) -----------------------------------
  // Raise MSG_BAD_ARGUMENT, changing nothing, for a name that is null, empty, longer than a type
  // name can be (21 characters) or declared already, and for a declaration after binding.

  // A hierarchy: registered with RegisterHierarchy (no flags); its records are its folders.
  TTreeSchema& AddHierarchy(const char* name);
  // An item type with one link for each of hierarchies, in that order (link 0 for the first).
  // Also raises MSG_BAD_ARGUMENT when hierarchies is empty or holds more than 255 names, names a
  // hierarchy twice, or names anything that is not a hierarchy declared before.
  TTreeSchema& AddItemType(const char* name, std::initializer_list<const char*> hierarchies,
                           unsigned short flags = 0);
  TTreeSchema& AddItemType(const char* name, const std::vector<std::string>& hierarchies,
                           unsigned short flags = 0);
  // A type without links, registered here so that it keeps its place in the order.
  TTreeSchema& AddPlainType(const char* name, unsigned short flags = 0);

  // --- Binding ------------------------------------------------------------------------------
  // Registers every declaration in database, in the order declared (RegisterHierarchy for a
  // hierarchy, RegisterType with its flags otherwise), and binds each to the index it gets; a
  // name the file holds already keeps its index and is not written again. A read-only database
  // finds the names it holds. May allocate. Raises what RegisterType raises (MSG_READ_ONLY when
  // a name is missing from a read-only file), and MSG_BAD_ARGUMENT when the type table is full
  // or the schema is bound already; declarations bound before an exception stay bound.
  void Register(TDatabase& database);
  // Binds declaration i to type first + i: the indexes a file gets when the schema is the first
  // thing registered in it. Raises MSG_BAD_ARGUMENT when bound already, when first is negative
  // and when the last index would pass 32766.
  void BindInOrder(short first = 0);
  // Binds declaration i to types[i]; -1 leaves it unbound (a type the file lacks). Raises
  // MSG_BAD_ARGUMENT, binding nothing, when bound already, for a count other than the number
  // of declarations, for an index below -1, and for one index given twice.
  void Bind(const std::vector<short>& types);
  bool IsBound() const { return m_Bound; }

  // --- Reading the declarations ---------------------------------------------------------------
  size_t GetNumDeclarations() const { return m_Declarations.size(); }
  // The type index the declaration of that name is bound to; -1 when it is not declared or not
  // bound.
  short GetType(const char* name) const;
  // The name of declaration i in the order declared; REQUIRES: i < GetNumDeclarations().
  const std::string& GetName(size_t i) const { return m_Declarations[i].Name; }

  // --- The answers, as TTreeDatabase's contract states them -----------------------------------
  // True exactly for the types bound to a hierarchy.
  bool IsFolderType(short type) const {
    const size_t index = static_cast<unsigned short>(type);  // negative values fall outside
    if (index < INLINE_TYPES) return m_Types[index].Kind == KIND_HIERARCHY;
    return Entry(type).Kind == KIND_HIERARCHY;
  }
  // 1 for a hierarchy, the number of its hierarchies for an item type, 0 for any other type.
  int GetNumLinks(short type) const {
    const size_t index = static_cast<unsigned short>(type);
    if (index < INLINE_TYPES) return m_Types[index].NumLinks;
    return Entry(type).NumLinks;
  }
  // The hierarchy that link index serves (a hierarchy's link 0: itself); -1 for an index outside
  // 0 .. GetNumLinks(type) - 1, and for a link whose hierarchy is not bound.
  short GetLinkHierarchy(short type, int index) const {
    const TTypeEntry& entry = Entry(type);
    if (index == 0 && entry.NumLinks > 0) return entry.Link0;
    if (index < 1 || index >= entry.NumLinks) return -1;
    return m_Links[entry.FirstLink + static_cast<unsigned>(index)];
  }
  // The index of the type's link that serves hierarchy, -1 when it has none.
  int GetLinkIndex(short type, short hierarchy) const {
    if (hierarchy < 0) return -1;  // an unbound hierarchy's links hold -1
    const TTypeEntry& entry = Entry(type);
    if (entry.NumLinks == 0) return -1;
    if (entry.Link0 == hierarchy) return 0;
    const short* links = m_Links.data() + entry.FirstLink;
    for (int i = 1; i < entry.NumLinks; ++i)
      if (links[i] == hierarchy) return i;
    return -1;
  }
  // The four answers as the tree checker takes them for raw bytes; they hold a copy of the
  // schema, so they stay valid after it is gone.
  TTreeAnswers GetAnswers() const;

 private:
  enum EKind : uint8_t { KIND_NONE = 0, KIND_HIERARCHY, KIND_ITEM, KIND_PLAIN };
  struct TDeclaration {
    std::string Name;
    EKind Kind;
    unsigned short Flags;
    std::vector<size_t> Hierarchies;  // declarations that the links serve, in link order
    short Type = -1;                  // bound type index, -1 while unbound
  };
  // The answers for one type index: its links in m_Links from FirstLink, the first also here.
  struct TTypeEntry {
    EKind Kind = KIND_NONE;
    uint8_t NumLinks = 0;
    short Link0 = -1;
    uint32_t FirstLink = 0;
  };
  // The types below this have their entries inside the schema, so that the answers for them
  // read one entry and nothing else; the others are in m_MoreTypes.
  static constexpr size_t INLINE_TYPES = 64;

  const TTypeEntry& Entry(short type) const {
    const size_t index = static_cast<unsigned short>(type);  // negative values fall outside
    if (index < INLINE_TYPES) return m_Types[index];
    const size_t more = index - INLINE_TYPES;
    return more < m_MoreTypes.size() ? m_MoreTypes[more] : m_None;
  }
  void Declare(const char* name, EKind kind, unsigned short flags, std::vector<size_t> links);
  void RequireUnbound() const;
  // Remakes the answer tables from the declarations' types.
  void BuildTables();

  std::vector<TDeclaration> m_Declarations;
  TTypeEntry m_Types[INLINE_TYPES];
  std::vector<TTypeEntry> m_MoreTypes;
  TTypeEntry m_None;  // for every type beyond the tables
  std::vector<short> m_Links;
  bool m_Bound = false;
};

// A tree database whose four answers come from a schema. The host may use it as it is or derive
// from it for its own record layouts; a deriving class that overrides an answer must keep it
// consistent with the other three.
class JXDB_API TSchemaTreeDatabase : public TTreeDatabase {
 public:
  // Opens or creates the database as TTreeDatabase does, then registers the schema in it
  // (TTreeSchema::Register), unless the schema comes bound already (BindInOrder, Bind): then
  // its binding is used as it is and nothing is registered. Raises what the TDatabase
  // constructor and TTreeSchema::Register raise.
  TSchemaTreeDatabase(const TFileName& file, const char* name, int mode, unsigned int growStep,
                      const TTreeSchema& schema);
  // The same with TDatabase's options (a storage of the host's, say).
  TSchemaTreeDatabase(const TFileName& file, const char* name, int mode, unsigned int growStep,
                      const TTreeSchema& schema, const TOpenOptions& options);
  TSchemaTreeDatabase(const TSchemaTreeDatabase& other) = default;
  TSchemaTreeDatabase& operator=(const TSchemaTreeDatabase& other) = default;
  ~TSchemaTreeDatabase() override;

  // The bound schema.
  const TTreeSchema& GetSchema() const { return m_Schema; }

  bool IsFolderType(short type) const override { return m_Schema.IsFolderType(type); }
  int GetLinkIndex(short type, short hierarchy) const override {
    return m_Schema.GetLinkIndex(type, hierarchy);
  }
  short GetLinkHierarchy(short type, int index) const override {
    return m_Schema.GetLinkHierarchy(type, index);
  }
  int GetNumLinks(short type) const override { return m_Schema.GetNumLinks(type); }

 private:
  TTreeSchema m_Schema;
};

}  // namespace jxdb
