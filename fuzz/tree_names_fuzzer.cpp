// Bytes as paths and names for the tree: any wide characters (separators, letters in both cases,
// letters beyond ASCII, values beyond Unicode, which are refused), under the C locale or a UTF-8
// one.
// After every operation both checkers must be clean, and what was just made must be found again.
#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "reliability/Workload.h"

using namespace jxdb;

namespace {

// A cursor over the input. Past the end Byte gives 0, so an operation cut short still runs to its
// end with zeros, and More stops the loop before the next one.
struct TReader {
  const uint8_t* Data;
  size_t Size;
  size_t At = 0;
  bool More() const { return At < Size; }
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  // Up to 24 characters, each from two bytes; small values are folded onto letters and
  // separators so that names meet each other.
  std::wstring Text() {
    const unsigned length = Byte() % 25;
    std::wstring text;
    for (unsigned i = 0; i < length && More(); ++i) {
      unsigned c = Byte();
      c |= static_cast<unsigned>(Byte()) << 8;
      static const wchar_t common[] = L"aAbB\\/ xX.\x00e9\x00c9";
      // The table has 12 characters, the terminator being left out so that no null cuts a name
      // short. For example 0x0104 is 260, and 260 % 12 = 8 picks X. Values from 0x4000 to 0xBFFF
      // stay as they are; higher ones start at 0x10000 and reach 0x11BFBD, so no surrogate code
      // comes out.
      if (c < 0x4000)
        c = static_cast<unsigned>(common[c % (sizeof common / sizeof common[0] - 1)]);
      else if (c >= 0xC000)
        c = 0x10000 + (c - 0xC000) * 67;  // astral planes, and past U+10FFFF
      text += static_cast<wchar_t>(c);
    }
    return text;
  }
};

// The callback captures nothing, so that it converts to a plain function pointer; the result
// vector travels through user instead.
std::vector<unsigned> Collect(reliability::THostTree& db, short h, bool folders) {
  std::vector<unsigned> found;
  auto add = [](unsigned offset, const TDatabase*, void* user) {
    static_cast<std::vector<unsigned>*>(user)->push_back(offset);
    return false;
  };
  if (folders)
    db.ForEachFolder(0, h, true, add, &found);
  else
    db.ForEachItem(0, h, true, add, &found);
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  // The locale belongs to the process and outlasts one input, so it is set anew each time. Without
  // C.UTF-8 on the system, both values of the bit give the C locale.
  std::setlocale(LC_CTYPE, (data[0] & 1) && utf8 ? "C.UTF-8" : "C");
  TReader in{data + 1, size - 1};
  // Each input must start from an empty database, not from what the last one left.
  std::remove(fuzz::ScratchPath().c_str());
  reliability::THostTree db(TFileName(fuzz::ScratchPath().c_str()), "names", OPEN_WRITE, 4096);
  for (short t = 0; t < reliability::NUM_TREE_TYPES; ++t)
    db.RegisterType(reliability::SchemaTypeName(t), 0);
  for (int step = 0; in.More() && step < 200; ++step) {
    const uint8_t op = in.Byte();
    const short h = static_cast<short>(in.Byte() % reliability::NUM_HIERARCHIES);
    // Gathered again at every step, because the operation before may have moved or deleted records
    // and made old offsets stale.
    const std::vector<unsigned> folders = Collect(db, h, true);
    const std::vector<unsigned> items = Collect(db, h, false);
    // Gives 0, the root, for a multiple of 4 or when there are no folders. With 5 folders, byte 6
    // picks index 1 and byte 8 the root.
    auto pickFolder = [&]() -> unsigned {
      const uint8_t b = in.Byte();
      return b % 4 == 0 || folders.empty() ? 0 : folders[b % folders.size()];
    };
    const unsigned parent = pickFolder();
    const std::wstring text = in.Text();
    const TString<wchar_t> name(text.c_str());
    try {
      switch (op % 8) {
        case 0: {
          const unsigned made = db.CreatePath(name, h, parent);
          const unsigned found = db.FindPath(name, h, parent);
          // A zero from FindPath is accepted just where CreatePath handed back the parent itself;
          // any other result must be the same offset.
          if (found != 0 && found != made)
            fuzz::Fail("FindPath finds another folder than CreatePath made");
          if (found == 0 && made != parent)
            fuzz::Fail("FindPath does not find what CreatePath made");
          break;
        }
        case 1: {
          const unsigned made = db.CreateFolder(name, parent, h);
          // The lookup is compared only if the name is non-empty both as wide text and after
          // conversion to char, which depends on the locale set above.
          if (!name.IsEmpty() && !TString<char>(name.c_str()).IsEmpty() &&
              db.FindFolder(name, parent, h) != made)
            fuzz::Fail("FindFolder does not give the folder CreateFolder gave");
          break;
        }
        case 2:
          if (!folders.empty()) {
            unsigned folder = folders[in.Byte() % folders.size()];
            db.RenameFolder(&folder, name);
          }
          break;
        case 3: {
          const short type = static_cast<short>(3 + in.Byte() % 3);
          const short link = reliability::SchemaLinkHierarchy(type, 0);
          // The last two zero bytes are the stop marker of an empty chain: RealSize counts them,
          // BaseSize does not.
          std::vector<char> image(ITEM_HEADER_SIZE + 12 * reliability::SchemaNumLinks(type) + 2, 0);
          TBaseRecord* header = reinterpret_cast<TBaseRecord*>(image.data());
          header->Type = type;
          header->RealSize = static_cast<uint32_t>(image.size());
          header->BaseSize = static_cast<uint16_t>(image.size() - 2);
          unsigned item = db.AddRecord(header);
          // Takes the offset by address because the record may move as it gains a name; SetParent
          // below must use the updated value.
          db.RenameItem(&item, TString<char>(name.c_str()));
          // The parent is a folder of hierarchy h, so it serves only if the type's first link
          // belongs to h; otherwise the item goes to the root of its own hierarchy.
          db.SetParent(item, link == h ? parent : 0, link);
          break;
        }
        case 4:
          (void)db.FindItem(text.c_str(), parent, h);
          break;
        case 5:
          if (!folders.empty()) {
            const unsigned folder = folders[in.Byte() % folders.size()];
            const TString<char> path = db.GetPath(folder, h, true);
            (void)db.FindPath(TString<wchar_t>(path.c_str()), h, 0);
          }
          break;
        case 6: {
          const std::vector<unsigned>& from = in.Byte() % 2 && !items.empty() ? items : folders;
          // The target may lie below the folder being moved; that refusal is the MSG_TREE_CYCLE
          // let through below.
          if (!from.empty()) db.Move2(from[in.Byte() % from.size()], parent, h);
          break;
        }
        default:
          if (parent != 0 && in.Byte() % 4 == 0) db.DeleteTree(parent, h);
          break;
      }
    } catch (const TException& e) {
      // Just these two refusals are expected from such input. Control then goes on to the
      // checkers, so a refused operation must leave a sound file too.
      if (e.GetMessageId() != MSG_TREE_CYCLE && e.GetMessageId() != MSG_NAME_NOT_CONVERTIBLE)
        fuzz::Fail(std::string("unexpected error: ") + e.what());
    }
    fuzz::RequireClean(TDatabaseChecker(db).Run(20), "a name operation (store)");
    fuzz::RequireClean(TTreeChecker(db).Run(20), "a name operation (tree)");
  }
  return 0;
}
