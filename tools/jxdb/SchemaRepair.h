// The tool's own schema checked and mended as a schema, over a file's bytes: every folder and
// item of the tool is attached somewhere, and its place follows from its Parent field and name.
//
// What the store and tree checkers cannot say of a tool file: a folder or item whose link is all
// zero lies in no list and names no parent — the state a move interrupted between detaching and
// attaching leaves — which a host's tree may hold on purpose, the tool's never. And where the
// lists are damaged, the Parent field of every member still says where it belongs: the lists can
// be built again from those fields alone.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CheckRunner.h"
#include "Schema.h"
#include "jxdb/database/offline/FileImage.h"

namespace jxdb::tool {

// Adds to findings (kind "schema") every folder or item of the tool whose BaseSize is not 62,
// and every one attached nowhere, with the number of records below it. REQUIRES: the scan's file
// holds the tool's types.
void CheckToolSchema(const TStoreScan& scan, std::vector<TReportedFinding>& findings);

// The path of the tool's folder or item at offset, from the root level through Parent fields;
// empty when the record is none of the tool's or a Parent on the way is no folder.
std::string ToolRecordPath(const TStoreScan& scan, uint32_t offset);
// Appends " [path]" to each finding at a folder or item of the tool whose path is known.
void AddToolPaths(const TStoreScan& scan, std::vector<TReportedFinding>& findings);

// What the tree repair did to an image, and what is left for the library to do on the file.
struct TSchemaRepair {
  std::string DatabaseName;
  std::vector<std::string> Changes;
  // How each record of the tool shows in messages: "folder 'name' (path)".
  std::map<uint32_t, std::string> Shown;
  // Records to put under lost+found: attached nowhere or under a Parent that is no folder.
  std::vector<uint32_t> Homeless;
  // Records of the tool that cannot be mended (a checksum that fails, a stored length past the
  // record), with why: kept as bytes in lost+found, or freed.
  std::vector<uint32_t> Damaged;
  std::map<uint32_t, std::string> Problems;
};

// Mends in image the header fields of the tool's folders and items (and of records of no
// registered type) that their own bytes determine, each record on its own: both types keep their
// fixed part up to 62 and a variable-data chain from 62 to RealSize, so a record whose chain from
// 62 ends inside its space, at a point where its checksum holds under exactly one of the two types
// (client data from 62 for a folder, from 40 for an item), takes that type, that RealSize and
// BaseSize 62; a folder or item whose checksum fails, that the chain names on both sides
// (PrevInChain, the next item's) and whose chain from 62 ends exactly at its RealSize takes
// BaseSize 62, and one whose RealSize passes its AllocatedSize takes the chain's end as RealSize
// too. Nothing else is written: a sound file is left byte for byte. Returns what it changed, one
// line a record. REQUIRES: the chain of image is whole (items found backwards are taken as they
// are).
std::vector<std::string> MendToolRecordHeaders(TFileImage& image);

// Mends in image the name of a type that is the tool's but for a few flipped bits (at most two
// in its 22 bytes), where the other type is the tool's or is mended alike, and where the
// records of that type are the tool's: at least one, and every one of them but at most one in
// ten has its checksum hold from the tool's client-data offset for that type. Returns what it
// changed; nothing when the file holds the tool's types already or no such type.
std::vector<std::string> MendToolTypeNames(TFileImage& image);

// Rebuilds in image every list of the tool's schema from the Parent fields: each folder's
// FirstChild, LastChild and counters, the root slots, every member's NextBrother and
// PrevBrother. A list keeps the order of the members its walk still reaches (from both ends),
// then takes the others in file order, folders before items. Records whose parent is unknown
// are detached (link zeroed) and listed in Homeless. REQUIRES: the store of image is sound (the
// store checker finds nothing) and holds the tool's types.
TSchemaRepair RepairToolSchema(TFileImage& image);

// Does on the file what the image repair left to the library: a folder lost+found at the root
// level receives the homeless records, and each damaged one, in its place, as an item holding
// its bytes and named after what it was (or nothing, with dropDamaged: it is freed). A damaged
// folder's members go to lost+found first. Adds what it did to changes. Raises what the library
// raises.
void FinishToolSchemaRepair(const std::string& file, const TSchemaRepair& repair, bool dropDamaged,
                            std::vector<std::string>& changes);

}  // namespace jxdb::tool
