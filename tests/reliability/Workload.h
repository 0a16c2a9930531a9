// A reference model of a database and a random program of operations run against it.
//
// A program is a list of TOp. Every operation is valid in every state: it names records, types
// and folders by small numbers taken modulo what exists, so any sub-list of a program is again a
// program. That is what lets a failing program shrink to a short case, and what lets a fuzzer
// feed arbitrary bytes as a program.
//
// TRunner keeps a database and the model side by side. After every operation it checks that
// both integrity checkers are clean and that every record, list, count, checksum, link, folder
// counter and walk equals what the model says. It uses no test framework, so that the fuzz
// targets can run it too; failures come back as text.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jxdb/database/Database.h"
#include "jxdb/treedatabase/TreeChecker.h"
#include "jxdb/treedatabase/TreeSchema.h"
#include "support/FaultStorage.h"

namespace jxdb::reliability {

// --- The host's schema --------------------------------------------------------------------------
// Types 0..2 are the hierarchies h0..h2. Type 3 is an item of h0 and h1, type 4 an item of h2,
// h0 and h1 (link order unlike hierarchy order on purpose), type 5 an item of h2 alone. Every
// other type is plain. A tree database registers these six names first, so they get 0..5.
constexpr short NUM_HIERARCHIES = 3;
constexpr short NUM_TREE_TYPES = 6;

// The schema bound to types 0..5; the answers below are its.
const TTreeSchema& HostSchema();
inline bool SchemaIsFolderType(short type) { return HostSchema().IsFolderType(type); }
inline int SchemaNumLinks(short type) { return HostSchema().GetNumLinks(type); }
inline short SchemaLinkHierarchy(short type, int index) {
  return HostSchema().GetLinkHierarchy(type, index);
}
// -1 when the type has no link for the hierarchy.
inline int SchemaLinkIndex(short type, short hierarchy) {
  return HostSchema().GetLinkIndex(type, hierarchy);
}
inline TTreeAnswers SchemaAnswers() { return HostSchema().GetAnswers(); }
// The name each tree type is registered under.
const char* SchemaTypeName(short type);

// Answers for the types 0..5 whatever the file holds: the host registers the names itself.
class THostTree : public TSchemaTreeDatabase {
 public:
  // Opens on the tests' storage, whose growth and mapping the fault counters can fail.
  THostTree(const TFileName& file, const char* name, int mode, unsigned int growStep)
      : TSchemaTreeDatabase(file, name, mode, growStep, HostSchema(), test::FaultOptions()) {}
};

// --- Programs ------------------------------------------------------------------------------------
enum EOpKind : uint8_t {
  OP_REGISTER,    // register a new type, or an existing name again
  OP_ADD,         // add a plain record (with a variable-data chain, or raw bytes)
  OP_UPDATE,      // UpdateRecord with a new image: in place, absorbing a hole, or moving
  OP_SET_VAR,     // UpdateVarData: replace, add or remove an entry, or set it to what it holds
  OP_SET_STRING,  // UpdateVarString (const char*): including "" and null
  OP_RENAME,      // RenameItem
  OP_ERASE,       // EraseRecord
  OP_DELETE_ALL,  // DeleteAllRecords of a plain type
  OP_REOPEN,      // close and open again, possibly with another growth step
  OP_READ_ONLY,   // open read-only, try a modifying call, open writable again
  OP_FAULT,       // arm an injected fault for the next operation
  // The tree operations (ignored by a plain store):
  OP_MKDIR,     // CreateFolder
  OP_MKPATH,    // CreatePath
  OP_ADD_ITEM,  // add an item and attach it in one of its hierarchies
  OP_ATTACH,    // SetParent
  OP_DETACH,    // DetachFromParent
  OP_CHANGE_PARENT,
  OP_RENAME_FOLDER,
  OP_TREE_ERASE,  // Erase
  OP_DELETE_TREE,
  OP_MOVE2,
  OP_COUNT
};

struct TOp {
  uint8_t Kind;
  uint32_t A;  // which record or folder
  uint32_t B;  // which type, parent, size
  uint32_t C;  // which tag, name, variant
  uint32_t D;  // seed of the contents
};

typedef std::vector<TOp> TProgram;

const char* OpName(uint8_t kind);
// A random program; the same seed gives the same program on every platform. A growing program
// erases little, so that its file keeps growing.
TProgram GenerateProgram(uint64_t seed, size_t length, bool tree, bool growing = false);
// A program from raw bytes (for the fuzzer): each op takes 9 bytes.
TProgram DecodeProgram(const uint8_t* data, size_t size, bool tree);
// C++ text of the program, one op a line, to paste into a regression table.
std::string FormatProgram(const TProgram& program);

// --- The runner
// ------------------------------------------------------------------------------------
struct TRunConfig {
  bool Tree = false;           // a THostTree with the tree operations, else a plain TDatabase
  unsigned GrowStep = 4096;    // growth step of the new file
  size_t MaxRecords = 80;      // above this, adding operations erase instead
  bool CheckEveryStep = true;  // verify after every operation (else only at the end)
  bool LargeRecords = false;   // values beyond the growth step and the largest size class
  bool FullDisk = false;       // the file system may be full: any call that grows the file may
                               // raise 18023, and must then leave the file as it was
  bool Sabotage = false;       // a deliberately wrong model (it misses removals of tag 3), to
                               // show that failures are found and shrink
};

struct TRunStats {
  uint64_t Operations = 0;
  uint64_t Moves = 0;  // records that moved on update
  uint64_t FaultsArmed = 0;
  uint64_t FaultsFired = 0;     // faults that fired and surfaced as their error
  uint64_t ExpectedErrors = 0;  // errors the model predicted (cycles, attached, read-only)
  uint64_t Verifications = 0;
  uint64_t DiskFull = 0;  // calls refused with 18023 because the disk was full
};

// Growth fails and so does mapping the file again: error 18022.
constexpr int FAULT_GROWTH_AND_MAPPING = 99;

class TRunner {
 public:
  // Creates a new database file at path (removing what is there).
  TRunner(const std::string& path, const TRunConfig& config);
  ~TRunner();
  TRunner(const TRunner&) = delete;
  TRunner& operator=(const TRunner&) = delete;

  // Runs one operation and, when the config says so, verifies. Empty on success, else what went
  // wrong.
  std::string Step(const TOp& op);
  // Everything the model knows, against the database. Empty when all agrees.
  std::string Verify();
  // Fails the k-th call of point (a fault::EPoint, or FAULT_GROWTH_AND_MAPPING) during the next
  // operation's call into the store.
  void ArmFault(int point, unsigned long k) {
    m_ArmedFault = point;
    m_ArmedAt = k;
  }
  const TRunStats& Stats() const { return m_Stats; }
  TDatabase& Database() { return *m_Db; }

 private:
  struct TEntry {
    short Tag;
    std::string Data;
  };
  struct TRecord {
    int Id;
    short Type;
    unsigned Offset;
    unsigned BaseSize;
    std::string Fixed;  // client bytes from the client-data offset up to BaseSize
    bool HasChain;
    std::vector<TEntry> Entries;  // the chain when HasChain
    std::string Raw;              // bytes from BaseSize on when !HasChain
    // The tree: per hierarchy of the record's links, -1 unattached, 0 root level, else a folder.
    std::map<short, int> Parent;
    std::string CrcOf;  // the body that Crc was computed for
    uint16_t Crc = 0;
  };
  typedef std::pair<short, int> TListKey;  // hierarchy, folder id (0: root level)

  // Opening and the model of types.
  void Open(int mode, unsigned growStep);
  unsigned ClientDataOffset(short type) const;
  bool IsSequential(short type) const;
  std::string ImageOf(const TRecord& record, const std::string& links) const;
  std::string ChainOf(const std::vector<TEntry>& entries) const;

  // Picks.
  TRecord* PickRecord(uint32_t a, const std::function<bool(const TRecord&)>& filter);
  int PickFolder(uint32_t b, short hierarchy);  // 0 (root level) or a folder id
  short PickPlainType(uint32_t b) const;

  // Model updates after the database did its part.
  void NoteAdded(TRecord record);
  void NoteRewritten(TRecord& record, unsigned newOffset);
  void NoteErased(int id);
  void ModelAttach(int id, short hierarchy, int parent);
  void ModelDetach(int id, short hierarchy);
  void ModelDetachAll(int id);
  bool InSubtree(int folder, int candidate, short hierarchy) const;
  std::vector<int>& List(short hierarchy, int parent) { return m_Lists[{hierarchy, parent}]; }
  const std::vector<int>* FindList(short hierarchy, int parent) const;
  int FindNamedFolder(const std::string& name, int parent, short hierarchy, int skip) const;
  const std::string* NameOf(const TRecord& record) const;
  void ModelMove2(int id, int parent, short hierarchy);
  void ModelDeleteTree(int start, short hierarchy);
  // UpdateVarData's effect on the model; *rewritten tells whether the store rewrites the record.
  void ModelSetVar(TRecord& record, short tag, const void* data, unsigned length, bool* rewritten);

  // The operations.
  std::string RunOp(const TOp& op);
  std::string DoRegister(const TOp& op);
  std::string DoAdd(const TOp& op);
  std::string DoUpdate(const TOp& op);
  std::string DoSetVar(const TOp& op);
  std::string DoSetString(const TOp& op);
  std::string DoRename(const TOp& op);
  std::string DoErase(const TOp& op);
  std::string DoDeleteAll(const TOp& op);
  std::string DoReopen(const TOp& op);
  std::string DoReadOnly(const TOp& op);
  std::string DoMkdir(const TOp& op);
  std::string DoMkpath(const TOp& op);
  std::string DoAddItem(const TOp& op);
  std::string DoAttach(const TOp& op);
  std::string DoDetach(const TOp& op);
  std::string DoChangeParent(const TOp& op);
  std::string DoRenameFolder(const TOp& op);
  std::string DoTreeErase(const TOp& op);
  std::string DoDeleteTree(const TOp& op);
  std::string DoMove2(const TOp& op);

  // Calls fn, which must raise one of ids (or succeed when ids is empty and nothing is armed).
  // A call that raises must leave the file's bytes as they were, unless partial (a call that
  // keeps what it made before the error). Returns "" when the call behaved; *raised tells
  // whether it raised.
  std::string Expect(const std::function<void()>& fn, std::set<unsigned> ids, bool* raised,
                     bool partial = false);

  std::string VerifyStore();
  std::string VerifyTree();

  std::string m_Path;
  TRunConfig m_Config;
  std::unique_ptr<TDatabase> m_Db;
  THostTree* m_Tree = nullptr;           // m_Db seen as the tree, in tree mode
  std::vector<std::string> m_TypeNames;  // index = type
  std::vector<bool> m_TypeSequential;
  std::map<int, TRecord> m_Records;               // by id
  std::map<short, std::vector<int>> m_TypeOrder;  // non-sequential types: list order, head first
  std::map<TListKey, std::vector<int>> m_Lists;
  int m_NextId = 1;
  // An armed fault for the next operation.
  int m_ArmedFault = -1;  // -1 none, else a fault::EPoint, or 99 for growth and mapping
  unsigned long m_ArmedAt = 0;
  TRunStats m_Stats;
};

// Runs the program on a new database at path. Returns "" when it passes, else the failure, with
// *failedAt the index of the failing op.
std::string RunProgram(const std::string& path, const TRunConfig& config, const TProgram& program,
                       size_t* failedAt = nullptr, TRunStats* stats = nullptr);
// Removes ops while the program still fails, down to a short case.
TProgram ShrinkProgram(const std::string& path, const TRunConfig& config, TProgram program);

}  // namespace jxdb::reliability
