// The layout of tree records inside the database file. Like the rest of the format
// (DatabaseFormat.h) everything is little-endian and packed.
//
// A hierarchy h is a registered type; its records are the folders of h. Records of other types
// are items when their type has links. The host's answers (TTreeDatabase::IsFolderType,
// GetNumLinks, GetLinkHierarchy, GetLinkIndex) decide the layout of every record, so they must
// never change for a type while a file holds records of it.
//
// Link, TTreeLink, 12 bytes, one per hierarchy a record can belong to
//   off size field          meaning
//     0    4 Parent         the parent folder; 0 at the root level and when not attached
//     4    4 NextBrother    next member of the same list; 0 for the last
//     8    4 PrevBrother    previous member of the same list; 0 for the first
//
// Item record, TDatabaseNodedItem, with n = GetNumLinks(Type)
//     0   28 Header         TBaseRecord
//    28 12*n Links[n]       link i serves hierarchy GetLinkHierarchy(Type, i)
// 28+12n     client data    fixed fields, then the variable-data chain at BaseSize
//
// Folder record, TDatabaseFolder, Type = its hierarchy
//     0   28 Header         TBaseRecord
//    28   12 Link           the folder's only link, in its own hierarchy
//    40    4 FirstChild     first member of the folder's list, 0 if empty
//    44    4 LastChild      last member, 0 if empty
//    48    2 Reserved1      zero
//    50    4 NumFolderChildren     folders among the members
//    54    4 NumNonFolderChildren  items among the members
//    58    4 Reserved2      zero
//    62      client data    a folder made by CreateFolder has BaseSize 62: its chain starts here
//                           and holds the name under VAR_TAG_NAME
//
// Root level of hierarchy h: RootFirst and RootLast of the type-table entry h (TRecordInfo)
// stand for FirstChild and LastChild. The root level has no counters.
//
// Client data of a tree record begins at 62 for a folder type and at 28 + 12 * n otherwise (28
// for a plain type without links). Links, child slots and counters lie below it: they are
// outside the checksum and survive in-place updates, and the tree rewrites them in place.
//
// Rules of every list
//   1. A list is a chain through its members' links for its hierarchy from the first slot
//      (FirstChild or RootFirst) to the last slot (LastChild or RootLast); the first member's
//      PrevBrother and the last member's NextBrother are 0; an empty list has both slots 0.
//   2. Folders enter at the head, items at the tail: a list holds all its folders (the last
//      attached first), then its items in the order attached.
//   3. Every member's Parent is the folder that owns the list, 0 in a root list.
//   4. A folder's NumFolderChildren and NumNonFolderChildren are the folders and items of its
//      list (folder: IsFolderType of the member's type).
//   5. A record not attached in a hierarchy has that link all zero. A folder is a member of its
//      own hierarchy only. Records enter the file with link area and folder fields zero.
//   6. No folder is its own ancestor.
#pragma once
#include <cstddef>
#include <cstdint>

#include "jxdb/database/DatabaseFormat.h"

namespace jxdb {

constexpr unsigned TREE_LINK_SIZE = 12;
constexpr unsigned FOLDER_FIELDS_OFFSET = 40;  // FirstChild .. Reserved2
constexpr unsigned FOLDER_FIELDS_SIZE = 22;
constexpr unsigned FOLDER_CLIENT_DATA_OFFSET = 62;

#pragma pack(push, 1)

struct TTreeLink {
  uint32_t Parent;
  uint32_t NextBrother;
  uint32_t PrevBrother;
};

// An item: the header and its links; the number of links is the host's answer for its type.
struct TDatabaseNodedItem {
  TBaseRecord Header;
  TTreeLink Links[1];  // link i lies at 28 + 12 * i; reach it with GetLink

  TTreeLink* GetLink(int index) {
    return reinterpret_cast<TTreeLink*>(reinterpret_cast<char*>(this) + ITEM_HEADER_SIZE +
                                        size_t{TREE_LINK_SIZE} * static_cast<unsigned>(index));
  }
  const TTreeLink* GetLink(int index) const {
    return const_cast<TDatabaseNodedItem*>(this)->GetLink(index);
  }
};

struct TDatabaseFolder {
  TBaseRecord Header;
  TTreeLink Link;
  uint32_t FirstChild;
  uint32_t LastChild;
  uint8_t Reserved1[2];
  int32_t NumFolderChildren;
  int32_t NumNonFolderChildren;
  uint8_t Reserved2[4];
};

#pragma pack(pop)

static_assert(sizeof(TTreeLink) == TREE_LINK_SIZE, "a link is 12 bytes");
static_assert(offsetof(TTreeLink, Parent) == 0, "layout");
static_assert(offsetof(TTreeLink, NextBrother) == 4, "layout");
static_assert(offsetof(TTreeLink, PrevBrother) == 8, "layout");

static_assert(sizeof(TDatabaseNodedItem) == ITEM_HEADER_SIZE + TREE_LINK_SIZE, "layout");
static_assert(offsetof(TDatabaseNodedItem, Header) == 0, "layout");
static_assert(offsetof(TDatabaseNodedItem, Links) == ITEM_HEADER_SIZE, "links follow the header");

static_assert(sizeof(TDatabaseFolder) == FOLDER_CLIENT_DATA_OFFSET, "folder client data at 62");
static_assert(offsetof(TDatabaseFolder, Header) == 0, "layout");
static_assert(offsetof(TDatabaseFolder, Link) == 28, "layout");
static_assert(offsetof(TDatabaseFolder, FirstChild) == FOLDER_FIELDS_OFFSET, "layout");
static_assert(offsetof(TDatabaseFolder, LastChild) == 44, "layout");
static_assert(offsetof(TDatabaseFolder, Reserved1) == 48, "layout");
static_assert(offsetof(TDatabaseFolder, NumFolderChildren) == 50, "layout");
static_assert(offsetof(TDatabaseFolder, NumNonFolderChildren) == 54, "layout");
static_assert(offsetof(TDatabaseFolder, Reserved2) == 58, "layout");
static_assert(FOLDER_FIELDS_OFFSET + FOLDER_FIELDS_SIZE == FOLDER_CLIENT_DATA_OFFSET, "layout");

}  // namespace jxdb
