/*
 * Runs programs of operations against a real database file and against a model of it in memory,
 * and reports the first difference between the two as text, where an empty string means agreement.
 * A program comes from a seed or from raw bytes, and its operands are turned into records, folders
 * and names only when an operation runs, from what the model holds then. The calls that change
 * records go through Expect, which also injects a fault armed by an earlier operation; after a
 * success the model is brought up to date. Verify then compares the mapped view with the model,
 * including offsets and list order, so the model must mirror where the store puts each record in
 * its lists. RunProgram drives one whole program and ShrinkProgram reruns it to find a shorter one
 * that still fails.
 */
#include "Workload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "jxdb/common/FaultInjection.h"
#include "jxdb/common/Heap.h"
#include "jxdb/database/DatabaseChecker.h"
#include "jxdb/database/RecordMaker.h"

namespace jxdb::reliability {

// --- Schema -------------------------------------------------------------------------------------

const TTreeSchema& HostSchema() {
  // The order of the declarations matters: the three hierarchies take indices 0 to 2 and the item
  // types 3 to 5. The runner's constructor registers the types in this order and throws when an
  // index differs, and DoAddItem computes its types as 3 plus 0 to 2. A type added here in another
  // place would shift those numbers.
  static const TTreeSchema schema = [] {
    TTreeSchema declared;
    declared.AddHierarchy("h0")
        .AddHierarchy("h1")
        .AddHierarchy("h2")
        .AddItemType("item01", {"h0", "h1"})
        .AddItemType("item201", {"h2", "h0", "h1"})
        .AddItemType("item2", {"h2"});
    declared.BindInOrder(0);
    return declared;
  }();
  return schema;
}

// An index outside the schema, negative ones included, gives an empty string, so the schema is
// never asked for a name it does not have.
const char* SchemaTypeName(short type) {
  return type >= 0 && type < NUM_TREE_TYPES
             ? HostSchema().GetName(static_cast<size_t>(type)).c_str()
             : "";
}

// --- Programs -----------------------------------------------------------------------------------

namespace {

// splitmix64: the same numbers on every platform and standard library.
struct TRng {
  uint64_t State;
  explicit TRng(uint64_t seed) : State(seed) {}
  uint64_t Next() {
    // The state moves on by a fixed step and only the returned copy is mixed, so the sequence
    // depends on nothing but the seed and the number of draws made before.
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives a number from 0 to n - 1. For n = 0 it returns 0 without a draw, so the state does not
  // move and the numbers that follow stay the same.
  uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }
};

// Takes one draw for each byte and keeps its low 8 bits. The length therefore decides how far the
// generator moves: another length changes everything drawn from the same generator afterwards.
std::string RandomBytes(TRng& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(rng.Next());
  return s;
}

// Mostly small, sometimes a few kilobytes; with large, often more than a growth step and beyond
// the largest size class.
size_t SizeFrom(TRng& rng, bool large) {
  // The first draw picks the range, the second the size in it. r = 700 gives 0 to 399 bytes. r =
  // 960 gives 400 to 3399 bytes without large, but 4000 to 73999 with it, since the limit of the
  // third range falls from 995 to 950. Size 0 is possible in the first two ranges, so callers that
  // need data add 1 or put in a byte of their own.
  uint32_t r = rng.Below(1000);
  if (r < 600) return rng.Below(64);
  if (r < 900) return rng.Below(400);
  if (r < (large ? 950u : 995u)) return 400 + rng.Below(3000);
  return large ? 4000 + rng.Below(70000) : 4000 + rng.Below(6000);
}

// The spellings of docs, and a with A, are equal under SameName, so creations, renames and moves
// often meet a folder of the same name. The empty string leads to records without a name entry in
// most operations, and the long one makes a record outgrow its place.
const char* const NAMES[] = {
    "a",    "A", "b", "docs", "DOCS",
    "Docs", "x", "y", "",     "a-name-long-enough-to-move-its-record-0123456789-abcdefghijklmnop"};
constexpr uint32_t NUM_NAMES = sizeof NAMES / sizeof NAMES[0];

// Folds only the letters A to Z and compares all other bytes as they are, without any locale.
// "Docs" equals "DOCS"; strings of different length are unequal at once.
bool SameName(const std::string& left, const std::string& right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    unsigned char l = static_cast<unsigned char>(left[i]);
    unsigned char r = static_cast<unsigned char>(right[i]);
    if (l >= 'A' && l <= 'Z') l = static_cast<unsigned char>(l - 'A' + 'a');
    if (r >= 'A' && r <= 'Z') r = static_cast<unsigned char>(r - 'A' + 'a');
    if (l != r) return false;
  }
  return true;
}

// Widens byte by byte with no decoding, which is right only for ASCII text such as NAMES. A byte
// above 127 would not become the character it is part of.
std::wstring Wide(const std::string& narrow) { return std::wstring(narrow.begin(), narrow.end()); }

// CRC-16/ARC, written out here so that the store's checksums are compared with an independent
// computation.
uint16_t Crc16(const std::string& bytes) {
  // The table is built on the first call and holds, for each byte value, the remainder after eight
  // steps, low bit first. For n = 1 the first step gives 0xA001, the second 0xF001, and the eighth
  // 0xC0C1, which is what t[1] holds.
  static const auto table = [] {
    std::vector<uint16_t> t(256);
    for (unsigned n = 0; n < 256; ++n) {
      uint16_t crc = static_cast<uint16_t>(n);
      for (int i = 0; i < 8; ++i)
        crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
      t[n] = crc;
    }
    return t;
  }();
  // Starting from 0 means that empty input gives 0, and so does input of zero bytes only.
  // VerifyStore relies on the same value for a record without client data.
  uint16_t crc = 0;
  for (size_t i = 0; i < bytes.size(); ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^
                                table[(crc ^ static_cast<unsigned char>(bytes[i])) & 0xFF]);
  return crc;
}

// Shows at most max bytes and marks a cut with dots, so that a failure message stays readable for
// records of many kilobytes. The casts to unsigned char matter: a negative char shifted right
// would index before the digits.
std::string Hex(const std::string& bytes, size_t max = 32) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
    out += digits[static_cast<unsigned char>(bytes[i]) & 15];
  }
  if (bytes.size() > max) out += "...";
  return out;
}

// One row of the frequency table. Store and Tree are shares, not percentages: they count against
// the sum of their own column. In a store program OP_ADD has 200 of 827, about one operation in
// four. A share of 0 keeps a kind out, which is how the tree operations stay out of store
// programs.
struct TWeight {
  uint8_t Kind;
  unsigned Store;
  unsigned Tree;
};
const TWeight WEIGHTS[] = {
    {OP_REGISTER, 40, 20},  {OP_ADD, 200, 80},         {OP_UPDATE, 150, 80},
    {OP_SET_VAR, 150, 80},  {OP_SET_STRING, 50, 40},   {OP_RENAME, 50, 40},
    {OP_ERASE, 130, 60},    {OP_DELETE_ALL, 4, 3},     {OP_REOPEN, 8, 6},
    {OP_READ_ONLY, 5, 4},   {OP_FAULT, 40, 30},        {OP_MKDIR, 0, 90},
    {OP_MKPATH, 0, 40},     {OP_ADD_ITEM, 0, 120},     {OP_ATTACH, 0, 60},
    {OP_DETACH, 0, 50},     {OP_CHANGE_PARENT, 0, 50}, {OP_RENAME_FOLDER, 0, 50},
    {OP_TREE_ERASE, 0, 60}, {OP_DELETE_TREE, 0, 8},    {OP_MOVE2, 0, 60},
};

}  // namespace

const char* OpName(uint8_t kind) {
  // Indexed by the operation's number, so the order here must follow the order of the OP_
  // constants. A kind added there without a name here would leave a null pointer at the end of the
  // array. Numbers from OP_COUNT on get a placeholder.
  static const char* names[OP_COUNT] = {
      "OP_REGISTER", "OP_ADD",           "OP_UPDATE",        "OP_SET_VAR",    "OP_SET_STRING",
      "OP_RENAME",   "OP_ERASE",         "OP_DELETE_ALL",    "OP_REOPEN",     "OP_READ_ONLY",
      "OP_FAULT",    "OP_MKDIR",         "OP_MKPATH",        "OP_ADD_ITEM",   "OP_ATTACH",
      "OP_DETACH",   "OP_CHANGE_PARENT", "OP_RENAME_FOLDER", "OP_TREE_ERASE", "OP_DELETE_TREE",
      "OP_MOVE2"};
  return kind < OP_COUNT ? names[kind] : "OP_?";
}

// The same arguments give the same program on every platform, because all draws come from TRng.
// The operands are full 32-bit numbers with no meaning yet: an operation reduces them by what
// exists when it runs, so a program stays runnable after operations are cut out of it.
TProgram GenerateProgram(uint64_t seed, size_t length, bool tree, bool growing) {
  TRng rng(seed);
  auto weightOf = [&](const TWeight& w) {
    const unsigned weight = tree ? w.Tree : w.Store;
    // With growing, the removing kinds get a tenth of their share in whole numbers: 130 becomes
    // 13, but 8, 4 and 3 become 0. So OP_DELETE_ALL and OP_DELETE_TREE are not drawn at all in
    // such a program, and DeleteTree then runs only where RunOp puts it in place of a folder
    // creation at the record limit.
    const bool shrinks = w.Kind == OP_ERASE || w.Kind == OP_DELETE_ALL || w.Kind == OP_TREE_ERASE ||
                         w.Kind == OP_DELETE_TREE;
    return growing && shrinks ? weight / 10 : weight;
  };
  unsigned total = 0;
  for (const TWeight& w : WEIGHTS) total += weightOf(w);
  TProgram program;
  program.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t r = rng.Below(total);
    uint8_t kind = OP_REGISTER;
    // Walks the table, taking each share off r until r falls within one. In a store program r =
    // 250 passes OP_REGISTER (40, leaving 210) and OP_ADD (200, leaving 10) and stops at
    // OP_UPDATE, as 10 < 150. A share of 0 can never match, and since r is below the total some
    // row always does.
    for (const TWeight& w : WEIGHTS) {
      const unsigned weight = weightOf(w);
      if (r < weight) {
        kind = w.Kind;
        break;
      }
      r -= weight;
    }
    // The braces fix the order of the four draws from left to right. As arguments of an ordinary
    // function call they could be evaluated in another order by another compiler, and a seed would
    // no longer name one program.
    TOp op{kind, static_cast<uint32_t>(rng.Next()), static_cast<uint32_t>(rng.Next()),
           static_cast<uint32_t>(rng.Next()), static_cast<uint32_t>(rng.Next())};
    program.push_back(op);
  }
  return program;
}

// Turns arbitrary bytes into a program: nine bytes for each operation, one for the kind and two
// for each of the four operands. A remainder of fewer than nine bytes is dropped. Without a tree
// the kind is taken modulo OP_MKDIR, the first of the tree operations, so only store operations
// come out.
TProgram DecodeProgram(const uint8_t* data, size_t size, bool tree) {
  TProgram program;
  const uint8_t kinds = tree ? OP_COUNT : OP_MKDIR;
  for (size_t at = 0; at + 9 <= size; at += 9) {
    const uint8_t* p = data + at;
    // The low half of an operand is two bytes of input, low byte first; the high half comes from
    // the position, so equal bytes at two places still give different operands. At position 0 the
    // high half is 0, at position 9 it is 0x4739. The four operands of one operation share their
    // high half.
    auto word = [&](int i) {
      return static_cast<uint32_t>(p[1 + 2 * i]) | static_cast<uint32_t>(p[2 + 2 * i]) << 8 |
             static_cast<uint32_t>(at * 2654435761u) << 16;
    };
    program.push_back(TOp{static_cast<uint8_t>(p[0] % kinds), word(0), word(1), word(2), word(3)});
  }
  return program;
}

// Writes each operation as a line of C++ initializer, so a failing program can be pasted into a
// test as a TProgram and run again without its seed.
std::string FormatProgram(const TProgram& program) {
  std::ostringstream out;
  for (const TOp& op : program)
    out << "    {" << OpName(op.Kind) << ", " << op.A << "u, " << op.B << "u, " << op.C << "u, "
        << op.D << "u},\n";
  return out.str();
}

// --- The runner ---------------------------------------------------------------------------------

TRunner::TRunner(const std::string& path, const TRunConfig& config)
    : m_Path(path), m_Config(config) {
  // Every run starts from no file, so offsets and list orders depend on the program alone and not
  // on what an earlier run left under this path.
  std::remove(path.c_str());
  Open(OPEN_WRITE, config.GrowStep);
  if (m_Config.Tree) {
    for (short t = 0; t < NUM_TREE_TYPES; ++t) {
      short got = t < NUM_HIERARCHIES ? m_Tree->RegisterHierarchy(SchemaTypeName(t))
                                      : m_Tree->RegisterType(SchemaTypeName(t), 0);
      // The model uses a type's number as its index into m_TypeNames and m_TypeSequential, so the
      // schema's types must come back with their own positions. A constructor cannot return a
      // failure text, hence the exception.
      if (got != t) throw std::runtime_error("the schema's types did not get their indices");
      m_TypeNames.push_back(SchemaTypeName(t));
      m_TypeSequential.push_back(false);
    }
  }
}

// The fault points belong to the process, not to this object. Without the reset, one left armed
// could hit the next runner or an unrelated test.
TRunner::~TRunner() { fault::Reset(); }

// Used for the first open, for reopening and for the read-only open (mode 0). The model is not
// touched, so whatever it held must be found again in the file. Pointers into the old view are
// dead afterwards, while the offsets in the model stay good.
void TRunner::Open(int mode, unsigned growStep) {
  // The old database has to be closed before the same file is opened again. m_Tree points into the
  // object that goes away here, so it is cleared too and stays null for a plain store.
  m_Db.reset();
  m_Tree = nullptr;
  if (m_Config.Tree) {
    auto tree = std::make_unique<THostTree>(TFileName(m_Path.c_str()), "model", mode, growStep);
    // m_Db owns the object and m_Tree only borrows it. The pointer is taken before the move, as
    // the unique_ptr named tree is empty after it.
    m_Tree = tree.get();
    m_Db = std::move(tree);
  } else {
    m_Db = std::make_unique<TDatabase>(TFileName(m_Path.c_str()), "model", mode, growStep,
                                       test::FaultOptions());
  }
}

// Where a record's own bytes begin, counted from the record's start. In a plain store they follow
// the header; in a tree a folder has a fixed area for its slots and counters, and an item has one
// link for each hierarchy it can be in. ImageOf, the updates and Verify all count from here.
unsigned TRunner::ClientDataOffset(short type) const {
  if (!m_Config.Tree) return ITEM_HEADER_SIZE;
  if (SchemaIsFolderType(type)) return FOLDER_CLIENT_DATA_OFFSET;
  return ITEM_HEADER_SIZE + TREE_LINK_SIZE * static_cast<unsigned>(SchemaNumLinks(type));
}

bool TRunner::IsSequential(short type) const {
  return type >= 0 && static_cast<size_t>(type) < m_TypeSequential.size() && m_TypeSequential[type];
}

// Lays out the variable part as the store keeps it: for each entry a 2-byte tag, a 4-byte length
// and the data, then two zero bytes as the end mark. An empty list is therefore the end mark
// alone. Entries of length 0 are written as they stand, with a header and no data.
std::string TRunner::ChainOf(const std::vector<TEntry>& entries) const {
  std::string chain;
  for (const TEntry& e : entries) {
    char head[VAR_ENTRY_HEADER_SIZE];
    const uint32_t length = static_cast<uint32_t>(e.Data.size());
    std::memcpy(head, &e.Tag, 2);
    std::memcpy(head + 2, &length, 4);
    chain.append(head, sizeof head);
    chain += e.Data;
  }
  chain.append(2, '\0');
  return chain;
}

// Builds header, links and body in one string, ready for AddRecord or UpdateRecord. RealSize is
// computed from the type, not from the string, so links must be exactly ClientDataOffset less
// ITEM_HEADER_SIZE bytes long, or the size in the header and the bytes behind it no longer agree.
std::string TRunner::ImageOf(const TRecord& record, const std::string& links) const {
  std::string body = record.Fixed + (record.HasChain ? ChainOf(record.Entries) : record.Raw);
  TBaseRecord header;
  header.Type = record.Type;
  header.RealSize = static_cast<uint32_t>(ClientDataOffset(record.Type) + body.size());
  header.BaseSize = static_cast<uint16_t>(record.BaseSize);
  // Fields the store must not take from an image.
  header.AllocatedSize = header.PrevInChain = header.Next = header.Prev = 0xDEADBEEF;
  header.Checksum = 0xBEEF;
  header.Flags = 0xFFFF;
  std::string image(reinterpret_cast<const char*>(&header), ITEM_HEADER_SIZE);
  image += links;
  image += body;
  return image;
}

// Gives one of the records that pass the filter, or null when none does; callers then treat the
// operation as done. Taking the operand modulo the number of candidates makes every value usable:
// 7 among 3 candidates picks index 1. The pointer leads into m_Records, so it must not be used
// once that record has been erased.
TRunner::TRecord* TRunner::PickRecord(uint32_t a,
                                      const std::function<bool(const TRecord&)>& filter) {
  std::vector<TRecord*> candidates;
  for (auto& [id, record] : m_Records)
    if (filter(record)) candidates.push_back(&record);
  if (candidates.empty()) return nullptr;
  return candidates[a % candidates.size()];
}

// Id 0 stands for the root of the hierarchy and is always the first option, so the list is never
// empty and the modulo never divides by 0. A folder's type is the index of its hierarchy, which is
// why the comparison of the two numbers is enough.
int TRunner::PickFolder(uint32_t b, short hierarchy) {
  std::vector<int> options{0};
  for (auto& [id, record] : m_Records)
    if (record.Type == hierarchy && SchemaIsFolderType(record.Type)) options.push_back(id);
  return options[b % options.size()];
}

// Plain types are those registered after the schema's own, or all types in a plain store. With 6
// schema types and 8 names in all, b = 5 gives 6 + 5 % 2 = 7. The result is -1 as long as no plain
// type exists, and the callers then do nothing.
short TRunner::PickPlainType(uint32_t b) const {
  const short first = m_Config.Tree ? NUM_TREE_TYPES : 0;
  const short count = static_cast<short>(m_TypeNames.size()) - first;
  if (count <= 0) return -1;
  return static_cast<short>(first + b % static_cast<uint32_t>(count));
}

// A new record goes to the head of its type's list, so m_TypeOrder runs from the newest to the
// oldest. Sequential types get no entry, since VerifyStore derives their order from the offsets.
// The id is read first because the record is moved away in the last line.
void TRunner::NoteAdded(TRecord record) {
  const int id = record.Id;
  if (!IsSequential(record.Type)) {
    std::vector<int>& order = m_TypeOrder[record.Type];
    order.insert(order.begin(), id);
  }
  m_Records[id] = std::move(record);
}

// To be called after a rewrite that succeeded, with the offset the database gave back. The offset
// is the only handle the model has on the stored record, so a missed move would send every later
// call to the old place. A record rewritten in place keeps its position in the type's list.
void TRunner::NoteRewritten(TRecord& record, unsigned newOffset) {
  if (newOffset != record.Offset) {
    ++m_Stats.Moves;
    record.Offset = newOffset;
    if (!IsSequential(record.Type)) {  // a moved record enters its list again at the head
      std::vector<int>& order = m_TypeOrder[record.Type];
      order.erase(std::remove(order.begin(), order.end(), record.Id), order.end());
      order.insert(order.begin(), record.Id);
    }
  }
}

// Forgets a record: its place in the type's order, its own list of members, and last the record,
// as the lines before still need its type. The lists of its parents are not searched, so an
// attached record must go through ModelDetachAll first. An unknown id is ignored.
void TRunner::NoteErased(int id) {
  auto it = m_Records.find(id);
  if (it == m_Records.end()) return;
  std::vector<int>& order = m_TypeOrder[it->second.Type];
  order.erase(std::remove(order.begin(), order.end(), id), order.end());
  m_Lists.erase({it->second.Type, id});
  m_Records.erase(it);
}

// Folders enter at the front and items at the back, which keeps all folders of a list before all
// of its items. Attaching folder 1, item 2, folder 3 and item 4 gives 3, 1, 2, 4. The walks and
// FindItem's expected answer in VerifyTree depend on this split.
void TRunner::ModelAttach(int id, short hierarchy, int parent) {
  TRecord& record = m_Records.at(id);
  record.Parent[hierarchy] = parent;
  std::vector<int>& list = List(hierarchy, parent);
  if (SchemaIsFolderType(record.Type))
    list.insert(list.begin(), id);
  else
    list.push_back(id);
}

// A parent of -1 means unattached, while 0 means attached at the root. Detaching a record that has
// no parent there does nothing. The entry stays in Parent with -1 instead of being removed,
// because other code reads it with at() and would throw on a missing hierarchy.
void TRunner::ModelDetach(int id, short hierarchy) {
  TRecord& record = m_Records.at(id);
  auto it = record.Parent.find(hierarchy);
  if (it == record.Parent.end() || it->second < 0) return;
  std::vector<int>& list = List(hierarchy, it->second);
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
  it->second = -1;
}

// Loops over the map that ModelDetach works on. That is sound because ModelDetach only changes the
// value of an entry and neither adds nor removes one.
void TRunner::ModelDetachAll(int id) {
  TRecord& record = m_Records.at(id);
  for (auto& [h, parent] : record.Parent) {
    (void)parent;
    ModelDetach(id, h);
  }
}

// Climbs from candidate through its parents instead of searching down from folder, so the cost is
// the depth only. A folder counts as part of its own subtree. The climb ends at the root (0) or at
// an unattached folder (-1), and the step limit ends it even if the model itself had come to hold
// a cycle.
bool TRunner::InSubtree(int folder, int candidate, short hierarchy) const {
  // Whether candidate is folder or lies below it.
  for (int c = candidate, steps = 0; c > 0 && steps < 100000; ++steps) {
    if (c == folder) return true;
    const TRecord& r = m_Records.at(c);
    auto it = r.Parent.find(hierarchy);
    c = it == r.Parent.end() ? -1 : it->second;
  }
  return false;
}

// Looks up without making an entry, which a const method could not do. Null means that no list was
// ever made for this parent, so callers have to treat null and an empty list alike.
const std::vector<int>* TRunner::FindList(short hierarchy, int parent) const {
  auto it = m_Lists.find({hierarchy, parent});
  return it == m_Lists.end() ? nullptr : &it->second;
}

// The first entry with the name's tag counts, as it does for the store's own lookups. The data
// normally includes its final NUL, so callers cut the text with c_str(). Null means that the
// record has no name entry, which is not the same as a stored name of a lone NUL.
const std::string* TRunner::NameOf(const TRecord& record) const {
  if (!record.HasChain) return nullptr;
  for (const TEntry& e : record.Entries)
    if (e.Tag == VAR_TAG_NAME) return &e.Data;
  return nullptr;
}

// Returns the first match in list order, and since folders enter at the front, that is the one
// attached last. skip leaves out a folder that must not find itself, as in a move within one
// parent; 0 leaves out none. Folders without a name entry never match, and 0 as result means not
// found.
int TRunner::FindNamedFolder(const std::string& name, int parent, short hierarchy, int skip) const {
  const std::vector<int>* list = FindList(hierarchy, parent);
  if (!list) return 0;
  for (int id : *list) {
    if (id == skip) continue;
    const TRecord& r = m_Records.at(id);
    if (r.Type != hierarchy) continue;
    const std::string* stored = NameOf(r);
    if (!stored) continue;
    // Names are stored with their NUL; compare up to it.
    std::string text(stored->c_str());
    if (SameName(text, name)) return id;
  }
  return 0;
}

// A folder that arrives where another folder has its name is merged: its members move into that
// folder one by one, by the same rule, and it is erased itself. If folder 5 with members 7 and 8
// meets a namesake 3, then 7 and 8 end up under 3 and 5 is gone. Everything else loses its places
// in all hierarchies, not only in this one, and gets the new parent.
void TRunner::ModelMove2(int id, int parent, short hierarchy) {
  const TRecord& record = m_Records.at(id);
  if (SchemaIsFolderType(record.Type)) {
    if (const std::string* name = NameOf(record)) {
      const int target = FindNamedFolder(std::string(name->c_str()), parent, hierarchy, id);
      if (target != 0) {
        // When the target is this folder's own parent, a child of the same name merges back
        // into this folder: go on until it is empty.
        do {
          // A copy, because each move takes its member out of the list being walked.
          const std::vector<int> children = List(hierarchy, id);
          for (int c : children) ModelMove2(c, target, hierarchy);
        } while (!List(hierarchy, id).empty());
        ModelDetachAll(id);
        NoteErased(id);
        return;
      }
    }
  }
  ModelDetachAll(id);
  ModelAttach(id, hierarchy, parent);
}

// Removes everything below start, then start itself, so a folder is empty by the time it goes.
// Items are taken out of their other hierarchies too, as the record itself disappears. With start
// = 0 the members of the root level go and only the root, which is no record, stays. The list is
// copied because the calls shorten it.
void TRunner::ModelDeleteTree(int start, short hierarchy) {
  const std::vector<int> members = List(hierarchy, start);
  for (int c : members) {
    if (SchemaIsFolderType(m_Records.at(c).Type)) {
      ModelDeleteTree(c, hierarchy);
    } else {
      ModelDetachAll(c);
      NoteErased(c);
    }
  }
  if (start != 0) {
    ModelDetachAll(start);
    NoteErased(start);
  }
}

// Works out what setting a tag does to the chain and whether the record is written at all. Null
// data or length 0 means removal. It changes only the record it is given, so callers pass a copy
// and take its entries over once the database call has succeeded.
void TRunner::ModelSetVar(TRecord& record, short tag, const void* data, unsigned length,
                          bool* rewritten) {
  const TEntry* first = nullptr;
  for (const TEntry& e : record.Entries)
    if (e.Tag == tag) {
      first = &e;
      break;
    }
  // The stored value again, or nothing for nothing: the record is not touched.
  const size_t storedLength = first ? first->Data.size() : 0;
  *rewritten = false;
  // Equal length is the only case that can leave the record alone. Two zero lengths mean nothing
  // to remove. Otherwise first cannot be null, as its length equals a length that is not 0, so the
  // comparison may read it. Null data with the stored length is still a removal and goes on to the
  // rewrite.
  if (storedLength == length) {
    if (length == 0) return;
    if (data && std::memcmp(first->Data.data(), data, length) == 0) return;
  }
  *rewritten = true;
  const bool value = data != nullptr && length != 0;
  const std::string bytes = value ? std::string(static_cast<const char*>(data), length) : "";
  // Every entry with the tag gets the new value, not just the first, and the empty entries of
  // other tags drop out. Setting tag 2 to "x" in the chain 2:"a", 3:"", 2:"b" gives 2:"x", 2:"x".
  // A tag that was not there is appended at the end. The order matters, since VerifyStore compares
  // the chain byte for byte.
  std::vector<TEntry> rebuilt;
  bool found = false;
  for (const TEntry& e : record.Entries) {
    if (e.Tag == tag) {
      found = true;
      if (value) rebuilt.push_back({tag, bytes});
    } else if (!e.Data.empty()) {  // entries of length 0 are not carried over
      rebuilt.push_back(e);
    }
  }
  if (!found && value) rebuilt.push_back({tag, bytes});
  record.Entries = std::move(rebuilt);
}

// Makes one database call and judges how it ended. The result is empty when the end is acceptable,
// and raised then tells whether the call failed in a way that was foreseen, in which case the
// caller leaves the model alone. ids lists the errors the model demands. partial says that a
// failed call may keep part of its work; it must not be combined with ids, because no bytes are
// kept for the comparison then.
std::string TRunner::Expect(const std::function<void()>& fn, std::set<unsigned> ids, bool* raised,
                            bool partial) {
  *raised = false;
  // The armed fault is taken over and cleared at once, so it belongs to exactly one call. An
  // operation that makes two calls, such as DoAddItem, meets it in the first only.
  const int armed = m_ArmedFault;
  m_ArmedFault = -1;
  // The bytes before the call, for the calls that must leave them as they are.
  const TDatabaseHeader* header = reinterpret_cast<const TDatabaseHeader*>(m_Db->GetViewStart());
  // Copying the whole file for every call would be slow, so it is done only when a failure may
  // have to be compared with it: a fault is armed, an error is expected, or the disk may be full.
  // It has to happen before the call, as the view shows the changes directly.
  const std::string before = (armed >= 0 || !ids.empty() || m_Config.FullDisk) && !partial
                                 ? std::string(m_Db->GetViewStart(), header->FileSize)
                                 : "";
  if (armed >= 0) {
    ++m_Stats.FaultsArmed;
    // For the combined case both points are armed: the growth fails, and so does the mapping that
    // should bring the view back. That is the one way here to reach the error that leaves the
    // database without a view.
    if (armed == FAULT_GROWTH_AND_MAPPING) {
      fault::Arm(fault::EPoint::GROWTH, m_ArmedAt);
      fault::Arm(fault::EPoint::MAPPING, 1);
    } else {
      fault::Arm(static_cast<fault::EPoint>(armed), m_ArmedAt);
    }
  }
  // The point whose firing is asked about afterwards. The combined case goes by its growth.
  // Without an armed fault the value is only a filler, as each use is guarded by armed >= 0.
  const fault::EPoint point = armed == FAULT_GROWTH_AND_MAPPING || armed < 0
                                  ? fault::EPoint::GROWTH
                                  : static_cast<fault::EPoint>(armed);
  // Compares the view with the copy made before the call, and then the length of the file on disk,
  // because a growth that was not taken back would not show in the header. The view's start is
  // asked for again, since a failed growth may have mapped the file anew at another address.
  auto unchanged = [&](const char* what) -> std::string {
    const TDatabaseHeader* now = reinterpret_cast<const TDatabaseHeader*>(m_Db->GetViewStart());
    if (now == nullptr) return std::string(what) + ": no view left";
    if (std::string(m_Db->GetViewStart(), now->FileSize) != before)
      return std::string(what) + ": the file's bytes changed";
    struct stat st;
    if (stat(m_Path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != before.size())
      return std::string(what) + ": the file is no longer " + std::to_string(before.size()) +
             " bytes long";
    return "";
  };
  try {
    fn();
  } catch (const TException& e) {
    // With growth and mapping armed, a growth that fails for real (a full disk) meets the
    // mapping fault as well.
    const bool fired =
        armed >= 0 && (fault::Fired(point) ||
                       (armed == FAULT_GROWTH_AND_MAPPING && fault::Fired(fault::EPoint::MAPPING)));
    // The question whether the fault fired is settled first, then injection ends. The closing,
    // reopening and comparing below must run without a fault in their way.
    fault::Reset();
    if (fired) {
      // Each kind of fault has one error that the database must report for it: the lost view for
      // the combined case, out of memory for an allocation, and the failed growth otherwise.
      // Another message counts as a failure even though the call did raise.
      const unsigned expected = armed == FAULT_GROWTH_AND_MAPPING    ? MSG_FILE_NOT_GROWN_NO_VIEW
                                : point == fault::EPoint::ALLOCATION ? MSG_OUT_OF_MEMORY
                                                                     : MSG_FILE_NOT_GROWN;
      if (e.GetMessageId() != expected)
        return "an injected fault raised " + std::to_string(e.GetMessageId()) + " (" + e.what() +
               "), not " + std::to_string(expected);
      ++m_Stats.FaultsFired;
      *raised = true;
      // With its view gone this database object is finished, so the runner replaces it and
      // compares the bytes through the new view. Callers may go on with their offsets, since the
      // file's bytes are those from before the call, but not with pointers into the old view.
      if (expected == MSG_FILE_NOT_GROWN_NO_VIEW) {
        if (m_Db->GetViewStart() != nullptr) return "18022 left a view";
        m_Db->Close();  // all that is allowed now
        Open(OPEN_WRITE, m_Config.GrowStep);
        const TDatabaseHeader* now = reinterpret_cast<const TDatabaseHeader*>(m_Db->GetViewStart());
        if (!partial && std::string(m_Db->GetViewStart(), now->FileSize) != before)
          return "after 18022 and reopening, the file's bytes differ from before the call";
        return "";
      }
      return partial ? "" : unchanged("after an injected fault");
    }
    // A growth that failed without an injected fault is accepted only in a run set up for a full
    // disk. In any other run it falls through to the check against ids and is reported.
    if (m_Config.FullDisk && e.GetMessageId() == MSG_FILE_NOT_GROWN) {
      ++m_Stats.DiskFull;
      *raised = true;
      return partial ? "" : unchanged("after a full disk");
    }
    // From here on only the errors the model predicted are accepted, and the file must be as it
    // was before: a refused call may not leave half of its work behind.
    if (ids.count(e.GetMessageId()) == 0)
      return std::string("unexpected error ") + std::to_string(e.GetMessageId()) + ": " + e.what();
    ++m_Stats.ExpectedErrors;
    *raised = true;
    return unchanged("after a refused call");
  }
  // A fault that was armed but never reached is simply dropped, because many calls neither grow
  // the file nor allocate. One that did fire must have surfaced as an error; a success after it
  // means that the failure was swallowed.
  const bool fired = armed >= 0 && fault::Fired(point);
  fault::Reset();
  if (fired) return "an injected fault fired but the call succeeded";
  // A missing error is a failure too. Callers that pass ids can therefore rely on raised being
  // true whenever the result is empty.
  if (!ids.empty()) {
    std::string list;
    for (unsigned id : ids) list += " " + std::to_string(id);
    return "the call succeeded where the model expects an error:" + list;
  }
  return "";
}

// Runs one operation and returns an empty string or a text that names the operation. Exceptions
// that Expect does not handle, such as one from a lookup in the model, end here and become a
// failure of this step instead of ending the test program.
std::string TRunner::Step(const TOp& op) {
  ++m_Stats.Operations;
  std::string failure;
  try {
    failure = RunOp(op);
  } catch (const std::exception& e) {
    failure = std::string("exception escaped the operation: ") + e.what();
  }
  // This clears the process's fault points only. m_ArmedFault stays, and it must: OP_FAULT does
  // nothing but set it, and the next operation that makes a call through Expect arms the fault for
  // real.
  fault::Reset();
  if (!failure.empty()) return std::string(OpName(op.Kind)) + ": " + failure;
  if (m_Config.CheckEveryStep) {
    failure = Verify();
    if (!failure.empty()) return std::string("after ") + OpName(op.Kind) + ": " + failure;
  }
  return "";
}

std::string TRunner::RunOp(const TOp& op) {
  const size_t live = m_Records.size();
  // At the limit the adding kinds turn into removing ones with the same operands, so the number of
  // records stays near MaxRecords however long the program is. It can pass the limit a little:
  // with 99 of 100 records a path of three new folders gives 102, and later additions then erase.
  const bool full = live >= m_Config.MaxRecords;
  switch (op.Kind) {
    case OP_REGISTER:
      return DoRegister(op);
    case OP_ADD:
      return full ? DoErase(op) : DoAdd(op);
    case OP_UPDATE:
      return DoUpdate(op);
    case OP_SET_VAR:
      return DoSetVar(op);
    case OP_SET_STRING:
      return DoSetString(op);
    case OP_RENAME:
      return DoRename(op);
    case OP_ERASE:
      return DoErase(op);
    case OP_DELETE_ALL:
      return DoDeleteAll(op);
    case OP_REOPEN:
      return DoReopen(op);
    case OP_READ_ONLY:
      return DoReadOnly(op);
    case OP_FAULT: {
      // Growth and allocation stand here twice and the combined fault once, which gives them two,
      // two and one chance in five. The count passed along is 1 to 3, so a call that reaches a
      // point several times is not always stopped at the first.
      static const int points[] = {
          static_cast<int>(fault::EPoint::GROWTH), static_cast<int>(fault::EPoint::ALLOCATION),
          static_cast<int>(fault::EPoint::GROWTH), static_cast<int>(fault::EPoint::ALLOCATION),
          FAULT_GROWTH_AND_MAPPING};
      m_ArmedFault = points[op.C % 5];
      m_ArmedAt = 1 + op.B % 3;
      return "";
    }
    default:
      break;
  }
  // A plain store has no m_Tree, so tree operations that turn up in its program do nothing and
  // count as passed.
  if (!m_Config.Tree) return "";
  switch (op.Kind) {
    case OP_MKDIR:
      return full ? DoDeleteTree(op) : DoMkdir(op);
    case OP_MKPATH:
      return full ? DoDeleteTree(op) : DoMkpath(op);
    case OP_ADD_ITEM:
      return full ? DoTreeErase(op) : DoAddItem(op);
    case OP_ATTACH:
      return DoAttach(op);
    case OP_DETACH:
      return DoDetach(op);
    case OP_CHANGE_PARENT:
      return DoChangeParent(op);
    case OP_RENAME_FOLDER:
      return DoRenameFolder(op);
    case OP_TREE_ERASE:
      return DoTreeErase(op);
    case OP_DELETE_TREE:
      return DoDeleteTree(op);
    case OP_MOVE2:
      return DoMove2(op);
    default:
      return "";
  }
}

// Registers a new type or, from time to time, one that exists, which must give back the index it
// has. Names carry the current number of types and so never repeat; after a failed call the next
// attempt uses the same name again.
std::string TRunner::DoRegister(const TOp& op) {
  const short first = m_Config.Tree ? NUM_TREE_TYPES : 0;
  const size_t plain = m_TypeNames.size() - first;
  // Mostly new names, up to 70 types (the table grows past 20, 40 and 60 entries).
  const bool again = plain > 0 && (op.C % 4 == 0 || m_TypeNames.size() >= 70);
  std::string name;
  unsigned short flags = op.D % 3 == 0 ? RECORD_INFO_SEQUENTIAL : 0;
  short expected;
  if (again) {
    expected = static_cast<short>(first + op.B % plain);
    name = m_TypeNames[expected];
  } else {
    name = "type" + std::to_string(m_TypeNames.size());
    expected = static_cast<short>(m_TypeNames.size());
  }
  short got = -1;
  bool raised;
  std::string failure = Expect([&] { got = m_Db->RegisterType(name.c_str(), flags); }, {}, &raised);
  if (!failure.empty() || raised) return failure;
  if (got != expected)
    return "RegisterType(" + name + ") gave " + std::to_string(got) + ", not " +
           std::to_string(expected);
  // For a known name the flags passed may differ from those of the first registration. The model
  // keeps the first ones, so the next VerifyStore would notice if the second call had changed how
  // the type is listed.
  if (!again) {
    m_TypeNames.push_back(name);
    m_TypeSequential.push_back(flags & RECORD_INFO_SEQUENTIAL);
  }
  return "";
}

// Adds a record of a plain type with random contents. About one in eight has raw bytes instead of
// a chain, and of those with a chain about half are built by TRecordMaker and compared with the
// model's own image before the store sees them.
std::string TRunner::DoAdd(const TOp& op) {
  const short type = PickPlainType(op.B);
  if (type < 0) return "";
  // The contents come from a generator of their own, seeded by the operand. They do not depend on
  // the operations before, so removing some while shrinking leaves the bytes of this record as
  // they were.
  TRng rng(op.D);
  TRecord record;
  record.Id = m_NextId;
  record.Type = type;
  const unsigned fixed = rng.Below(5) == 0 ? 0 : rng.Below(40);
  record.BaseSize = ITEM_HEADER_SIZE + fixed;
  record.Fixed = RandomBytes(rng, fixed);
  record.HasChain = op.C % 8 != 0;
  bool useMaker = record.HasChain && (op.C >> 3) % 2 == 0;
  if (record.HasChain) {
    const unsigned n = rng.Below(5);
    for (unsigned i = 0; i < n; ++i) {
      TEntry e{static_cast<short>(1 + rng.Below(5)),
               RandomBytes(rng, SizeFrom(rng, m_Config.LargeRecords))};
      if (e.Data.empty()) useMaker = false;  // only a hand-made image holds an empty entry
      record.Entries.push_back(e);
    }
  } else {
    record.Raw = RandomBytes(rng, SizeFrom(rng, m_Config.LargeRecords));
  }
  std::string image = ImageOf(record, "");
  if (useMaker) {
    // The fixed part comes from the source image, the chain from the appends.
    TRecordMaker maker(type, static_cast<unsigned short>(record.BaseSize), image.data());
    for (const TEntry& e : record.Entries)
      maker.AppendVarData(e.Tag, e.Data.data(), static_cast<unsigned>(e.Data.size()));
    maker.AppendVarStop();
    const TBaseRecord* built = static_cast<const TBaseRecord*>(maker.GetRecordPtr());
    const TBaseRecord* mine = reinterpret_cast<const TBaseRecord*>(image.data());
    // Only these three header fields are compared, because the model's image holds deliberate junk
    // in others. Behind the header every byte must match.
    if (built->RealSize != mine->RealSize || built->BaseSize != mine->BaseSize ||
        built->Type != mine->Type ||
        std::memcmp(reinterpret_cast<const char*>(built) + ITEM_HEADER_SIZE,
                    image.data() + ITEM_HEADER_SIZE, image.size() - ITEM_HEADER_SIZE) != 0)
      return "TRecordMaker built another image than the model: " +
             Hex(std::string(static_cast<const char*>(maker.GetRecordPtr()), maker.GetRecordSize()),
                 80) +
             " / " + Hex(image, 80);
    // What goes into the store is then the maker's image, so the maker's header is tested along
    // with the store.
    image.assign(static_cast<const char*>(maker.GetRecordPtr()), maker.GetRecordSize());
  }
  unsigned offset = 0;
  bool raised;
  std::string failure =
      Expect([&] { offset = m_Db->AddRecord(reinterpret_cast<const TBaseRecord*>(image.data())); },
             {}, &raised);
  if (!failure.empty() || raised) return failure;
  // Offset 0 is where the file's own header lies, so no record can be there and 0 can serve as
  // "none" throughout.
  if (offset == 0) return "AddRecord returned 0";
  // The id is used up only after the call succeeded. A failed addition leaves the counter as it
  // was, and the next record takes this id.
  ++m_NextId;
  record.Offset = offset;
  NoteAdded(std::move(record));
  return "";
}

// Replaces a record's contents by an image. The new state is prepared in a copy and taken over
// only after the call succeeded, so after a failure the model still describes the old bytes. The
// fixed part keeps its length, as BaseSize does not change; the rest may grow or shrink, and the
// record may move.
std::string TRunner::DoUpdate(const TOp& op) {
  TRecord* record = PickRecord(op.A, [](const TRecord&) { return true; });
  if (!record) return "";
  TRng rng(op.D);
  TRecord updated = *record;
  updated.Fixed = RandomBytes(rng, record->Fixed.size());
  if (record->HasChain) {
    updated.Entries.clear();
    const bool tree = m_Config.Tree && record->Type < NUM_TREE_TYPES;
    if (tree)  // a tree record keeps its name
      if (const std::string* name = NameOf(*record))
        updated.Entries.push_back({VAR_TAG_NAME, *name});
    const unsigned n = rng.Below(4);
    for (unsigned i = 0; i < n; ++i) {
      // For records of the tree the tags start at 2, so the random entries add no second name
      // beside the one carried over above. Other records use 1 to 5.
      short tag = static_cast<short>(tree ? 2 + rng.Below(4) : 1 + rng.Below(5));
      std::string data = RandomBytes(rng, SizeFrom(rng, m_Config.LargeRecords));
      if (data.empty()) data = "z";
      updated.Entries.push_back({tag, data});
    }
  } else {
    updated.Raw = RandomBytes(rng, SizeFrom(rng, m_Config.LargeRecords));
  }
  // Junk where the links lie: an update must never take them from the image.
  const std::string links = RandomBytes(rng, ClientDataOffset(record->Type) - ITEM_HEADER_SIZE);
  const std::string image = ImageOf(updated, links);
  unsigned offset = record->Offset;
  bool raised;
  std::string failure = Expect(
      [&] { m_Db->UpdateRecord(&offset, reinterpret_cast<const TBaseRecord*>(image.data())); }, {},
      &raised);
  if (!failure.empty()) return failure;
  // The offset is passed by address and may be changed by the call. After a failure it has to be
  // the old one, or the caller would be left with a place where its record is not.
  if (raised) return offset == record->Offset ? "" : "a failed update changed the offset";
  record->Fixed = updated.Fixed;
  record->Entries = updated.Entries;
  record->Raw = updated.Raw;
  NoteRewritten(*record, offset);
  return "";
}

// Sets or removes one entry. Of eight variants, two remove it, one stores the value it has
// already, one copies another entry of the same record, and four store fresh bytes. For the
// variant that changes nothing, not a single byte of the file may differ afterwards.
std::string TRunner::DoSetVar(const TOp& op) {
  TRecord* record = PickRecord(op.A, [](const TRecord& r) { return r.HasChain; });
  if (!record) return "";
  const bool tree = m_Config.Tree && record->Type < NUM_TREE_TYPES;
  const short tag = static_cast<short>(tree ? 2 + op.C % 4 : 1 + op.C % 5);
  TRng rng(op.D);
  const unsigned variant = (op.C >> 4) % 8;
  std::string value;
  const void* data = nullptr;
  unsigned length = 0;
  if (variant == 0) {         // remove
  } else if (variant == 1) {  // null data with a length: removes too
    length = 5;
  } else if (variant == 2 || variant == 3) {
    // The value it holds now (nothing changes), or data that lies in the view: another entry of
    // the same record.
    const short from =
        variant == 2 ? tag : static_cast<short>(tree ? 2 + (op.C >> 8) % 4 : 1 + (op.C >> 8) % 5);
    // This pointer leads into the mapped file. The call that follows may move the record or map
    // the file anew while it still reads from there, which is just the case under test. When no
    // such entry exists, at least one fresh byte is used instead, so that the variant does not
    // turn into a removal.
    data = m_Db->GetVarData(record->Offset, from, &length);
    if (data == nullptr) {
      value = RandomBytes(rng, 1 + SizeFrom(rng, m_Config.LargeRecords));
      data = value.data();
      length = static_cast<unsigned>(value.size());
    }
  } else {
    value = RandomBytes(rng, SizeFrom(rng, m_Config.LargeRecords));
    data = value.data();
    length = static_cast<unsigned>(value.size());
  }
  TRecord updated = *record;
  bool changed;
  ModelSetVar(updated, tag, data, length, &changed);  // before the call: data may lie in the view
  unsigned offset = record->Offset;
  bool raised;
  // Taken only when the model says that nothing changes, since only then are the bytes compared
  // after the call.
  const std::string before =
      changed
          ? ""
          : std::string(m_Db->GetViewStart(),
                        reinterpret_cast<const TDatabaseHeader*>(m_Db->GetViewStart())->FileSize);
  std::string failure =
      Expect([&] { m_Db->UpdateVarData(&offset, tag, data, length); }, {}, &raised);
  if (!failure.empty()) return failure;
  if (raised) return offset == record->Offset ? "" : "a failed update changed the offset";
  if (!changed) {
    const TDatabaseHeader* header = reinterpret_cast<const TDatabaseHeader*>(m_Db->GetViewStart());
    if (offset != record->Offset || std::string(m_Db->GetViewStart(), header->FileSize) != before)
      return "setting a value that is stored already wrote to the file";
    return "";
  }
  // With Sabotage set, the model leaves out the removal of tag 3. Where the record had such an
  // entry, the next comparison must then report a difference, which shows that a wrong result
  // would not go unnoticed.
  if (!(m_Config.Sabotage && tag == 3 && data == nullptr)) record->Entries = updated.Entries;
  NoteRewritten(*record, offset);
  return "";
}

// Null and the empty string differ here: null has length 0 and removes the entry, while "" is
// stored as its final NUL, with length 1. Any other text is stored with its NUL as well, so "docs"
// takes 5 bytes.
std::string TRunner::DoSetString(const TOp& op) {
  TRecord* record = PickRecord(op.A, [](const TRecord& r) { return r.HasChain; });
  if (!record) return "";
  const bool tree = m_Config.Tree && record->Type < NUM_TREE_TYPES;
  const short tag = static_cast<short>(tree ? 1 + op.C % 3 : 1 + op.C % 5);
  const unsigned variant = (op.C >> 4) % 6;
  const char* text = variant == 0 ? nullptr : variant == 1 ? "" : NAMES[op.B % NUM_NAMES];
  TRecord updated = *record;
  bool changed;
  ModelSetVar(updated, tag, text, text ? static_cast<unsigned>(std::strlen(text) + 1) : 0,
              &changed);
  unsigned offset = record->Offset;
  bool raised;
  std::string failure = Expect([&] { m_Db->UpdateVarString(&offset, tag, text); }, {}, &raised);
  if (!failure.empty()) return failure;
  if (raised || !changed)
    return offset == record->Offset ? "" : "an update that changed nothing moved the record";
  record->Entries = updated.Entries;
  NoteRewritten(*record, offset);
  return "";
}

// Here an empty name removes the entry, as its length is passed as 0; UpdateVarString with ""
// would store a lone NUL instead. An unchanged name must leave the record where it is.
std::string TRunner::DoRename(const TOp& op) {
  TRecord* record = PickRecord(op.A, [](const TRecord& r) { return r.HasChain; });
  if (!record) return "";
  const std::string name = NAMES[op.B % NUM_NAMES];
  TRecord updated = *record;
  bool changed;
  ModelSetVar(updated, VAR_TAG_NAME, name.c_str(),
              name.empty() ? 0 : static_cast<unsigned>(name.size() + 1), &changed);
  unsigned offset = record->Offset;
  bool raised;
  std::string failure =
      Expect([&] { m_Db->RenameItem(&offset, TString<char>(name.c_str())); }, {}, &raised);
  if (!failure.empty()) return failure;
  if (raised || !changed)
    return offset == record->Offset ? "" : "a rename that changed nothing moved the record";
  record->Entries = updated.Entries;
  NoteRewritten(*record, offset);
  return "";
}

// Erases through the store's own call, which must refuse a tree record that is still attached or a
// folder that has members. A parent of 0 counts as attached, since the root's list refers to the
// record too. When both reasons hold, either error is accepted. A record that may be erased has no
// parent, so NoteErased needs no detaching first.
std::string TRunner::DoErase(const TOp& op) {
  TRecord* record = PickRecord(op.A, [](const TRecord&) { return true; });
  if (!record) return "";
  std::set<unsigned> ids;
  if (m_Config.Tree && record->Type < NUM_TREE_TYPES) {
    for (auto& [h, parent] : record->Parent) {
      (void)h;
      if (parent >= 0) ids.insert(MSG_TREE_ERASE_ATTACHED);
    }
    const std::vector<int>* list = FindList(record->Type, record->Id);
    if (SchemaIsFolderType(record->Type) && list && !list->empty()) ids.insert(MSG_TREE_NOT_EMPTY);
  }
  const bool refused = !ids.empty();
  bool raised;
  std::string failure = Expect([&] { m_Db->EraseRecord(record->Offset); }, ids, &raised);
  if (!failure.empty()) return failure;
  if (raised) return "";
  if (refused) return "EraseRecord of an attached record or a folder with members succeeded";
  NoteErased(record->Id);
  return "";
}

std::string TRunner::DoDeleteAll(const TOp& op) {
  const short type = PickPlainType(op.B);
  if (type < 0) return "";
  bool raised;
  std::string failure = Expect([&] { m_Db->DeleteAllRecords(type); }, {}, &raised);
  if (!failure.empty() || raised) return failure;
  // The ids are collected first, because NoteErased removes from the map that this loop walks.
  std::vector<int> gone;
  for (auto& [id, record] : m_Records)
    if (record.Type == type) gone.push_back(id);
  for (int id : gone) NoteErased(id);
  return "";
}

// Closes the database and opens it again with another growth step; the check after the step then
// shows whether everything reached the file. The open does not go through Expect, so an armed
// fault is dropped here instead of being carried past the reopening.
std::string TRunner::DoReopen(const TOp& op) {
  static const unsigned steps[] = {4096, 0, 8192, 65536, 5000};
  m_ArmedFault = -1;
  Open(OPEN_WRITE, steps[op.B % 5]);
  if (m_Db->IsNewlyCreated()) return "reopening created a new file";
  return "";
}

// Opens the file without write access, verifies it in full, and then tries one writing call, which
// must be refused with MSG_READ_ONLY and leave all bytes alone. Records of the model may be used
// across both opens, as they hold offsets and no pointers into a view.
std::string TRunner::DoReadOnly(const TOp& op) {
  m_ArmedFault = -1;
  Open(0, 4096);
  if (!m_Db->ReadOnly()) return "a read-only open gave a writable database";
  std::string failure = Verify();
  if (!failure.empty()) return "read-only: " + failure;
  TRecord* record = PickRecord(op.A, [](const TRecord& r) { return r.HasChain; });
  std::string image = ImageOf(TRecord{0, 0, 0, ITEM_HEADER_SIZE, "", true, {}, "", {}, "", 0}, "");
  // Stays empty when the chosen call cannot be made, for instance without a plain type to add or a
  // record to erase. The step then consists of the verification alone.
  std::function<void()> call;
  switch (op.C % 5) {
    case 0:
      if (!m_TypeNames.empty() && !(m_Config.Tree && m_TypeNames.size() == NUM_TREE_TYPES)) {
        reinterpret_cast<TBaseRecord*>(image.data())->Type = PickPlainType(op.B);
        call = [&] { m_Db->AddRecord(reinterpret_cast<const TBaseRecord*>(image.data())); };
      }
      break;
    case 1:
      if (record) call = [&] { m_Db->EraseRecord(record->Offset); };
      break;
    case 2:
      if (record) {
        unsigned offset = record->Offset;
        // The lambda carries its own copy of the offset, because it runs after this block has
        // ended and the local variable is gone. It must be mutable, as the call takes the offset
        // by address.
        call = [this, offset]() mutable { m_Db->UpdateVarString(&offset, 3, "read-only"); };
      }
      break;
    case 3:
      call = [&] { m_Db->RegisterType("never-registered", 0); };
      break;
    default:
      if (m_Tree) call = [&] { m_Tree->CreateFolder(TString<wchar_t>(L"ro"), 0, 0); };
      break;
  }
  if (call) {
    bool raised;
    failure = Expect(call, {MSG_READ_ONLY}, &raised);
    if (!failure.empty()) return "read-only: " + failure;
  }
  Open(OPEN_WRITE, m_Config.GrowStep);
  return "";
}

// --- Tree operations
// ------------------------------------------------------------------------------

std::string TRunner::DoMkdir(const TOp& op) {
  const short h = static_cast<short>(op.B % NUM_HIERARCHIES);
  const int parent = PickFolder(op.A, h);
  const std::string name = NAMES[op.C % NUM_NAMES];
  const unsigned parentOffset = parent ? m_Records.at(parent).Offset : 0;
  // Creating a folder whose name exists under the parent must give back the existing one and add
  // nothing. Case does not matter for that: with "docs" present, "DOCS" returns its offset. Of
  // several namesakes, the first in the list is the one expected.
  const int existing = FindNamedFolder(name, parent, h, 0);
  unsigned got = 0;
  bool raised;
  const std::wstring wide = Wide(name);
  std::string failure =
      Expect([&] { got = m_Tree->CreateFolder(TString<wchar_t>(wide.c_str()), parentOffset, h); },
             {}, &raised);
  if (!failure.empty() || raised) return failure;
  if (existing) {
    if (got != m_Records.at(existing).Offset) return "CreateFolder did not return the namesake";
    return "";
  }
  TRecord folder{m_NextId++, h, got, FOLDER_CLIENT_DATA_OFFSET, "", true, {}, "", {{h, -1}}, "", 0};
  // An empty name gives a folder without a name entry at all. FindNamedFolder passes over such
  // folders, so this one will not be found as a namesake later.
  if (!name.empty()) folder.Entries.push_back({VAR_TAG_NAME, name + '\0'});
  const int id = folder.Id;
  NoteAdded(std::move(folder));
  ModelAttach(id, h, parent);
  return "";
}

// Creates a path of one to three names below a folder and then follows it in the model, one folder
// at a time. The separators vary between slash and backslash, with one in front or at the end at
// times.
std::string TRunner::DoMkpath(const TOp& op) {
  const short h = static_cast<short>(op.B % NUM_HIERARCHIES);
  const int parent = PickFolder(op.A, h);
  std::vector<std::string> components;
  std::wstring path;
  const unsigned n = 1 + op.C % 3;
  for (unsigned i = 0; i < n; ++i) {
    const std::string name = NAMES[(op.D >> (4 * i)) % NUM_NAMES];
    if (i || (op.C >> 4) % 3 == 0) path += (op.C >> 6) % 2 ? L'/' : L'\\';
    path += Wide(name);
    // An empty name still adds its separator to the path, so doubled separators occur, but it is
    // no component: the model expects the database to skip it.
    if (!name.empty()) components.push_back(name);
  }
  if ((op.C >> 8) % 3 == 0) path += L'\\';
  const unsigned parentOffset = parent ? m_Records.at(parent).Offset : 0;
  unsigned got = 0;
  bool raised;
  // Folders made before a failure stay: no byte-for-byte promise here.
  std::string failure =
      Expect([&] { got = m_Tree->CreatePath(TString<wchar_t>(path.c_str()), h, parentOffset); }, {},
             &raised, true);
  if (!failure.empty()) return failure;
  // After a failure the model has to find out how far the call came. It notes the offsets it knew
  // before, so that a folder it meets below can be told to be new or old.
  std::set<unsigned> known;
  if (raised)
    for (auto& [id, record] : m_Records) known.insert(record.Offset);
  int current = parent;
  for (const std::string& name : components) {
    int found = FindNamedFolder(name, current, h, 0);
    if (!found) {
      const unsigned currentOffset = current ? m_Records.at(current).Offset : 0;
      // A new folder is placed at the front of its parent's list, so a folder the call has just
      // made for this component must be the first child. That gives its offset without a search.
      // After a failure, no child or one already known means that the creation stopped here.
      const unsigned offset = m_Tree->GetFirstChild(currentOffset, h);  // new folders lead
      // After a failure, the folders made so far are kept, the rest never came.
      if (raised && (offset == 0 || known.count(offset))) return "";
      TRecord folder{m_NextId++,
                     h,
                     offset,
                     FOLDER_CLIENT_DATA_OFFSET,
                     "",
                     true,
                     {{VAR_TAG_NAME, name + '\0'}},
                     "",
                     {{h, -1}},
                     "",
                     0};
      found = folder.Id;
      NoteAdded(std::move(folder));
      ModelAttach(found, h, current);
    }
    current = found;
  }
  if (raised) return "";
  const unsigned expected = current ? m_Records.at(current).Offset : 0;
  if (got != expected)
    return "CreatePath returned " + std::to_string(got) + ", the model " + std::to_string(expected);
  unsigned found = m_Tree->FindPath(TString<wchar_t>(path.c_str()), h, parentOffset);
  // A path with separators only has no components. CreatePath then returns the folder it started
  // from, but FindPath must return 0. In all other cases both give the folder of the last
  // component.
  if (found != (components.empty() ? 0 : expected))
    return "FindPath of the path just created gave " + std::to_string(found);
  return "";
}

// Adds an item in two calls, the record first and then its place in one of the hierarchies its
// type has links for. If AddRecord fails, nothing is attached and the model stays as it was.
std::string TRunner::DoAddItem(const TOp& op) {
  const short type = static_cast<short>(3 + op.B % 3);
  const short h = SchemaLinkHierarchy(type, static_cast<int>(op.C % SchemaNumLinks(type)));
  const int parent = PickFolder(op.A, h);
  TRng rng(op.D);
  TRecord record;
  record.Id = m_NextId;
  record.Type = type;
  const unsigned fixed = rng.Below(20);
  record.BaseSize = ClientDataOffset(type) + fixed;
  record.Fixed = RandomBytes(rng, fixed);
  record.HasChain = true;
  const std::string name = NAMES[(op.C >> 4) % NUM_NAMES];
  if (!name.empty()) record.Entries.push_back({VAR_TAG_NAME, name + '\0'});
  if (rng.Below(2))
    record.Entries.push_back({2, RandomBytes(rng, 1 + SizeFrom(rng, m_Config.LargeRecords))});
  // Every hierarchy the type can be in gets an entry, even while unattached, because the checks
  // read Parent with at(). The links in the image are zeros, which is how an unattached link looks
  // in the file.
  for (int i = 0; i < SchemaNumLinks(type); ++i) record.Parent[SchemaLinkHierarchy(type, i)] = -1;
  const std::string links(ClientDataOffset(type) - ITEM_HEADER_SIZE, '\0');
  const std::string image = ImageOf(record, links);
  unsigned offset = 0;
  bool raised;
  std::string failure =
      Expect([&] { offset = m_Db->AddRecord(reinterpret_cast<const TBaseRecord*>(image.data())); },
             {}, &raised);
  if (!failure.empty() || raised) return failure;
  ++m_NextId;
  record.Offset = offset;
  const int id = record.Id;
  NoteAdded(std::move(record));
  const unsigned parentOffset = parent ? m_Records.at(parent).Offset : 0;
  failure = Expect([&] { m_Tree->SetParent(offset, parentOffset, h); }, {}, &raised);
  if (!failure.empty()) return failure;
  ModelAttach(id, h, parent);
  return "";
}

namespace {
bool IsTreeRecord(short type) { return type >= 0 && type < NUM_TREE_TYPES; }
}  // namespace

std::string TRunner::DoAttach(const TOp& op) {
  // In three of four cases the record must have at least one free link. The hierarchy is then
  // drawn separately, so an item with several links can still be attached in the one chosen, and
  // the refusal gets tested as well.
  const bool preferFree = op.C % 4 != 0;
  TRecord* record = PickRecord(op.A, [&](const TRecord& r) {
    if (!IsTreeRecord(r.Type)) return false;
    if (!preferFree) return true;
    for (auto& [h, p] : r.Parent) {
      (void)h;
      if (p < 0) return true;
    }
    return false;
  });
  if (!record) return "";
  const short h = SchemaLinkHierarchy(record->Type,
                                      static_cast<int>((op.C >> 2) % SchemaNumLinks(record->Type)));
  const int parent = PickFolder(op.B, h);
  std::set<unsigned> ids;
  const bool folder = SchemaIsFolderType(record->Type);
  // The two refusals exclude each other in the model: a record already attached must give that
  // error, even where the new parent would also close a cycle. A cycle is possible only for a
  // folder put under another folder, never under the root.
  if (record->Parent.at(h) >= 0)
    ids.insert(MSG_TREE_ATTACHED);
  else if (folder && parent && InSubtree(record->Id, parent, h))
    ids.insert(MSG_TREE_CYCLE);
  const unsigned parentOffset = parent ? m_Records.at(parent).Offset : 0;
  bool raised;
  std::string failure =
      Expect([&] { m_Tree->SetParent(record->Offset, parentOffset, h); }, ids, &raised);
  if (!failure.empty() || raised) return failure;
  ModelAttach(record->Id, h, parent);
  return "";
}

// Detaching an unattached record is allowed and changes nothing, neither in the tree nor in the
// model, so no error is ever expected here.
std::string TRunner::DoDetach(const TOp& op) {
  TRecord* record = PickRecord(op.A, [](const TRecord& r) { return IsTreeRecord(r.Type); });
  if (!record) return "";
  const short h =
      SchemaLinkHierarchy(record->Type, static_cast<int>(op.C % SchemaNumLinks(record->Type)));
  bool raised;
  std::string failure = Expect([&] { m_Tree->DetachFromParent(record->Offset, h); }, {}, &raised);
  if (!failure.empty() || raised) return failure;
  ModelDetach(record->Id, h);
  return "";
}

// Unlike SetParent, this accepts an attached record. Even with an unchanged parent the record
// leaves the list and enters it anew: item 7 in the list 7, 9 ends up as 9, 7. A folder cannot go
// under itself or anything below it.
std::string TRunner::DoChangeParent(const TOp& op) {
  TRecord* record = PickRecord(op.A, [](const TRecord& r) { return IsTreeRecord(r.Type); });
  if (!record) return "";
  const short h =
      SchemaLinkHierarchy(record->Type, static_cast<int>(op.C % SchemaNumLinks(record->Type)));
  const int parent = PickFolder(op.B, h);
  std::set<unsigned> ids;
  if (SchemaIsFolderType(record->Type) && parent && InSubtree(record->Id, parent, h))
    ids.insert(MSG_TREE_CYCLE);
  const unsigned parentOffset = parent ? m_Records.at(parent).Offset : 0;
  bool raised;
  std::string failure =
      Expect([&] { m_Tree->ChangeParent(record->Offset, parentOffset, h); }, ids, &raised);
  if (!failure.empty() || raised) return failure;
  ModelDetach(record->Id, h);
  ModelAttach(record->Id, h, parent);
  return "";
}

std::string TRunner::DoRenameFolder(const TOp& op) {
  TRecord* record = PickRecord(op.A, [](const TRecord& r) { return SchemaIsFolderType(r.Type); });
  if (!record) return "";
  const short h = record->Type;
  const std::string name = NAMES[op.B % NUM_NAMES];
  // An unattached folder has parent -1, for which the namesakes at the root count instead. The
  // folder itself is not left out of the search, so renaming "docs" to "DOCS" finds its own name,
  // counts as taken and must change nothing. A taken name is no error, the call just has no
  // effect.
  const int parent = std::max(record->Parent.at(h), 0);
  const bool taken = FindNamedFolder(name, parent, h, 0) != 0;
  TRecord updated = *record;
  bool changed = false;
  if (!taken)
    ModelSetVar(updated, VAR_TAG_NAME, name.c_str(),
                name.empty() ? 0 : static_cast<unsigned>(name.size() + 1), &changed);
  unsigned offset = record->Offset;
  bool raised;
  const std::wstring wide = Wide(name);
  std::string failure =
      Expect([&] { m_Tree->RenameFolder(&offset, TString<wchar_t>(wide.c_str())); }, {}, &raised);
  if (!failure.empty()) return failure;
  if (raised || !changed)
    return offset == record->Offset ? "" : "a rename that changed nothing moved the folder";
  record->Entries = updated.Entries;
  NoteRewritten(*record, offset);
  return "";
}

// The tree's own erase takes the record out of its parents' lists itself, so an attached record is
// no reason for a refusal as it is in DoErase. Only a folder with members must be refused.
std::string TRunner::DoTreeErase(const TOp& op) {
  TRecord* record = PickRecord(op.A, [](const TRecord& r) { return IsTreeRecord(r.Type); });
  if (!record) return "";
  std::set<unsigned> ids;
  const std::vector<int>* list = FindList(record->Type, record->Id);
  if (SchemaIsFolderType(record->Type) && list && !list->empty()) ids.insert(MSG_TREE_NOT_EMPTY);
  bool raised;
  std::string failure = Expect([&] { m_Tree->Erase(record->Offset); }, ids, &raised);
  if (!failure.empty() || raised) return failure;
  ModelDetachAll(record->Id);
  NoteErased(record->Id);
  return "";
}

std::string TRunner::DoDeleteTree(const TOp& op) {
  const short h = static_cast<short>(op.B % NUM_HIERARCHIES);
  // Mostly a folder, now and then the whole root level.
  const int start = op.C % 8 == 0 ? 0 : PickFolder(op.A, h);
  // The whole level below the root is cleared only in the one case in eight meant for it. When
  // PickFolder happens to give the root in the other cases, the operation does nothing, as the
  // tree would be emptied far too often otherwise.
  if (start == 0 && op.C % 8 != 0) return "";
  const unsigned startOffset = start ? m_Records.at(start).Offset : 0;
  bool raised;
  std::string failure = Expect([&] { m_Tree->DeleteTree(startOffset, h); }, {}, &raised);
  if (!failure.empty() || raised) return failure;
  ModelDeleteTree(start, h);
  return "";
}

// Moves a record with merging of namesakes. The id is kept apart from the pointer, because a merge
// erases the moved folder from the model and the pointer would lead nowhere.
std::string TRunner::DoMove2(const TOp& op) {
  TRecord* record = PickRecord(op.A, [](const TRecord& r) { return IsTreeRecord(r.Type); });
  if (!record) return "";
  const short h =
      SchemaLinkHierarchy(record->Type, static_cast<int>(op.C % SchemaNumLinks(record->Type)));
  const int parent = PickFolder(op.B, h);
  std::set<unsigned> ids;
  if (SchemaIsFolderType(record->Type) && parent && InSubtree(record->Id, parent, h))
    ids.insert(MSG_TREE_CYCLE);
  const unsigned parentOffset = parent ? m_Records.at(parent).Offset : 0;
  const int id = record->Id;
  bool raised;
  std::string failure =
      Expect([&] { m_Tree->Move2(record->Offset, parentOffset, h); }, ids, &raised);
  if (!failure.empty() || raised) return failure;
  ModelMove2(id, parent, h);
  return "";
}

// --- Verification
// ---------------------------------------------------------------------------------

std::string TRunner::Verify() {
  // The store's checks come first and the tree's only follow when they pass, since the tree's read
  // links at the offsets of records that the store's checks have just confirmed.
  ++m_Stats.Verifications;
  if (m_Db->GetViewStart() == nullptr) return "the database has no view";
  std::string failure = VerifyStore();
  if (failure.empty() && m_Config.Tree) failure = VerifyTree();
  return failure;
}

namespace {
// Gathers the offsets that a walk of the database visits, through the untyped user pointer of its
// callback. The callback returns false each time, and the checks then expect a result of 0 from
// the walk and a visit to every record.
struct TWalk {
  std::vector<unsigned> Offsets;
  static bool Collect(unsigned offset, const TDatabase*, void* user) {
    static_cast<TWalk*>(user)->Offsets.push_back(offset);
    return false;
  }
};
}  // namespace

// Compares every record, type and list with the model. The database's own checker runs first, so
// the later steps may follow sizes and offsets in a file whose structure holds; they find what the
// checker cannot, a file that is consistent but has the wrong contents.
std::string TRunner::VerifyStore() {
  const std::vector<TCheckFinding> findings = TDatabaseChecker(*m_Db).Run(20);
  if (!findings.empty()) return "the store's checker found:\n" + FormatFindings(findings);
  const char* view = m_Db->GetViewStart();
  const TDatabaseHeader* header = reinterpret_cast<const TDatabaseHeader*>(view);
  const int slots = header->NumTypeSlots;
  // The type table grows by 20 entries at a time, so the expected size is the number of names
  // rounded up: 20 names give 20 slots, 21 give 40, and no names give none.
  const int expectedSlots =
      m_TypeNames.empty() ? 0 : static_cast<int>((m_TypeNames.size() + 19) / 20 * 20);
  if (slots != expectedSlots)
    return "NumTypeSlots is " + std::to_string(slots) + ", the model " +
           std::to_string(expectedSlots);
  auto info = [&](short type) {
    return reinterpret_cast<const TRecordInfo*>(view + header->TypeTable + ITEM_HEADER_SIZE +
                                                RECORD_INFO_SIZE * type);
  };

  for (auto& [id, record] : m_Records) {
    const std::string where =
        "record " + std::to_string(id) + " at " + std::to_string(record.Offset);
    // The model's offset is checked against the file before anything is read there, so a wrong
    // offset ends as a message and not as a crash outside the view.
    if (record.Offset < HEADER_SIZE || record.Offset + ITEM_HEADER_SIZE > header->FileSize)
      return where + ": outside the file";
    const TBaseRecord* stored = reinterpret_cast<const TBaseRecord*>(view + record.Offset);
    const unsigned d = ClientDataOffset(record.Type);
    const std::string body =
        record.Fixed + (record.HasChain ? ChainOf(record.Entries) : record.Raw);
    if (stored->Type != record.Type || stored->RealSize != d + body.size() ||
        stored->BaseSize != record.BaseSize || stored->Flags != 0)
      return where + ": header says type " + std::to_string(stored->Type) + ", RealSize " +
             std::to_string(stored->RealSize) + ", BaseSize " + std::to_string(stored->BaseSize) +
             "; the model " + std::to_string(record.Type) + ", " + std::to_string(d + body.size()) +
             ", " + std::to_string(record.BaseSize);
    const std::string client(view + record.Offset + d, body.size());
    if (client != body) return where + ": client data " + Hex(client) + ", the model " + Hex(body);
    if (record.CrcOf != body) {  // computed once for each content
      record.CrcOf = body;
      record.Crc = body.empty() ? 0 : Crc16(body);
    }
    // The checker compares every checksum with the data; IsChecksumOk now and then.
    if (stored->Checksum != record.Crc ||
        (m_Stats.Verifications % 16 == 0 && !m_Db->IsChecksumOk(record.Offset)))
      return where + ": checksum";
    if (record.HasChain) {
      // No operation draws tag 7, so each record with a chain is also asked for an entry that it
      // does not have.
      std::set<short> tags{7};
      for (const TEntry& e : record.Entries) tags.insert(e.Tag);
      for (short tag : tags) {
        // With several entries of one tag, the lookups must all give the first.
        const TEntry* first = nullptr;
        for (const TEntry& e : record.Entries)
          if (e.Tag == tag) {
            first = &e;
            break;
          }
        unsigned length = 99;
        const char* data = static_cast<const char*>(m_Db->GetVarData(record.Offset, tag, &length));
        if ((data == nullptr) != (first == nullptr) ||
            (first && (length != first->Data.size() || std::string(data, length) != first->Data)))
          return where + ": GetVarData of tag " + std::to_string(tag);
        unsigned loaded = 99;
        void* copy = m_Db->LoadVarData(record.Offset, tag, &loaded);
        // LoadVarData gives a copy. For an entry with data the bytes must match; for an empty
        // entry the result is null; for a missing one it is null with length 0. Starting from 99
        // shows whether the length was set at all. The copy is freed before the verdict, so a
        // failure does not leak it.
        const bool same =
            first ? (first->Data.empty() ? copy == nullptr
                                         : copy && loaded == first->Data.size() &&
                                               std::memcmp(copy, first->Data.data(), loaded) == 0)
                  : copy == nullptr && loaded == 0;
        ZT_Heap::Free(copy);
        if (!same) return where + ": LoadVarData of tag " + std::to_string(tag);
        const std::string text = m_Db->GetVarString(record.Offset, tag).Str();
        const std::string expected =
            first ? std::string(first->Data.data(), strnlen(first->Data.data(), first->Data.size()))
                  : std::string();
        if (text != expected) return where + ": GetVarString of tag " + std::to_string(tag);
      }
    }
  }

  std::map<short, std::vector<int>> byType;
  for (auto& [id, record] : m_Records) byType[record.Type].push_back(id);
  for (short type = 0; type < static_cast<short>(m_TypeNames.size()); ++type) {
    if (std::strncmp(info(type)->Name, m_TypeNames[type].c_str(), TYPE_NAME_SIZE) != 0)
      return "type " + std::to_string(type) + " has another name";
    std::vector<int> expected;
    // A sequential type is listed by position in the file, so its expected order is sorted by
    // offset. For the other types the order is the model's own, with the newest or last moved
    // record first.
    if (IsSequential(type)) {
      expected = byType[type];
      std::sort(expected.begin(), expected.end(),
                [&](int l, int r) { return m_Records.at(l).Offset < m_Records.at(r).Offset; });
    } else {
      expected = m_TypeOrder[type];
    }
    if (info(type)->Count != static_cast<int>(expected.size()))
      return "type " + std::to_string(type) + " counts " + std::to_string(info(type)->Count) +
             ", the model " + std::to_string(expected.size());
    TDatabase::TFinder finder(*m_Db, type);
    size_t i = 0;
    // The list must match member by member. The test of i comes first, as a list that is too long
    // would otherwise read past the expected ids; one that is too short shows after the loop.
    for (unsigned o = finder.GetFirst(); o != 0; o = finder.GetNext(), ++i)
      if (i >= expected.size() || m_Records.at(expected[i]).Offset != o)
        return "type " + std::to_string(type) + ": list member " + std::to_string(i) + " is " +
               std::to_string(o) + ", not the model's";
    if (i != expected.size()) return "type " + std::to_string(type) + ": list too short";
    TWalk walk;
    if (m_Db->ForEachRecord(type, TWalk::Collect, &walk) != 0 ||
        walk.Offsets.size() != expected.size())
      return "type " + std::to_string(type) + ": ForEachRecord";
  }
  return "";
}

// Compares the tree's links, counters, walks and lookups with the model, after the tree's own
// checker has passed.
std::string TRunner::VerifyTree() {
  const std::vector<TCheckFinding> findings = TTreeChecker(*m_Tree).Run(20);
  if (!findings.empty()) return "the tree checker found:\n" + FormatFindings(findings);
  const char* view = m_Db->GetViewStart();
  const TDatabaseHeader* header = reinterpret_cast<const TDatabaseHeader*>(view);
  auto offsetOf = [&](int id) -> unsigned { return id > 0 ? m_Records.at(id).Offset : 0; };
  // Copies the four bytes instead of reading through a pointer, because some fields, such as a
  // folder's counters at 50 and 54, are not aligned for a 32-bit read.
  auto read32 = [&](unsigned at) {
    uint32_t v;
    std::memcpy(&v, view + at, 4);
    return v;
  };

  // Every link, slot and counter, byte for byte.
  for (auto& [id, record] : m_Records) {
    if (!IsTreeRecord(record.Type)) continue;
    const std::string where =
        "tree record " + std::to_string(id) + " at " + std::to_string(record.Offset);
    for (int i = 0; i < SchemaNumLinks(record.Type); ++i) {
      const short h = SchemaLinkHierarchy(record.Type, i);
      const int parent = record.Parent.at(h);
      // A link holds the offsets of the parent, the next and the previous member, in this order.
      // For record 7 in the list 5, 7, 9 under folder 4 these are the offsets of 4, 9 and 5. At
      // the ends of a list the field is 0, the root has offset 0 as parent, and an unattached link
      // is zero throughout.
      uint32_t want[3] = {0, 0, 0};
      if (parent >= 0) {
        const std::vector<int>& list = *FindList(h, parent);
        const size_t at = std::find(list.begin(), list.end(), id) - list.begin();
        want[0] = offsetOf(parent);
        want[1] = at + 1 < list.size() ? offsetOf(list[at + 1]) : 0;
        want[2] = at > 0 ? offsetOf(list[at - 1]) : 0;
      }
      const unsigned link = record.Offset + ITEM_HEADER_SIZE + TREE_LINK_SIZE * i;
      for (int f = 0; f < 3; ++f)
        if (read32(link + 4 * f) != want[f])
          return where + ": link " + std::to_string(i) + " field " + std::to_string(f) + " is " +
                 std::to_string(read32(link + 4 * f)) + ", the model " + std::to_string(want[f]);
    }
    if (SchemaIsFolderType(record.Type)) {
      const std::vector<int>* list = FindList(record.Type, id);
      // The counters in a folder cover its direct members only, folders and items apart; what lies
      // deeper is counted in the folders below.
      int folders = 0, items = 0;
      if (list)
        for (int c : *list) (SchemaIsFolderType(m_Records.at(c).Type) ? folders : items)++;
      const unsigned base = record.Offset;
      const bool empty = !list || list->empty();
      if (read32(base + 40) != (empty ? 0 : offsetOf(list->front())) ||
          read32(base + 44) != (empty ? 0 : offsetOf(list->back())) ||
          static_cast<int>(read32(base + 50)) != folders ||
          static_cast<int>(read32(base + 54)) != items || read32(base + 58) != 0 ||
          view[base + 48] != 0 || view[base + 49] != 0)
        return where + ": folder slots or counters differ from the model";
    }
  }
  for (short h = 0; h < NUM_HIERARCHIES; ++h) {
    const TRecordInfo* info = reinterpret_cast<const TRecordInfo*>(
        view + header->TypeTable + ITEM_HEADER_SIZE + RECORD_INFO_SIZE * h);
    const std::vector<int>* root = FindList(h, 0);
    const bool empty = !root || root->empty();
    if (info->RootFirst != (empty ? 0 : offsetOf(root->front())) ||
        info->RootLast != (empty ? 0 : offsetOf(root->back())))
      return "hierarchy " + std::to_string(h) + ": root slots differ from the model";

    // The walks, in the order the model gives.
    std::vector<unsigned> want;
    // The expected order of ForEach: a folder comes after everything below it. A visitor that
    // erases what it is given would thus meet each folder when it is already empty.
    std::function<void(int)> all = [&](int start) {
      if (const std::vector<int>* list = FindList(h, start))
        for (int c : *list) {
          if (SchemaIsFolderType(m_Records.at(c).Type)) all(c);
          want.push_back(offsetOf(c));
        }
    };
    all(0);
    TWalk walk;
    if (m_Tree->ForEach(0, h, true, TWalk::Collect, &walk) != 0 || walk.Offsets != want)
      return "hierarchy " + std::to_string(h) + ": ForEach visits another order";
    want.clear();
    // The expected order of ForEachItem: each list from its end, first the items, then the
    // folders, each entered in turn. The list F2, F1, I1, I2 gives I2, I1, then the items in F1,
    // then those in F2. One index is enough for both loops because all folders stand before the
    // items.
    std::function<void(int)> items = [&](int start) {
      const std::vector<int>* list = FindList(h, start);
      if (!list) return;
      int i = static_cast<int>(list->size()) - 1;
      for (; i >= 0 && !SchemaIsFolderType(m_Records.at((*list)[i]).Type); --i)
        want.push_back(offsetOf((*list)[i]));
      for (; i >= 0; --i) items((*list)[i]);
    };
    items(0);
    walk.Offsets.clear();
    if (m_Tree->ForEachItem(0, h, true, TWalk::Collect, &walk) != 0 || walk.Offsets != want)
      return "hierarchy " + std::to_string(h) + ": ForEachItem visits another order";
    // Counting: root-level items, then every folder's counters below the root.
    int rootItems = 0, folderSum = 0, itemSum = 0;
    // The folders at the root level are not part of the expected folder count, only those inside
    // them. If the root holds one item and a folder with one item and one subfolder, the counts
    // are 2 items, 1 folder and 3 in all.
    if (root)
      for (int c : *root)
        if (!SchemaIsFolderType(m_Records.at(c).Type)) ++rootItems;
    std::function<void(int)> sum = [&](int start) {
      if (const std::vector<int>* list = FindList(h, start))
        for (int c : *list)
          if (SchemaIsFolderType(m_Records.at(c).Type)) {
            if (const std::vector<int>* inner = FindList(h, c))
              for (int m : *inner)
                (SchemaIsFolderType(m_Records.at(m).Type) ? folderSum : itemSum)++;
            sum(c);
          }
    };
    sum(0);
    if (m_Tree->GetNumChildren(0, h, true, TTreeDatabase::COUNT_ITEMS) != rootItems + itemSum ||
        m_Tree->GetNumChildren(0, h, true, TTreeDatabase::COUNT_FOLDERS) != folderSum ||
        m_Tree->GetNumChildren(0, h, true, TTreeDatabase::COUNT_ALL) !=
            rootItems + itemSum + folderSum)
      return "hierarchy " + std::to_string(h) + ": GetNumChildren differs from the model";
  }

  // Names and paths of a few records.
  int sampled = 0;
  // Limited to the first six tree records, since each costs several lookups and the step may be
  // repeated after every operation.
  for (auto& [id, record] : m_Records) {
    if (!IsTreeRecord(record.Type) || ++sampled > 6) continue;
    for (int i = 0; i < SchemaNumLinks(record.Type); ++i) {
      const short h = SchemaLinkHierarchy(record.Type, i);
      const int parent = record.Parent.at(h);
      if (parent < 0) {
        if (m_Tree->IsInHierarchy(record.Offset, h) || m_Tree->GetNumParent(record.Offset, h) != 0)
          return "record " + std::to_string(id) + " is unattached but the tree says otherwise";
        continue;
      }
      // A folder's path ends with its own name, an item's path with the folder it is in. The loop
      // climbs to the root and puts each name in front: an item in "b" under "docs" has the path
      // "docs\b" and depth 2. At the root level the depth is 0 and IsInHierarchy must be false,
      // although the record is attached.
      std::string path;
      if (SchemaIsFolderType(record.Type))
        if (const std::string* n = NameOf(record)) path = n->c_str();
      int depth = 0;
      for (int a = parent; a > 0; a = m_Records.at(a).Parent.at(h), ++depth) {
        const std::string* n = NameOf(m_Records.at(a));
        const std::string name = n ? std::string(n->c_str()) : std::string();
        path = path.empty() ? name : name + "\\" + path;
      }
      const std::string got = m_Tree->GetPath(record.Offset, h, true).Str();
      if (got != path)
        return "record " + std::to_string(id) + ": GetPath gives \"" + got + "\", the model \"" +
               path + "\"";
      if (m_Tree->GetNumParent(record.Offset, h) != depth ||
          m_Tree->IsInHierarchy(record.Offset, h) != (parent > 0))
        return "record " + std::to_string(id) + ": depth or IsInHierarchy";
      if (const std::string* n = NameOf(record)) {
        const std::string name(n->c_str());
        const std::wstring wide = Wide(name);
        if (SchemaIsFolderType(record.Type)) {
          // The result need not be this record: of several folders with the same name the first in
          // the list is expected, and this may be a later one.
          const int want = FindNamedFolder(name, parent, h, 0);
          if (m_Tree->FindFolder(TString<wchar_t>(wide.c_str()), offsetOf(parent), h) !=
              offsetOf(want))
            return "record " + std::to_string(id) + ": FindFolder differs from the model";
        } else {
          // Items are searched from the end of the list and the search stops at the first folder
          // met, as no items stand before it. Of several items with one name, the one attached
          // last is therefore expected.
          int want = 0;
          const std::vector<int>& list = *FindList(h, parent);
          for (auto it = list.rbegin(); it != list.rend() && !want; ++it) {
            const TRecord& r = m_Records.at(*it);
            if (SchemaIsFolderType(r.Type)) break;
            const std::string* rn = NameOf(r);
            if (rn && SameName(std::string(rn->c_str()), name)) want = *it;
          }
          if (m_Tree->FindItem(wide.c_str(), offsetOf(parent), h) != offsetOf(want))
            return "record " + std::to_string(id) + ": FindItem differs from the model";
        }
      }
    }
  }
  return "";
}

// --- Running and shrinking
// --------------------------------------------------------------------------

std::string RunProgram(const std::string& path, const TRunConfig& config, const TProgram& program,
                       size_t* failedAt, TRunStats* stats) {
  // Runs until the first failure. Without a check after every step there is one at the end, and
  // what it finds is put down to the last operation, as the true one is not known.
  std::string failure;
  size_t i = 0;
  {
    // The runner lives in a block of its own, so the database is closed before the function
    // returns and the caller can start another run on the same path.
    TRunner runner(path, config);
    for (; i < program.size() && failure.empty(); ++i) failure = runner.Step(program[i]);
    if (failure.empty() && !config.CheckEveryStep) failure = runner.Verify();
    if (stats) *stats = runner.Stats();
  }
  // The loop has already counted past the operation that failed: a failure at index 4 leaves i at
  // 5, so 4 is reported. A run without failure reports the size of the program.
  if (failedAt) *failedAt = failure.empty() ? program.size() : i - 1;
  return failure;
}

// Looks for a shorter program that still fails, running each candidate from a new file. A program
// that does not fail comes back as it is. Any failure counts, not only the first one's message, so
// the result may fail in another way than the original. What follows the failing operation is cut
// off first, as it never ran.
TProgram ShrinkProgram(const std::string& path, const TRunConfig& config, TProgram program) {
  size_t failedAt = 0;
  if (RunProgram(path, config, program, &failedAt).empty()) return program;
  program.resize(failedAt + 1);
  // Remove chunks, halving their size, as long as the rest still fails.
  for (size_t chunk = std::max<size_t>(program.size() / 2, 1); chunk >= 1; chunk /= 2) {
    for (size_t start = 0; start < program.size();) {
      // After a removal that still fails, start stays, because the next operations have moved up
      // to that place; only a chunk that proved necessary is stepped over. From 100 operations the
      // chunks go 50, 25, 12, 6, 3, 1. Each round shortens the program or moves start, so the loop
      // ends.
      TProgram candidate = program;
      candidate.erase(candidate.begin() + start,
                      candidate.begin() + std::min(start + chunk, candidate.size()));
      size_t at = 0;
      if (!candidate.empty() && !RunProgram(path, config, candidate, &at).empty()) {
        candidate.resize(at + 1);
        program = candidate;
      } else {
        start += chunk;
      }
    }
    if (chunk == 1) break;
  }
  return program;
}

}  // namespace jxdb::reliability
