// TTreeSchema: declarations, binding to type indexes and the answer tables.
#include "jxdb/treedatabase/TreeSchema.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "jxdb/common/Exception.h"

namespace jxdb {

namespace {

// Collects type declarations, ties them to type indexes, and turns them into lookup tables that
// answer which types are folders and which hierarchies their links serve. The declaring calls
// check their input and append to one list, in which item types refer to hierarchies by position.
// Binding then gives the declarations their indexes, either from a database or from the caller,
// and rebuilds the tables from that list. Once binding completes, further declaring or binding is
// refused. The tree database at the end keeps its own copy of a schema and binds it on
// construction if needed.
constexpr size_t MAX_NAME_LENGTH = TYPE_NAME_SIZE - 1;
// An entry keeps its number of links in a uint8_t, so a larger limit would make that count wrap in
// BuildTables.
constexpr size_t MAX_LINKS = 255;

[[noreturn]] void Refuse(const std::string& why) {
  ThrowMessage(MSG_BAD_ARGUMENT, "tree schema: " + why);
}

std::string Quoted(const char* name) { return std::string("'") + name + "'"; }

}  // namespace

// m_Bound is set only when a binding has completed, so after a Register that threw midway this
// still passes and Register can be called again.
void TTreeSchema::RequireUnbound() const {
  if (m_Bound) Refuse("the schema is bound already; declare every type before binding");
}

void TTreeSchema::Declare(const char* name, EKind kind, unsigned short flags,
                          std::vector<size_t> links) {
  RequireUnbound();
  if (name == nullptr || name[0] == '\0') Refuse("a type needs a name");
  if (std::strlen(name) > MAX_NAME_LENGTH)
    Refuse(Quoted(name) + " is longer than " + std::to_string(MAX_NAME_LENGTH) + " characters");
  for (const TDeclaration& declaration : m_Declarations)
    if (declaration.Name == name) Refuse(Quoted(name) + " is declared twice");
  // Appended only after every check has passed, so a refused declaration leaves the list as it
  // was. Positions never shift, which keeps the indexes held in Hierarchies valid.
  m_Declarations.push_back({name, kind, flags, std::move(links)});
}

TTreeSchema& TTreeSchema::AddHierarchy(const char* name) {
  Declare(name, KIND_HIERARCHY, 0, {});
  return *this;
}

TTreeSchema& TTreeSchema::AddItemType(const char* name,
                                      std::initializer_list<const char*> hierarchies,
                                      unsigned short flags) {
  std::vector<std::string> names;
  // A null pointer cannot become a std::string. As an empty name it matches no declaration,
  // because Declare refuses empty names, and so it is refused below.
  for (const char* hierarchy : hierarchies) names.emplace_back(hierarchy ? hierarchy : "");
  return AddItemType(name, names, flags);
}

TTreeSchema& TTreeSchema::AddItemType(const char* name, const std::vector<std::string>& hierarchies,
                                      unsigned short flags) {
  RequireUnbound();
  const std::string item = name ? Quoted(name) : std::string("an item type");
  if (hierarchies.empty()) Refuse(item + " serves no hierarchy; declare it as a plain type");
  if (hierarchies.size() > MAX_LINKS)
    Refuse(item + " serves more than " + std::to_string(MAX_LINKS) + " hierarchies");
  std::vector<size_t> links;
  for (const std::string& hierarchy : hierarchies) {
    // The size of the list stands for "not found". Names are unique, so at most one declaration
    // can match.
    size_t found = m_Declarations.size();
    for (size_t i = 0; i < m_Declarations.size(); ++i)
      if (m_Declarations[i].Name == hierarchy) found = i;
    if (found == m_Declarations.size() || m_Declarations[found].Kind != KIND_HIERARCHY)
      Refuse(item + ": " + Quoted(hierarchy.c_str()) + " is no hierarchy declared before it");
    if (std::find(links.begin(), links.end(), found) != links.end())
      Refuse(item + " names hierarchy " + Quoted(hierarchy.c_str()) + " twice");
    links.push_back(found);
  }
  Declare(name, KIND_ITEM, flags, std::move(links));
  return *this;
}

TTreeSchema& TTreeSchema::AddPlainType(const char* name, unsigned short flags) {
  Declare(name, KIND_PLAIN, flags, {});
  return *this;
}

void TTreeSchema::Register(TDatabase& database) {
  RequireUnbound();
  // Bound one by one, so that what registering asks (a growing type table, records of types
  // bound already) is answered by the types registered so far.
  for (TDeclaration& declaration : m_Declarations) {
    const unsigned short flags = declaration.Kind == KIND_HIERARCHY ? 0 : declaration.Flags;
    const short type = database.RegisterType(declaration.Name.c_str(), flags);  // may allocate
    if (type < 0) Refuse("the type table holds no room for " + Quoted(declaration.Name.c_str()));
    declaration.Type = type;
    // Rebuilt after each type, because the next RegisterType may already ask about the types bound
    // so far.
    BuildTables();
  }
  m_Bound = true;
}

void TTreeSchema::BindInOrder(short first) {
  RequireUnbound();
  if (first < 0) Refuse("types are bound from a negative index");
  // The sum is unsigned, so a negative first has to be refused before it. With first 32760, seven
  // declarations end at 32766 and pass; eight are refused.
  if (first + m_Declarations.size() > 32767u) Refuse("the types do not fit below 32767");
  std::vector<short> types;
  for (size_t i = 0; i < m_Declarations.size(); ++i)
    types.push_back(static_cast<short>(first + static_cast<short>(i)));
  Bind(types);
}

void TTreeSchema::Bind(const std::vector<short>& types) {
  RequireUnbound();
  if (types.size() != m_Declarations.size())
    Refuse(std::to_string(types.size()) + " types given for " +
           std::to_string(m_Declarations.size()) + " declarations");
  // All indexes are checked before any is stored, so a refusal binds nothing. Only -1 may repeat:
  // {3, -1, -1} passes, {3, 5, 3} is refused at the third.
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] < -1) Refuse("type " + std::to_string(types[i]) + " is no type index");
    for (size_t k = 0; k < i; ++k)
      if (types[i] >= 0 && types[k] == types[i])
        Refuse("type " + std::to_string(types[i]) + " is given twice");
  }
  for (size_t i = 0; i < types.size(); ++i) m_Declarations[i].Type = types[i];
  BuildTables();
  m_Bound = true;
}

short TTreeSchema::GetType(const char* name) const {
  if (name == nullptr) return -1;
  for (const TDeclaration& declaration : m_Declarations)
    if (declaration.Name == name) return declaration.Type;
  return -1;
}

// Starts from empty tables each time, since Register calls it once per declaration.
void TTreeSchema::BuildTables() {
  short highest = -1;
  for (const TDeclaration& declaration : m_Declarations)
    highest = std::max(highest, declaration.Type);
  for (TTypeEntry& entry : m_Types) entry = TTypeEntry();
  const size_t count = static_cast<size_t>(highest + 1);
  // With 70 as the highest type, count is 71 and the seven entries for types 64 to 70 go here.
  // With nothing bound, count is 0.
  m_MoreTypes.assign(count > INLINE_TYPES ? count - INLINE_TYPES : 0, TTypeEntry());
  m_Links.clear();
  for (const TDeclaration& declaration : m_Declarations) {
    if (declaration.Type < 0) continue;
    const size_t type = static_cast<size_t>(declaration.Type);
    TTypeEntry& entry = type < INLINE_TYPES ? m_Types[type] : m_MoreTypes[type - INLINE_TYPES];
    entry.Kind = declaration.Kind;
    // A position rather than a pointer, so it survives m_Links growing and the schema being
    // copied.
    entry.FirstLink = static_cast<uint32_t>(m_Links.size());
    if (declaration.Kind == KIND_HIERARCHY) {
      m_Links.push_back(declaration.Type);  // a folder's only link serves its own hierarchy
    } else {
      // With Folders bound to 0, Tags to 1 and Doc, serving both, to 2, m_Links becomes {0, 1, 0,
      // 1}, and Doc has FirstLink 2, NumLinks 2 and Link0 0.
      for (size_t hierarchy : declaration.Hierarchies)
        m_Links.push_back(m_Declarations[hierarchy].Type);  // -1 while that one is unbound
    }
    entry.NumLinks = static_cast<uint8_t>(m_Links.size() - entry.FirstLink);
    if (entry.NumLinks > 0) entry.Link0 = m_Links[entry.FirstLink];
  }
}

TTreeAnswers TTreeSchema::GetAnswers() const {
  // One copy shared by the four functions, freed with the last of them. Binding this schema later
  // does not reach it.
  auto schema = std::make_shared<const TTreeSchema>(*this);
  TTreeAnswers answers;
  answers.IsFolderType = [schema](short type) { return schema->IsFolderType(type); };
  answers.GetLinkIndex = [schema](short type, short hierarchy) {
    return schema->GetLinkIndex(type, hierarchy);
  };
  answers.GetLinkHierarchy = [schema](short type, int index) {
    return schema->GetLinkHierarchy(type, index);
  };
  answers.GetNumLinks = [schema](short type) { return schema->GetNumLinks(type); };
  return answers;
}

// --- TSchemaTreeDatabase --------------------------------------------------------------------

TSchemaTreeDatabase::TSchemaTreeDatabase(const TFileName& file, const char* name, int mode,
                                         unsigned int growStep, const TTreeSchema& schema)
    : TTreeDatabase(file, name, mode, growStep), m_Schema(schema) {
  // Registers from the constructor body, when m_Schema exists and virtual calls reach this class's
  // answers. Only the member copy is bound; the caller's schema stays unbound.
  if (!m_Schema.IsBound()) m_Schema.Register(*this);  // may allocate
}

TSchemaTreeDatabase::TSchemaTreeDatabase(const TFileName& file, const char* name, int mode,
                                         unsigned int growStep, const TTreeSchema& schema,
                                         const TOpenOptions& options)
    : TTreeDatabase(file, name, mode, growStep, options), m_Schema(schema) {
  if (!m_Schema.IsBound()) m_Schema.Register(*this);  // may allocate
}

TSchemaTreeDatabase::~TSchemaTreeDatabase() = default;

}  // namespace jxdb
