// jxdb: records of one type, each holding its value as one variable-data entry; the handle of a
// record is its offset, kept by the host in a vector. The tree: one hierarchy whose folders are
// the directories, and one item type with a link into it for everything else.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Harness.h"
#include "TreeSource.h"
#include "jxdb/jxdb.h"
#include "jxdb/treedatabase/TreeSchema.h"

namespace jxdb::bench {

namespace {

// Runs W1 to W5 on one database in that order, because each relies on what the earlier ones left:
// W1 fills offsets, W2 and W3 read those records, W4 resizes them and W5 erases them. offsets[i]
// is the handle of record i throughout.
void RunRecords(const TRunConfig& config, TRecorder& recorder) {
  const uint64_t n = config.Count;
  TDatabase db(TFileName((config.Directory + "/records.jxdb").c_str()), "bench", OPEN_WRITE,
               config.GrowSize);
  const short type = db.RegisterType("value", 0);
  TValueSource values;
  const TValueReader reader(config.CopyValues);
  std::vector<unsigned> offsets(n);
  const std::vector<uint32_t> order = MakePermutation(n, config.Seed);

  // One builder, Reset for every record, as a host's loop keeps it: the same images as a new
  // builder per record, without a heap call per record.
  TRecordMaker maker(type, ITEM_HEADER_SIZE, nullptr);
  recorder.Measure("W1", n, [&] {
    for (uint64_t i = 0; i < n; ++i) {
      maker.Reset(type, ITEM_HEADER_SIZE, nullptr);
      maker.AppendVarData(VALUE_TAG, values.Get(i, false), VALUE_SIZE);
      maker.AppendVarStop();
      offsets[i] = db.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
    }
    return n;
  });

  // Walks the records of the type until the finder returns 0, its end mark. Each read adds the
  // record number and the length, so after W1 with n = 3 the digest is 0 + 1 + 2 + 3 * 100 = 303,
  // whatever the order of the walk. W3 reads the same records and must arrive at the same sum.
  auto scan = [&] {
    uint64_t digest = 0;
    TDatabase::TFinder finder(db, type);
    for (unsigned o = finder.GetFirst(); o != 0; o = finder.GetNext()) {
      unsigned length = 0;
      const void* data = db.GetVarData(o, VALUE_TAG, &length);
      digest += reader.Read(data, length);
    }
    return digest;
  };
  recorder.Measure("W2", n, scan);

  // The handles in the order of the reads, as the peers get their keys.
  std::vector<unsigned> handles(n);
  // Resolved before the clock runs, so that W3 times the reads and not the indirection through
  // order. These are copies of the offsets as they stood before W4.
  for (uint64_t k = 0; k < n; ++k) handles[k] = offsets[order[k]];
  recorder.Measure("W3", n, [&] {
    uint64_t digest = 0;
    for (unsigned handle : handles) {
      unsigned length = 0;
      const void* data = db.GetVarData(handle, VALUE_TAG, &length);
      digest += reader.Read(data, length);
    }
    return digest;
  });

  // All records are grown before the first is shrunk, so at one point every value is 200 bytes
  // long. Each record is updated twice, hence 2 * n operations. The offset is passed by address,
  // and W5 erases by whatever handle the calls leave there.
  recorder.Measure("W4", 2 * n, [&] {
    for (uint64_t i = 0; i < n; ++i)
      db.UpdateVarData(&offsets[i], VALUE_TAG, values.Get(i, true), GROWN_VALUE_SIZE);
    for (uint64_t i = 0; i < n; ++i)
      db.UpdateVarData(&offsets[i], VALUE_TAG, values.Get(i, false), VALUE_SIZE);
    return 2 * n;
  });
  // Untimed. With every value back at its plain 100 bytes this digest equals that of W2; a record
  // left grown would add ~i + 200 instead of i + 100.
  recorder.Verify("W4", scan());

  recorder.Measure("W5", n, [&] {
    for (uint64_t i = 0; i < n; ++i) db.EraseRecord(offsets[i]);
    return n;
  });
}

// TPathTree looks these two names up again as strings, so both places have to change together.
TTreeSchema PathSchema() {
  TTreeSchema schema;
  schema.AddHierarchy("paths").AddItemType("file", {"paths"});
  return schema;
}

class TPathTree : public TSchemaTreeDatabase {
 public:
  TPathTree(const std::string& file, unsigned growSize)
      : TSchemaTreeDatabase(TFileName(file.c_str()), "bench", OPEN_WRITE, growSize, PathSchema()) {}
  short GetHierarchy() const { return GetSchema().GetType("paths"); }
  short GetItemType() const { return GetSchema().GetType("file"); }
};

// Widens byte by byte without decoding, so the input has to be ASCII: a two-byte UTF-8 character
// would become two wide ones.
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

void RunTree(const TRunConfig& config, TRecorder& recorder) {
  const std::vector<TTreeEntry> entries = LoadTree(config.TreeList);
  const uint32_t count = static_cast<uint32_t>(entries.size());
  const std::string file = config.Directory + "/tree.jxdb";
  auto db = std::make_unique<TPathTree>(file, config.GrowSize);
  const short hierarchy = db->GetHierarchy();
  const short itemType = db->GetItemType();
  // The host's strings, made before the clock runs: each entry's name, and the whole path of
  // each folder as FindPath takes it.
  std::vector<TString<wchar_t>> names(count), folderPaths(count);
  for (uint32_t i = 0; i < count; ++i) {
    names[i] = TString<wchar_t>(Widen(entries[i].Name));
    if (entries[i].IsFolder) folderPaths[i] = TString<wchar_t>(Widen(ExpectedPath(entries, i)));
  }
  std::vector<unsigned> handles(count);
  TRecordMaker maker(itemType, ITEM_HEADER_SIZE + TREE_LINK_SIZE, nullptr);

  recorder.Measure("W6build", count, [&] {
    for (uint32_t i = 0; i < count; ++i) {
      const TTreeEntry& e = entries[i];
      const unsigned parent = e.Parent < 0 ? 0 : handles[e.Parent];
      if (e.IsFolder) {
        handles[i] = db->CreatePath(names[i], hierarchy, parent);
      } else {
        maker.Reset(itemType, ITEM_HEADER_SIZE + TREE_LINK_SIZE, nullptr);
        maker.AppendVarString(VAR_TAG_NAME, e.Name.c_str());
        maker.AppendVarStop();
        handles[i] = db->AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
        db->SetParent(handles[i], parent, hierarchy);
      }
    }
    return count;
  });

  // Every path looked up from the root, as a host that knows only the paths does.
  auto lookUp = [&](TPathTree& tree) {
    uint64_t found = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const TTreeEntry& e = entries[i];
      unsigned offset;
      if (e.IsFolder) {
        offset = tree.FindPath(folderPaths[i], hierarchy, 0);
      } else {
        const unsigned folder =
            e.Parent < 0 ? 0 : tree.FindPath(folderPaths[e.Parent], hierarchy, 0);
        offset =
            e.Parent >= 0 && folder == 0 ? 0 : tree.FindItem(names[i].c_str(), folder, hierarchy);
      }
      found += offset == handles[i];
    }
    return found;
  };
  recorder.Measure("W6lookup", count, [&] { return lookUp(*db); });

  recorder.Measure("W6path", count, [&] {
    uint64_t length = 0;
    for (uint32_t i = 0; i < count; ++i)
      length += db->GetPath(handles[i], hierarchy, true).GetLength();
    return length;
  });
  const TPathTree::TNameIndexStats stats = db->GetNameIndexStats();
  std::printf("INDEX W6 %zu %zu %zu\n", stats.Lists, stats.Members, stats.Bytes);

  // A cold start: the file closed (outside the clock), then opened again, which builds the name
  // index, and every path looked up. The file's pages stay in the system's cache.
  db.reset();
  recorder.Measure("W6cold", count, [&] {
    db = std::make_unique<TPathTree>(file, config.GrowSize);
    return lookUp(*db);
  });
}

// W7: the items of one folder, each added after FindItem has found no member of its name.
void RunWide(const TRunConfig& config, TRecorder& recorder, uint32_t size) {
  TPathTree db(config.Directory + "/wide-" + std::to_string(size) + ".jxdb", config.GrowSize);
  const short hierarchy = db.GetHierarchy();
  const short itemType = db.GetItemType();
  const unsigned folder = db.CreateFolder(L"wide", 0, hierarchy);
  std::vector<std::string> names(size);
  std::vector<TString<wchar_t>> wideNames(size);
  for (uint32_t i = 0; i < size; ++i) {
    names[i] = WideName(i);
    wideNames[i] = TString<wchar_t>(Widen(names[i]));
  }
  std::vector<unsigned> handles(size);
  recorder.Measure(WideWorkload("build", size).c_str(), size, [&] {
    for (uint32_t i = 0; i < size; ++i) {
      // This search is part of the timed build, so an item's cost is one failed lookup, one
      // insertion and one link. A hit means that WideName repeated a name, and ends the run.
      if (db.FindItem(wideNames[i].c_str(), folder, hierarchy) != 0) Fail("W7: a name twice");
      TRecordMaker maker(itemType, ITEM_HEADER_SIZE + TREE_LINK_SIZE, nullptr);
      maker.AppendVarString(VAR_TAG_NAME, names[i].c_str());
      maker.AppendVarStop();
      handles[i] = db.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
      // Linking puts the item into the folder, where the searches of later rounds have to take it
      // into account.
      db.SetParent(handles[i], folder, hierarchy);
    }
    return size;
  });
  recorder.Measure(WideWorkload("lookup", size).c_str(), size, [&] {
    uint64_t found = 0;
    for (uint32_t i = 0; i < size; ++i)
      found += db.FindItem(wideNames[i].c_str(), folder, hierarchy) == handles[i];
    return found;
  });
  const TPathTree::TNameIndexStats stats = db.GetNameIndexStats();
  std::printf("INDEX W7-%u %zu %zu %zu\n", size, stats.Lists, stats.Members, stats.Bytes);
}

}  // namespace

// An empty TreeList selects the record workloads; otherwise W6 runs first, then W7 once per size,
// each on a database file of its own. Report sums the whole directory, so the sizes given for W7
// also include what the tree file and earlier wide files occupy there.
void RunJxdb(const TRunConfig& config, TRecorder& recorder) {
  if (config.TreeList.empty())
    RunRecords(config, recorder);
  else {
    RunTree(config, recorder);
    for (uint32_t size : WIDE_SIZES) RunWide(config, recorder, size);
  }
}

}  // namespace jxdb::bench
