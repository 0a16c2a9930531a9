// TTreeNameIndex: the name index of the tree's lists, kept in memory beside the file (never a
// byte in it): a tree observer (TreeObserver.h) in the list of observers that a database object
// shares with its copies, which the tree finds there by its key. Internal to the tree: hosts see
// it only through TTreeDatabase's lookups, DropNameIndex and GetNameIndexStats.
//
// One table per indexed list (a folder's members, or a hierarchy's root level), built on the
// list's first lookup: flat open addressing with linear probing, 8 bytes a slot (the member's
// offset, and the name's MbsIHash with two flag bits in place of its low bits: the member's
// kind and SHADOWS), at most 80% full. A slot stands for one name among the members of one kind
// (folders, or items): the member that the walk would find first, folders head first and items
// tail first. The others of that name are not in the table; the winner's slot then carries
// SHADOWS. Attaching puts a folder at the head and an item at the tail, so a newly attached
// member always wins its name. Whenever the next winner cannot be known without a walk (the
// winner leaves while it shadows others, a renamed member meets a namesake), the list's table is
// dropped and built again on its next lookup. Every hit is checked against the record (its name,
// its kind, its parent); a table that fails the check is dropped and the list walked.
//
// Keeping in step: the tree calls OnAttach and OnDetach around every change of a list, OnMove
// from its OnMove (both copies readable), and OnErase before it frees a record. The store's
// change hook (OnChange) may read nothing, as the object that caused it may be of any class: for
// a record that took new contents in place it notes the offset, and the next call of the tree
// settles the notes (Settle) with the calling object's answers; an in-place update keeps the
// type and the links, so the lists the record is in are still those its links name. A raw
// Write, a move that the tree's OnMove did not see, or an erase that the tree did not announce,
// drops every table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jxdb/treedatabase/TreeObserver.h"

namespace jxdb {

class TTreeDatabase;

class TTreeNameIndex final : public TTreeObserver {
 public:
  // What Find returns when the list has no table to answer from: the caller walks.
  static constexpr unsigned NOT_INDEXED = ~0u;
  // Lists of fewer members (by the folder's counters) are walked: the walk is as quick there.
  static constexpr int MIN_INDEXED_MEMBERS = 8;

  struct TStats {
    size_t Lists = 0;    // lists with a table
    size_t Members = 0;  // slots in use
    size_t Bytes = 0;    // the tables, their map's nodes and buckets
  };

  // The winner of name among the folders (folder true) or the items of the list of parent in
  // hierarchy, passing over skip (a folder only); 0 when there is none; NOT_INDEXED when the list
  // has no usable table. Builds the table when there is none. Never raises.
  unsigned Find(const TTreeDatabase& tree, unsigned parent, short hierarchy, bool folder,
                const char* name, unsigned skip) noexcept;
  // The tree's events (TreeObserver.h).
  void OnAttach(const TTreeDatabase& tree, unsigned offset, unsigned parent,
                short hierarchy) noexcept override;
  void OnDetach(const TTreeDatabase& tree, unsigned offset, unsigned parent,
                short hierarchy) noexcept override;
  void OnMove(const TTreeDatabase& tree, unsigned oldOffset, unsigned newOffset) noexcept override;
  // The next RECORD_ERASED of offset comes from the tree, for a record in no list.
  void OnErase(const TTreeDatabase&, unsigned offset) noexcept override {
    m_ExpectedErase = offset;
  }
  // Drops every table and note.
  void Clear();
  TStats GetStats() const;

  void OnChange(EChange change, unsigned int offset, unsigned int other) override;

 private:
  struct TSlot {
    uint32_t Value;  // the member's offset; 0: empty
    uint32_t Hash;   // HashOf its name (the kind in bit 0), SHADOWS in bit 1
  };
  static constexpr uint32_t ITEM = 1;     // the member is an item
  static constexpr uint32_t SHADOWS = 2;  // other members of the kind may bear the name
  static constexpr uint32_t FLAGS = ITEM | SHADOWS;

  struct TTable {
    std::unique_ptr<TSlot[]> Slots;
    uint32_t Capacity = 0;
    uint32_t Used = 0;
    bool Unusable = false;  // the list could not be read as the walk reads it
  };
  // The tables by list: open addressing again, a power of two of entries at most half full.
  // Pointers to entries and tables are invalid after an insertion or an erasure.
  class TTableMap {
   public:
    struct TEntry {
      uint64_t first = 0;  // the key; 0: empty (no list has key 0)
      TTable second;
    };
    TEntry* find(uint64_t key);
    TEntry* end() const { return nullptr; }
    TTable& operator[](uint64_t key);
    void erase(TEntry* entry);
    void erase(uint64_t key) { erase(find(key)); }
    // The table of from is known by to from now on (to's own table, if any, is dropped).
    void Rekey(uint64_t from, uint64_t to);
    void clear();
    bool empty() const { return m_Used == 0; }
    size_t size() const { return m_Used; }
    size_t capacity() const { return m_Entries.size(); }
    const std::vector<TEntry>& Entries() const { return m_Entries; }

   private:
    size_t Home(uint64_t key) const {
      return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (m_Entries.size() - 1);
    }
    std::vector<TEntry> m_Entries;
    size_t m_Used = 0;
  };

  // Records that took new contents in place, not yet settled.
  static constexpr size_t MAX_NOTES = 32;

  unsigned FindUnguarded(const TTreeDatabase& tree, unsigned parent, short hierarchy, bool folder,
                         const char* name, unsigned skip);
  void AttachUnguarded(const TTreeDatabase& tree, unsigned offset, unsigned parent,
                       short hierarchy);
  void DetachUnguarded(const TTreeDatabase& tree, unsigned offset, unsigned parent,
                       short hierarchy);
  void MovedUnguarded(const TTreeDatabase& tree, unsigned oldOffset, unsigned newOffset);

  static uint64_t Key(unsigned parent, short hierarchy);
  static uint32_t HashOf(const char* name, bool item);
  uint32_t Home(const TTable& table, uint32_t hash) const;

  // The table of the list, built when missing; null when the list is walked.
  TTable* GetTable(const TTreeDatabase& tree, unsigned parent, short hierarchy, bool build);
  bool Build(const TTreeDatabase& tree, unsigned parent, short hierarchy, TTable& table);
  // The slot of the winner of name among members of the kind, or null.
  TSlot* FindSlot(const TTreeDatabase& tree, TTable& table, const char* name, bool item);
  void Insert(TTable& table, uint32_t value, uint32_t hash);
  void Remove(TTable& table, TSlot* slot);
  bool Grow(TTable& table, uint32_t capacity);
  void Drop(unsigned parent, short hierarchy) {
    m_LastTable = nullptr;
    m_Tables.erase(Key(parent, hierarchy));
  }
  void EraseTable(TTableMap::TEntry* entry);
  // The list's entry when it has a usable table; an unusable one is dropped (the list is
  // changing), and null is returned then and when there is none.
  TTableMap::TEntry* UsableEntry(uint64_t key);
  // The member's name as stored (up to its NUL), null for none; spare holds a copy when needed.
  static const char* NameOf(const TTreeDatabase& tree, unsigned offset, std::string& spare);
  // Settles every note with the tree's answers.
  void Settle(const TTreeDatabase& tree);
  void SettleOne(const TTreeDatabase& tree, unsigned offset);
  // Brings the table in step with the name the member at offset now bears.
  void Resync(const TTreeDatabase& tree, uint64_t key, unsigned offset, bool item);
  // The move of one list's member, the old copy still readable.
  void MoveInList(const TTreeDatabase& tree, uint64_t key, unsigned oldOffset, unsigned newOffset,
                  bool item);

  TTableMap m_Tables;
  unsigned m_Notes[MAX_NOTES];
  size_t m_NumNotes = 0;
  unsigned m_ExpectedErase = 0;
  unsigned m_SeenMoveFrom = 0;  // the move OnMove has handled, for OnChange to recognise
  unsigned m_SeenMoveTo = 0;
  uint64_t m_LastKey = 0;  // the table GetTable found last; null after any table is dropped
  TTable* m_LastTable = nullptr;
};

}  // namespace jxdb
