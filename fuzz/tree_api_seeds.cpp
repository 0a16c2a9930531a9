// Writes the seed corpus of fuzz_tree_api: a small tree of the reliability schema, sound, and
// with one link, slot or counter lying in turn (outside the file, into the header, into the
// middle of an item, onto itself, into a cycle).
//
//   fuzz_tree_api_seeds DIR
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "reliability/Workload.h"

using namespace jxdb;
using reliability::THostTree;

namespace {

// So close to the top of the 32-bit range that adding 16 or more wraps to a small number; a bounds
// check that adds before it compares is put to the test too.
constexpr unsigned OUTSIDE = 0xFFFFFFF0u;
constexpr unsigned IN_HEADER = 100;
constexpr char NAME[] = "seed";

// Offsets the store returned for the records. main uses them as positions in the saved bytes, so
// no record may move once its offset is kept here.
struct TTree {
  unsigned A, B, C, a, b, r;
};

// Lays out a record by hand: header, zeroed links, then a chain with one entry and a stop marker.
// For "x" the length is 2 with the terminator, so the chain takes 2 + 4 + 2 + 2 = 10 bytes.
unsigned Item(THostTree& db, short type, const char* name) {
  std::vector<char> image(ITEM_HEADER_SIZE + TREE_LINK_SIZE * reliability::SchemaNumLinks(type), 0);
  TBaseRecord* header = reinterpret_cast<TBaseRecord*>(image.data());
  header->Type = type;
  // Taken while the image holds just header and links, so BaseSize marks where the chain starts.
  header->BaseSize = static_cast<uint16_t>(image.size());
  image.push_back(1);  // the name under tag 1
  image.push_back(0);
  const unsigned length = static_cast<unsigned>(std::string(name).size() + 1);
  for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>(length >> (8 * i)));
  image.insert(image.end(), name, name + length);
  image.push_back(0);  // the stop marker
  image.push_back(0);
  // Growing the vector may have moved its buffer, so the pointer is taken again before RealSize is
  // written.
  header = reinterpret_cast<TBaseRecord*>(image.data());
  header->RealSize = static_cast<uint32_t>(image.size());
  return db.AddRecord(header);
}

// Folders A (holding B, which holds C) and items a in A (also in h1), b in B, r at the root.
TTree Build(THostTree& db) {
  for (short t = 0; t < reliability::NUM_TREE_TYPES; ++t)
    db.RegisterType(reliability::SchemaTypeName(t), 0);
  TTree t{};
  t.A = db.CreateFolder(TString<wchar_t>(L"a"), 0, 0);
  t.B = db.CreateFolder(TString<wchar_t>(L"b"), t.A, 0);
  t.C = db.CreateFolder(TString<wchar_t>(L"c"), t.B, 0);
  db.CreatePath(TString<wchar_t>(L"tags\\x"), 1, 0);
  t.a = Item(db, 3, "x");
  db.SetParent(t.a, t.A, 0);
  db.SetParent(t.a, 0, 1);
  t.b = Item(db, 3, "b");
  db.SetParent(t.b, t.B, 0);
  t.r = Item(db, 5, "r");
  db.SetParent(t.r, 0, 2);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string scratch = dir + "/.scratch";
  // A file left by an interrupted run would otherwise be opened in place of a new one.
  std::remove(scratch.c_str());
  std::string sound;
  TTree t{};
  {
    // The enclosing block destroys the database before the file is read back below.
    THostTree db(TFileName(scratch.c_str()), NAME, OPEN_WRITE, 4096);
    t = Build(db);
  }
  {
    std::ifstream in(scratch, std::ios::binary);
    sound.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(scratch.c_str());
  // Stores the low byte first and checks no bounds, so at + 3 must lie inside the file.
  auto put = [&](std::string& bytes, unsigned at, unsigned value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  // Reads the header's TypeTable offset, low byte first. The casts keep a byte of 0x80 or more
  // from sign-extending over the others.
  const unsigned table =
      static_cast<unsigned char>(sound[64]) | static_cast<unsigned char>(sound[65]) << 8 |
      static_cast<unsigned char>(sound[66]) << 16 | static_cast<unsigned char>(sound[67]) << 24;
  // No multiple of the record info size is added, so this is type 0's root; its last-child slot
  // follows 4 bytes on.
  const unsigned root0 = table + ITEM_HEADER_SIZE + offsetof(TRecordInfo, RootFirst);
  struct TSeed {
    const char* name;
    unsigned at;
    unsigned value;
  };
  const unsigned link = ITEM_HEADER_SIZE;  // link 0: Parent, NextBrother, PrevBrother
  // Offset 0 stands for no change. In parent-cycle, A's parent becomes C, so climbing goes A, C,
  // B, A without reaching the root. The value of counter-min is INT_MIN when read as signed, and
  // one more than INT_MAX overflows.
  const std::vector<TSeed> seeds = {
      {"sound", 0, 0},
      {"next-outside", t.B + link + 4, OUTSIDE},
      {"next-header", t.B + link + 4, IN_HEADER},
      {"next-mid-item", t.B + link + 4, t.a + 8},
      {"next-self", t.a + link + 4, t.a},
      {"next-cycle", t.a + link + 4, t.B},
      {"prev-self", t.a + link + 8, t.a},
      {"parent-cycle", t.A + link, t.C},
      {"parent-outside", t.b + link, OUTSIDE},
      {"first-child-self", t.A + 40, t.A},
      {"first-child-outside", t.B + 40, OUTSIDE},
      {"last-child-header", t.B + 44, IN_HEADER},
      {"root-first-outside", root0, OUTSIDE},
      {"root-last-mid-item", root0 + 4, t.A + 8},
      {"counter-max", t.B + 54, static_cast<unsigned>(INT_MAX)},
      {"counter-min", t.A + 50, 0x80000000u},
      {"item-link1-self", t.a + link + 12 + 4, t.a},
  };
  for (const TSeed& seed : seeds) {
    std::string bytes = sound;
    if (seed.at != 0) put(bytes, seed.at, seed.value);
    std::ofstream out(dir + "/" + seed.name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::printf("%zu seeds in %s\n", seeds.size(), dir.c_str());
  return 0;
}
