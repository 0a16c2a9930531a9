// TStoreScan: what a database file holds, read from its bytes with every field checked before it
// is used: the header, the item chain and the type table. The repair (Repair.h) and the tool's
// info, dump and map build on it; none of them needs to know the host's types. The scan itself
// judges nothing beyond what it needs to walk (the integrity checker does that); it never fails,
// never throws for what it finds and never reads out of bounds. It may allocate heap memory.
//
// How the chain is walked: from 284 by AllocatedSize as far as the bytes allow. The chain ends at
// FileSize or at the end of the item that LastItem names, whichever of the two the walk reaches
// and is later; failing both, at the end of the file when the walk reaches it exactly. When none
// of these is reached the chain is broken where the walk stopped, and its tail is taken up again
// from LastItem backwards through PrevInChain.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "jxdb/database/offline/ChainWalk.h"
#include "jxdb/database/offline/FileImage.h"

namespace jxdb {

// A type-table entry: its index, a copy of its 56 bytes and its name up to the NUL.
struct TTypeSlot {
  short Index;
  TRecordInfo Info;
  std::string Name;

  bool IsUsed() const { return Info.Name[0] != 0; }
};

enum EChainState {
  CHAIN_COMPLETE,   // the chain reaches its end
  CHAIN_TRUNCATED,  // the file ends inside the item at BreakOffset (the file was cut)
  CHAIN_BROKEN      // the walk stopped at BreakOffset for another reason
};

class JXDB_API TStoreScan {
 public:
  // Scans image. REQUIRES: image outlives the scan and is not changed while the scan is used.
  explicit TStoreScan(const TFileImage& image);

  const TFileImage& Image() const { return m_Image; }

  // --- Header -------------------------------------------------------------------------------
  // Whether the file holds a whole header; nothing else is known when it does not.
  bool HasHeader() const { return m_HasHeader; }
  // Whether the header begins with the signature "JxDataBase1" and its NUL.
  bool HasSignature() const { return m_HasSignature; }
  // A copy of the header (all zero without one).
  const TDatabaseHeader& Header() const { return m_Header; }
  // The database name up to its NUL (all 32 bytes when it has none).
  std::string DatabaseName() const;
  bool IsNameTerminated() const;

  // --- Chain --------------------------------------------------------------------------------
  // The items found, in file order: the forward walk from 284, then the tail that was found
  // backwards from LastItem when the chain is broken.
  const std::vector<TChainItem>& Items() const { return m_Items; }
  // How many of Items come from the forward walk.
  size_t ForwardCount() const { return m_ForwardCount; }
  EChainState State() const { return m_State; }
  // Where the chain ends: its end when complete, else the end of the tail or BreakOffset.
  uint32_t ChainEnd() const { return m_ChainEnd; }
  // Where the forward walk stopped when the chain is not complete.
  uint32_t BreakOffset() const { return m_BreakOffset; }
  // Why the forward walk stopped, in plain words; empty when the chain is complete.
  const std::string& Problem() const { return m_Problem; }
  // The header of the item at BreakOffset when it could be read (truncated chains).
  const TChainItem& BrokenItem() const { return m_BrokenItem; }
  // The item starting at offset, or null.
  const TChainItem* FindItem(uint32_t offset) const;

  // --- Type table ---------------------------------------------------------------------------
  // The type-table item: the one TypeTable names, or the only one of the chain when TypeTable
  // names none; null when there is none.
  const TChainItem* TypeTable() const {
    return m_TypeTableIndex < 0 ? nullptr : &m_Items[m_TypeTableIndex];
  }
  // The entries: as many as NumTypeSlots says when that fits the table, else as many as the
  // table's RealSize says, else as many as its space holds (SlotCountNote says which).
  const std::vector<TTypeSlot>& Types() const { return m_Types; }
  // Where the number of entries came from when NumTypeSlots could not be used: empty when it
  // could, else a plain-words reason.
  const std::string& SlotCountNote() const { return m_SlotCountNote; }
  // The used entry of type, or null.
  const TTypeSlot* FindType(short type) const;
  // The entry named by text: a type index or a registered name; null when there is none.
  const TTypeSlot* FindType(const std::string& text) const;
  // "Name (3)" for a registered type, "3 (unregistered)" otherwise; "hole", "type table".
  std::string TypeLabel(short type) const;

 private:
  void ScanHeader();
  void WalkChain();
  // Where the walked items end as a chain: FileSize or the end of LastItem, whichever is a
  // boundary of the walk and later, else the end of the file when the walk reached it.
  bool FindChainEnd(const std::vector<TChainItem>& walked, bool reachedLimit, uint64_t& end,
                    size_t& count) const;
  void TakeBreak(const TChainWalker& walker, const std::string& problem);
  void FindTail();
  void ScanTypeTable();

  const TFileImage& m_Image;
  bool m_HasHeader = false;
  bool m_HasSignature = false;
  TDatabaseHeader m_Header{};
  std::vector<TChainItem> m_Items;
  size_t m_ForwardCount = 0;
  EChainState m_State = CHAIN_BROKEN;
  uint32_t m_ChainEnd = 0;
  uint32_t m_BreakOffset = 0;
  std::string m_Problem;
  TChainItem m_BrokenItem{};
  long m_TypeTableIndex = -1;
  std::vector<TTypeSlot> m_Types;
  std::string m_SlotCountNote;
};

// "64-95", ..., "65535+ or <64" for hole class c (GetHoleClass in DatabaseFormat.h).
JXDB_API std::string GetHoleClassRange(unsigned c);

}  // namespace jxdb
