// jxdb._jxdb: the native core of the Python package jxdb (python/jxdb/). The package's classes
// are written in Python over the two classes here, which take and give bytes only: paths, names
// and values arrive as bytes (or any contiguous buffer, for values), already checked for NULs
// and encoded by the package; names come back as bytes. Errors of the library arrive as the
// classes of jxdb._errors, which the translator below asks for the exception of a message id.
//
// Both classes keep a generation count that every change raises and closing raises too, so
// that the package's lazy iterators, which hold offsets, can tell when their offsets may no
// longer name what they did.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "jxdb/database/Database.h"
#include "jxdb/database/RecordMaker.h"
#include "jxdb/treedatabase/FolderTree.h"

namespace py = pybind11;

namespace jxdb {
namespace {

// A read-only view of a contiguous buffer (bytes, bytearray, memoryview, ...), released at the
// end of the call that took it.
class TBufferView {
 public:
  explicit TBufferView(const py::object& object) {
    if (PyObject_GetBuffer(object.ptr(), &m_View, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~TBufferView() { PyBuffer_Release(&m_View); }
  TBufferView(const TBufferView&) = delete;
  TBufferView& operator=(const TBufferView&) = delete;
  std::string_view View() const {
    return std::string_view(static_cast<const char*>(m_View.buf), static_cast<size_t>(m_View.len));
  }
  unsigned Length() const {
    if (m_View.len > 0xFFFFFFFFLL) ThrowMessage(MSG_BAD_ARGUMENT, "a value of 4 GiB or more");
    return static_cast<unsigned>(m_View.len);
  }

 private:
  Py_buffer m_View{};
};

// Copies the bytes into an object owned by Python. The data may hold zeros, hence the explicit
// length.
py::bytes Bytes(std::string_view data) { return py::bytes(data.data(), data.size()); }

// Text of the library (a message may quote a file name or a tree path in any bytes) as str,
// with bytes that are no UTF-8 kept as surrogate escapes.
py::str Text(std::string_view text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The folder tree, closed by close() or abandon() or when collected.
class TCoreTree {
 public:
  TCoreTree(const std::string& path, bool writable, const std::string& name, unsigned growStep,
            bool journaled)
      : m_Tree(std::make_unique<TFolderTree>(
            TFileName(path.c_str()), name.c_str(),
            writable ? (journaled ? OPEN_WRITE | OPEN_JOURNALED : OPEN_WRITE) : 0, growStep)) {}

  TFolderTree& Tree() {
    if (!m_Tree) ThrowMessage(MSG_NOT_OPEN, "the folder tree is closed");
    return *m_Tree;
  }
  // For a call that may change the tree: the lazy iterators' offsets are stale after it.
  TFolderTree& Writing() {
    TFolderTree& tree = Tree();
    ++m_Generation;
    return tree;
  }
  // Journaled, the close commits first, so that a commit that fails raises here (the tree then
  // stays open: roll back or try again) instead of being lost in the destructor.
  void Close() {
    if (m_Tree && m_Tree->IsJournaled()) m_Tree->Flush();
    m_Tree.reset();
    ++m_Generation;
  }
  // The end of a with-block that raised: a journaled tree drops what the block changed.
  void Abandon() {
    if (m_Tree && m_Tree->IsJournaled()) m_Tree->Rollback();
    m_Tree.reset();
    ++m_Generation;
  }
  bool IsOpen() const { return m_Tree != nullptr; }
  unsigned long long Generation() const { return m_Generation; }

  // (kind, offset, name, size, mtime_ns, mode) of a record of the tree; kind 1 folder, 2 item.
  py::tuple Node(unsigned offset) {
    TFolderTree& tree = Tree();
    const std::string name = tree.GetName(offset);
    if (tree.GetType(offset) == tree.GetHierarchy())
      return py::make_tuple(1, offset, Bytes(name), 0, 0, 0);
    const TFolderItemFields fields = tree.GetItemFields(offset);
    return py::make_tuple(2, offset, Bytes(name), fields.Size, fields.MTime, fields.Mode);
  }
  // The stored path of a folder (0: the root level, an empty path), names joined by '/'.
  py::bytes StoredPath(unsigned folder) {
    TFolderTree& tree = Tree();
    std::vector<std::string> names;
    for (unsigned at = folder; at != 0; at = tree.GetItemParent(at, tree.GetHierarchy(), 0))
      names.push_back(tree.GetName(at));
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name)
      path += (path.empty() ? "" : "/") + *name;
    return Bytes(path);
  }
  // Records in the tree: folders and items, from the type table's counts.
  int Count(bool folders) {
    TFolderTree& tree = Tree();
    TDatabase::TTypeInfo info;
    return tree.GetTypeInfo(folders ? tree.GetHierarchy() : tree.GetItemType(), info) ? info.Count
                                                                                      : 0;
  }

 private:
  std::unique_ptr<TFolderTree> m_Tree;
  unsigned long long m_Generation = 0;
};

// Any database file, read-only or writable.
class TCoreStore {
 public:
  TCoreStore(const std::string& path, std::optional<std::string> name, bool writable,
             bool journaled, unsigned growStep)
      : m_Store(std::make_unique<TDatabase>(
            TFileName(path.c_str()), name ? name->c_str() : nullptr,
            (name ? 0 : OPEN_ANY_NAME) |
                (writable ? (journaled ? OPEN_WRITE | OPEN_JOURNALED : OPEN_WRITE) : 0),
            growStep)) {}

  TDatabase& Store() {
    if (!m_Store) ThrowMessage(MSG_NOT_OPEN, "the store is closed");
    return *m_Store;
  }
  TDatabase& Writing() {
    TDatabase& store = Store();
    ++m_Generation;
    return store;
  }
  void Close() {
    if (m_Store && m_Store->IsJournaled()) m_Store->Flush();
    m_Store.reset();
    ++m_Generation;
  }
  void Abandon() {
    if (m_Store && m_Store->IsJournaled()) m_Store->Rollback();
    m_Store.reset();
    ++m_Generation;
  }
  bool IsOpen() const { return m_Store != nullptr; }
  unsigned long long Generation() const { return m_Generation; }

  // A registered type's index; raises for an index outside the table or a free entry.
  short Type(int index) {
    TDatabase& store = Store();
    TDatabase::TTypeInfo info;
    if (index < 0 || index > 32767 || !store.GetTypeInfo(static_cast<short>(index), info))
      ThrowMessage(MSG_BAD_ARGUMENT, "type " + std::to_string(index) + " is not registered");
    return static_cast<short>(index);
  }
  // A record of a registered type at offset; raises otherwise.
  unsigned Record(unsigned offset) {
    TDatabase& store = Store();
    TDatabase::TTypeInfo info;
    if (!store.IsItem(offset) || !store.GetTypeInfo(store.GetType(offset), info))
      ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(offset) + " holds no record");
    return offset;
  }

  // A new record: the fixed part after the header, then the variable-data entries in order.
  unsigned Add(int type, const py::object& fixed, const std::vector<py::tuple>& entries) {
    const short number = Type(type);
    TRecordMaker maker = Maker(number, fixed, nullptr);
    AppendEntries(maker, entries);
    return Writing().AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
  }
  // The record with a new fixed part, its variable data kept; returns its offset, which may
  // have changed.
  unsigned Update(unsigned offset, const py::object& fixed) {
    TDatabase& store = Store();
    const THeapPtr<TBaseRecord> copy = store.CopyRecord(Record(offset));
    TRecordMaker maker = Maker(copy->GetType(), fixed, copy.get());
    const char* raw = reinterpret_cast<const char*>(copy.get());
    if (copy->GetRealSize() > copy->BaseSize)
      maker.AppendData(raw + copy->BaseSize, copy->GetRealSize() - copy->BaseSize);
    else
      maker.AppendVarStop();
    unsigned at = offset;
    Writing().UpdateRecord(&at, static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
    return at;
  }
  unsigned SetVarData(unsigned offset, short tag, const py::object& data) {
    if (tag == 0) ThrowMessage(MSG_BAD_ARGUMENT, "tag 0 marks the end of the variable data");
    unsigned at = Record(offset);
    if (data.is_none()) {
      Writing().UpdateVarData(&at, tag, nullptr, 0);
    } else {
      const TBufferView view(data);
      Writing().UpdateVarData(&at, tag, view.View().data(), view.Length());
    }
    return at;
  }
  // The fixed part after the 28-byte header.
  py::bytes Fixed(unsigned offset) {
    TDatabase& store = Store();
    const TBaseRecord* record = store.GetRecordPtr(Record(offset));
    const unsigned base = std::min<unsigned>(record->BaseSize, record->GetRealSize());
    if (base <= ITEM_HEADER_SIZE) return Bytes({});
    return Bytes(std::string_view(reinterpret_cast<const char*>(record) + ITEM_HEADER_SIZE,
                                  base - ITEM_HEADER_SIZE));
  }
  // Every variable-data entry of the record as (tag, data), in chain order.
  std::vector<std::pair<short, py::bytes>> Entries(unsigned offset) {
    TDatabase& store = Store();
    const THeapPtr<TBaseRecord> copy = store.CopyRecord(Record(offset));
    std::vector<std::pair<short, py::bytes>> entries;
    const char* raw = reinterpret_cast<const char*>(copy.get());
    const unsigned end = copy->GetRealSize();
    // The walk stops where an entry's head or data would pass RealSize, as the store's reads do.
    for (unsigned at = copy->BaseSize; at + VAR_ENTRY_HEADER_SIZE <= end;) {
      TVariableData head;
      std::memcpy(&head, raw + at, VAR_ENTRY_HEADER_SIZE);
      if (head.Tag == 0 || head.Length > end - at - VAR_ENTRY_HEADER_SIZE) break;
      entries.emplace_back(head.Tag,
                           Bytes(std::string_view(raw + at + VAR_ENTRY_HEADER_SIZE, head.Length)));
      at += VAR_ENTRY_HEADER_SIZE + head.Length;
    }
    return entries;
  }

 private:
  TRecordMaker Maker(short type, const py::object& fixed, const TBaseRecord* source) {
    const TBufferView view(fixed);
    if (view.Length() > 0xFFFF - ITEM_HEADER_SIZE)
      ThrowMessage(MSG_BAD_ARGUMENT, "a fixed part of more than 65507 bytes");
    const unsigned short base = static_cast<unsigned short>(ITEM_HEADER_SIZE + view.Length());
    std::string image(base, '\0');
    if (source != nullptr) std::memcpy(image.data(), source, ITEM_HEADER_SIZE);
    std::memcpy(image.data() + ITEM_HEADER_SIZE, view.View().data(), view.Length());
    return TRecordMaker(type, base, image.data());
  }
  static void AppendEntries(TRecordMaker& maker, const std::vector<py::tuple>& entries) {
    for (const py::tuple& entry : entries) {
      const short tag = entry[0].cast<short>();
      if (tag == 0) ThrowMessage(MSG_BAD_ARGUMENT, "tag 0 marks the end of the variable data");
      const TBufferView view(entry[1]);
      maker.AppendVarData(tag, view.View().data(), view.Length());
    }
    maker.AppendVarStop();
  }

  std::unique_ptr<TDatabase> m_Store;
  unsigned long long m_Generation = 0;
};

py::dict StoreInfo(TCoreStore& self) {
  TDatabase& store = self.Store();
  const TDatabaseHeader header = store.GetHeaderCopy();
  const TDatabase::TFreeSpace space = store.CountFreeSpace();
  py::dict info;
  info["name"] = Bytes(store.GetDatabaseName());
  info["file_size"] = store.GetFileSize();
  info["header_size"] = store.GetHeaderSize();
  info["closed_mark"] = +header.ClosedMark;
  info["closed_cleanly"] = store.WasClosedCleanly();
  info["last_item"] = +header.LastItem;
  info["type_table"] = +header.TypeTable;
  info["free_bytes"] = space.Bytes;
  info["holes"] = space.Holes;
  py::list types;
  for (const TDatabase::TTypeInfo& entry : store.GetTypes()) {
    py::dict type;
    type["index"] = entry.Type;
    type["name"] = Bytes(entry.Name);
    type["flags"] = entry.Flags;
    type["count"] = entry.Count;
    type["first"] = entry.First;
    type["root_first"] = entry.RootFirst;
    type["root_last"] = entry.RootLast;
    types.append(type);
  }
  info["types"] = types;
  return info;
}

// The records of one type, lazily: a finder keeps only offsets, so it survives growth, and the
// record just given may be erased or moved. Stops with the store's close.
class TCoreRecords {
 public:
  TCoreRecords(TCoreStore& store, int type)
      : m_Store(store), m_Finder(store.Store(), store.Type(type)), m_Next(m_Finder.GetFirst()) {}
  unsigned Next() {
    if (!m_Store.IsOpen()) ThrowMessage(MSG_NOT_OPEN, "the store was closed during the walk");
    if (m_Next == 0) throw py::stop_iteration();
    const unsigned taken = m_Next;
    m_Next = m_Finder.GetNext();
    return taken;
  }

 private:
  TCoreStore& m_Store;
  TDatabase::TFinder m_Finder;
  unsigned m_Next;
};

// The exception of a library error, made by jxdb._errors so that every message id has one class.
void TranslateLibraryError(const TException& error) {
  py::object make = py::module_::import("jxdb._errors").attr("_from_library");
  py::object instance = make(error.GetMessageId(), Text(error.GetDetail()), Text(error.what()));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
}

}  // namespace
}  // namespace jxdb

PYBIND11_MODULE(_jxdb, m) {
  using namespace jxdb;
  m.doc() = "The native core of jxdb: bytes in, bytes out. Use the package jxdb, not this.";
  m.attr("__version__") = JXDB_VERSION;

  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const TException& e) {
      TranslateLibraryError(e);
    }
  });

  py::class_<TCoreTree>(m, "Tree", "The folder tree (TFolderTree), by bytes paths.")
      .def(py::init<const std::string&, bool, const std::string&, unsigned, bool>(),
           py::arg("path"), py::arg("writable"), py::arg("name"), py::arg("grow_step"),
           py::arg("journaled"))
      .def("close", &TCoreTree::Close)
      .def("abandon", &TCoreTree::Abandon)
      .def_property_readonly("closed", [](const TCoreTree& t) { return !t.IsOpen(); })
      .def_property_readonly("generation", &TCoreTree::Generation)
      .def_property_readonly("journaled", [](TCoreTree& t) { return t.Tree().IsJournaled(); })
      .def_property_readonly("writable", [](TCoreTree& t) { return !t.Tree().ReadOnly(); })
      .def(
          "find",
          [](TCoreTree& t, std::string_view path) {
            const TFolderTree::TNode node = t.Tree().Find(path);
            return std::make_pair(static_cast<int>(node.Kind), node.Offset);
          },
          py::arg("path"))
      .def(
          "get",
          [](TCoreTree& t, std::string_view path) -> py::object {
            std::optional<std::string_view> value = t.Tree().Get(path);
            if (!value) return py::none();
            return Bytes(*value);
          },
          py::arg("path"))
      .def(
          "put",
          [](TCoreTree& t, std::string_view path, const py::object& value,
             std::optional<int64_t> size, std::optional<int64_t> mtimeNs, uint32_t mode) {
            const TBufferView view(value);
            if (!size && !mtimeNs && mode == 0) return t.Writing().Put(path, view.View()).Offset;
            TFolderItemFields fields{};
            fields.Size = size ? *size : static_cast<int64_t>(view.View().size());
            fields.MTime = mtimeNs ? *mtimeNs : NowNs();
            fields.Mode = mode;
            fields.Kind = TFolderTree::ITEM_KIND_VALUE;
            return t.Writing().Put(path, view.View(), fields).Offset;
          },
          py::arg("path"), py::arg("value"), py::arg("size"), py::arg("mtime_ns"), py::arg("mode"))
      .def(
          "mkdir",
          [](TCoreTree& t, std::string_view path) { return t.Writing().MakeFolders(path).Offset; },
          py::arg("path"))
      .def(
          "remove",
          [](TCoreTree& t, std::string_view path, bool recursive) {
            return t.Writing().Remove(path, recursive);
          },
          py::arg("path"), py::arg("recursive"))
      .def(
          "move",
          [](TCoreTree& t, std::string_view source, std::string_view destination, bool replace) {
            return t.Writing().Move(source, destination, replace).Offset;
          },
          py::arg("source"), py::arg("destination"), py::arg("replace"))
      .def(
          "rename",
          [](TCoreTree& t, std::string_view path, std::string_view name) {
            return t.Writing().Rename(path, name);
          },
          py::arg("path"), py::arg("name"))
      .def("commit", [](TCoreTree& t) { t.Writing().Flush(); })
      .def("rollback", [](TCoreTree& t) { t.Writing().Rollback(); })
      .def("refresh", [](TCoreTree& t) { return t.Writing().Refresh(); })
      .def("count", &TCoreTree::Count, py::arg("folders"))
      .def("node", &TCoreTree::Node, py::arg("offset"))
      .def("stored_path", &TCoreTree::StoredPath, py::arg("folder"))
      .def(
          "children", [](TCoreTree& t, unsigned folder) { return t.Tree().GetChildren(folder); },
          py::arg("folder"));

  py::class_<TCoreStore>(m, "Store", "Any database file (TDatabase), by bytes names.")
      .def(py::init<const std::string&, std::optional<std::string>, bool, bool, unsigned>(),
           py::arg("path"), py::arg("name"), py::arg("writable"), py::arg("journaled"),
           py::arg("grow_step"))
      .def("close", &TCoreStore::Close)
      .def("abandon", &TCoreStore::Abandon)
      .def_property_readonly("closed", [](const TCoreStore& s) { return !s.IsOpen(); })
      .def_property_readonly("generation", &TCoreStore::Generation)
      .def_property_readonly("journaled", [](TCoreStore& s) { return s.Store().IsJournaled(); })
      .def_property_readonly("writable", [](TCoreStore& s) { return !s.Store().ReadOnly(); })
      .def("info", &StoreInfo)
      .def(
          "find_type",
          [](TCoreStore& s, std::string_view name) { return s.Store().FindType(name); },
          py::arg("name"))
      .def("check_type", &TCoreStore::Type, py::arg("index"))
      .def(
          "register_type",
          [](TCoreStore& s, std::string_view name, unsigned short flags) {
            const short type = s.Writing().RegisterType(name, flags);
            if (type < 0)
              ThrowMessage(MSG_BAD_ARGUMENT,
                           "a type name of more than 21 bytes: '" + std::string(name) + "'");
            return type;
          },
          py::arg("name"), py::arg("flags"))
      .def(
          "records",
          [](TCoreStore& s, int type) { return std::make_unique<TCoreRecords>(s, type); },
          py::arg("type"), py::keep_alive<0, 1>())
      .def(
          "type_of",
          [](TCoreStore& s, unsigned offset) { return s.Store().GetType(s.Record(offset)); },
          py::arg("offset"))
      .def("data", &TCoreStore::Fixed, py::arg("offset"))
      .def(
          "var_data",
          [](TCoreStore& s, unsigned offset, short tag) -> py::object {
            unsigned length = 0;
            const void* data = s.Store().GetVarData(s.Record(offset), tag, &length);
            if (data == nullptr) return py::none();
            return Bytes(std::string_view(static_cast<const char*>(data), length));
          },
          py::arg("offset"), py::arg("tag"))
      .def("var_entries", &TCoreStore::Entries, py::arg("offset"))
      .def(
          "record_bytes",
          [](TCoreStore& s, unsigned offset) {
            const THeapPtr<TBaseRecord> copy = s.Store().CopyRecord(s.Record(offset));
            return Bytes(
                std::string_view(reinterpret_cast<const char*>(copy.get()), copy->GetRealSize()));
          },
          py::arg("offset"))
      .def("add", &TCoreStore::Add, py::arg("type"), py::arg("data"), py::arg("entries"))
      .def("update", &TCoreStore::Update, py::arg("offset"), py::arg("data"))
      .def("set_var_data", &TCoreStore::SetVarData, py::arg("offset"), py::arg("tag"),
           py::arg("data"))
      .def(
          "erase",
          [](TCoreStore& s, unsigned offset) { s.Writing().EraseRecord(s.Record(offset)); },
          py::arg("offset"))
      .def("commit", [](TCoreStore& s) { s.Writing().Flush(); })
      .def("rollback", [](TCoreStore& s) { s.Writing().Rollback(); })
      .def("refresh", [](TCoreStore& s) { return s.Writing().Refresh(); });

  py::class_<TCoreRecords>(m, "Records", "The offsets of one type's records, lazily.")
      .def(
          "__iter__", [](TCoreRecords& r) -> TCoreRecords& { return r; },
          py::return_value_policy::reference_internal)
      .def("__next__", &TCoreRecords::Next);
}
