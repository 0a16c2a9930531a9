// The Python module jxdb: FolderTree over the ready-made tree (TFolderTree) and Store, read-only
// access to the records of any database file. Errors of the library arrive as jxdb.Error, with
// the message id in its message_id attribute.
//
// Paths and names are str (encoded as UTF-8) or bytes; names come back as str, with bytes that
// are no UTF-8 kept as surrogate escapes. Values come back as bytes copies: a view into the map
// would not outlive the next write.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jxdb/database/Database.h"
#include "jxdb/treedatabase/FolderTree.h"

namespace py = pybind11;

namespace jxdb {
namespace {

py::str DecodeName(const std::string& name) {
  PyObject* text =
      PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::bytes Bytes(std::string_view data) { return py::bytes(data.data(), data.size()); }

const char* KindName(TFolderTree::ENodeKind kind) {
  switch (kind) {
    case TFolderTree::NODE_FOLDER:
      return "folder";
    case TFolderTree::NODE_ITEM:
      return "item";
    default:
      return "none";
  }
}

// An entry as Python sees it: a small object with the fields of TFolderTree::TEntry.
struct TPyEntry {
  py::str Name;
  py::str Path;
  std::string Kind;
  unsigned Offset;
  int Depth;
};

TPyEntry MakeEntry(const TFolderTree::TEntry& entry) {
  return {DecodeName(entry.Name), DecodeName(entry.Path), KindName(entry.Node.Kind),
          entry.Node.Offset, entry.Depth};
}

// The folder tree as Python holds it: closed by close(), by the with block or when collected.
class TPyFolderTree {
 public:
  TPyFolderTree(const std::string& path, bool writable, const std::string& name, unsigned growStep,
                bool journaled)
      : m_Tree(std::make_unique<TFolderTree>(
            TFileName(path.c_str()), name.c_str(),
            writable ? (journaled ? OPEN_WRITE | OPEN_JOURNALED : OPEN_WRITE) : 0, growStep)) {}

  TFolderTree& Tree() {
    if (!m_Tree) throw py::value_error("the folder tree is closed");
    return *m_Tree;
  }
  // Journaled, the close commits first, so that a commit that fails raises here (the tree then
  // stays open: roll back or try again) instead of being lost in the destructor.
  void Close() {
    if (m_Tree && m_Tree->IsJournaled()) m_Tree->Flush();
    m_Tree.reset();
  }
  // The end of a with-block that raised: a journaled tree drops what the block changed.
  void Abandon() {
    if (m_Tree && m_Tree->IsJournaled()) m_Tree->Rollback();
    m_Tree.reset();
  }
  bool IsOpen() const { return m_Tree != nullptr; }

 private:
  std::unique_ptr<TFolderTree> m_Tree;
};

class TPyStore {
 public:
  TPyStore(const std::string& path, std::optional<std::string> name);

  // Const: the store is read only through the library's read-only calls.
  const TDatabase& Store() const {
    if (!m_Store) throw py::value_error("the store is closed");
    return *m_Store;
  }
  void Close() { m_Store.reset(); }

  // A registered type by index or name.
  short Type(const py::object& type) {
    const TDatabase& store = Store();
    if (py::isinstance<py::int_>(type)) {
      const int index = type.cast<int>();
      if (index < 0 || index > 32767) throw py::value_error("no type " + std::to_string(index));
      const short number = static_cast<short>(index);
      // An index past the table is refused as the store refuses it; a free entry as no type.
      if (index >= store.GetHeaderCopy().NumTypeSlots)
        ThrowMessage(MSG_BAD_ARGUMENT, "type " + std::to_string(index) + " is not registered");
      TDatabase::TTypeInfo info;
      if (!store.GetTypeInfo(number, info))
        throw py::value_error("type " + std::to_string(index) + " is not registered");
      return number;
    }
    const std::string name = type.cast<std::string>();
    const short found = store.FindType(name);
    if (found < 0) throw py::key_error("no type named '" + name + "'");
    return found;
  }
  // A record of a registered type at offset; raises otherwise.
  unsigned Record(unsigned offset) {
    const TDatabase& store = Store();
    if (!store.IsItem(offset))
      ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(offset) + " names no item");
    if (store.GetType(offset) < 0)
      throw py::value_error("offset " + std::to_string(offset) + " holds no record");
    return offset;
  }

 private:
  std::unique_ptr<TDatabase> m_Store;
};

// Read-only; without a name, under whatever name the file's header holds.
TPyStore::TPyStore(const std::string& path, std::optional<std::string> name)
    : m_Store(std::make_unique<TDatabase>(TFileName(path.c_str()), name ? name->c_str() : nullptr,
                                          name ? 0 : OPEN_ANY_NAME, 0)) {}

py::dict StoreInfo(TPyStore& self) {
  const TDatabase& store = self.Store();
  const TDatabaseHeader header = store.GetHeaderCopy();
  const TDatabase::TFreeSpace space = store.CountFreeSpace();
  py::dict info;
  info["name"] = DecodeName(store.GetDatabaseName());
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
    type["name"] = DecodeName(entry.Name);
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

}  // namespace
}  // namespace jxdb

PYBIND11_MODULE(jxdb, m) {
  using namespace jxdb;
  m.doc() = "jxdb: a folder tree of named values in one mapped file, and read-only store access";

  static py::exception<TException> error(m, "Error");
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const TException& e) {
      py::object instance = static_cast<py::object&>(error)(e.what());
      instance.attr("message_id") = e.GetMessageId();
      instance.attr("detail") = e.GetDetail();
      PyErr_SetObject(error.ptr(), instance.ptr());
    }
  });

  py::class_<TPyEntry>(m, "Entry", "A member of a folder: name, path, kind, offset, depth.")
      .def_readonly("name", &TPyEntry::Name)
      .def_readonly("path", &TPyEntry::Path)
      .def_readonly("kind", &TPyEntry::Kind)
      .def_readonly("offset", &TPyEntry::Offset)
      .def_readonly("depth", &TPyEntry::Depth)
      .def_property_readonly("is_folder", [](const TPyEntry& e) { return e.Kind == "folder"; })
      .def("__repr__", [](const TPyEntry& e) {
        return "<jxdb.Entry " + e.Kind + " " + py::cast<std::string>(py::repr(e.Path)) + ">";
      });

  py::class_<TPyFolderTree>(m, "FolderTree",
                            "The ready-made tree: folders and items with a value, by path.")
      .def(py::init<const std::string&, bool, const std::string&, unsigned, bool>(),
           py::arg("path"), py::arg("writable") = true,
           py::arg("name") = TFolderTree::DEFAULT_DATABASE_NAME,
           py::arg("grow_step") = TFolderTree::DEFAULT_GROW_STEP, py::arg("journaled") = false,
           "Opens the file, creating it when missing and writable. journaled: nothing reaches "
           "the file before commit() (or close, or the end of a with-block that did not raise; "
           "one that raised rolls back), and every commit is atomic and durable.")
      .def("close", &TPyFolderTree::Close)
      .def_property_readonly("closed", [](const TPyFolderTree& t) { return !t.IsOpen(); })
      .def(
          "__enter__", [](TPyFolderTree& t) -> TPyFolderTree& { return t; },
          py::return_value_policy::reference)
      .def("__exit__",
           [](TPyFolderTree& t, py::object type, py::object, py::object) {
             if (type.is_none())
               t.Close();
             else
               t.Abandon();
           })
      .def(
          "mkdir",
          [](TPyFolderTree& t, std::string_view path) { return t.Tree().MakeFolders(path).Offset; },
          py::arg("path"), "Makes the folder and those on the way; returns its offset.")
      .def(
          "put",
          [](TPyFolderTree& t, std::string_view path, std::string_view value) {
            return t.Tree().Put(path, value).Offset;
          },
          py::arg("path"), py::arg("value"),
          "Stores the value (bytes or str) as the item's; returns the item's offset.")
      .def(
          "get",
          [](TPyFolderTree& t, std::string_view path) -> py::object {
            std::optional<std::string_view> value = t.Tree().Get(path);
            if (!value) return py::none();
            return Bytes(*value);
          },
          py::arg("path"), "The item's value as bytes, None when the path names no item.")
      .def(
          "erase",
          [](TPyFolderTree& t, std::string_view path, bool recursive) {
            return t.Tree().Remove(path, recursive);
          },
          py::arg("path"), py::arg("recursive") = false,
          "Removes the item or folder (with recursive, with all it holds); False when missing.")
      .def(
          "find",
          [](TPyFolderTree& t, std::string_view path) -> py::object {
            const TFolderTree::TNode node = t.Tree().Find(path);
            if (!node) return py::none();
            return py::str(KindName(node.Kind));
          },
          py::arg("path"), "'folder', 'item', or None when the path names nothing.")
      .def(
          "list",
          [](TPyFolderTree& t, std::string_view path) {
            std::vector<TPyEntry> entries;
            for (const TFolderTree::TEntry& entry : t.Tree().List(path))
              entries.push_back(MakeEntry(entry));
            return entries;
          },
          py::arg("path") = "", "The members of the folder: its folders, then its items.")
      .def(
          "walk",
          [](TPyFolderTree& t, std::string_view path, bool recursive) {
            std::vector<TPyEntry> entries;
            t.Tree().Walk(
                path,
                [&entries](const TFolderTree::TEntry& entry) {
                  entries.push_back(MakeEntry(entry));
                },
                recursive);
            return entries;
          },
          py::arg("path") = "", py::arg("recursive") = true,
          "Every member below the folder, a folder before its members.")
      .def(
          "move",
          [](TPyFolderTree& t, std::string_view source, std::string_view destination,
             bool replace) { return t.Tree().Move(source, destination, replace).Offset; },
          py::arg("source"), py::arg("destination"), py::arg("replace") = false,
          "Moves the item or folder into the destination folder; a folder merges into its "
          "namesake there.")
      .def(
          "rename",
          [](TPyFolderTree& t, std::string_view path, std::string_view name) {
            return t.Tree().Rename(path, name);
          },
          py::arg("path"), py::arg("name"),
          "Renames the item or folder; False when its folder holds another of that name.")
      .def("flush", [](TPyFolderTree& t) { t.Tree().Flush(); })
      .def(
          "commit", [](TPyFolderTree& t) { t.Tree().Flush(); },
          "Journaled: makes every change since the last commit lasting, at once.")
      .def(
          "rollback", [](TPyFolderTree& t) { t.Tree().Rollback(); },
          "Journaled: drops every change since the last commit.")
      .def_property_readonly("journaled", [](TPyFolderTree& t) { return t.Tree().IsJournaled(); });

  py::class_<TPyStore>(m, "Store", "Read-only access to the records of any database file.")
      .def(py::init<const std::string&, std::optional<std::string>>(), py::arg("path"),
           py::arg("name") = py::none(),
           "Opens the file read-only; the database name is read from the file unless given.")
      .def("close", &TPyStore::Close)
      .def(
          "__enter__", [](TPyStore& s) -> TPyStore& { return s; },
          py::return_value_policy::reference)
      .def("__exit__", [](TPyStore& s, py::args) { s.Close(); })
      .def("info", &StoreInfo,
           "The header's fields, the free space (free_bytes in holes) and the registered "
           "types: index, name, flags, count, first, root_first, root_last.")
      .def(
          "records",
          [](TPyStore& s, const py::object& type) {
            TDatabase::TFinder finder(s.Store(), s.Type(type));
            std::vector<unsigned> offsets;
            for (unsigned o = finder.GetFirst(); o != 0; o = finder.GetNext()) offsets.push_back(o);
            return offsets;
          },
          py::arg("type"), "The offsets of the type's records (index or name), in list order.")
      .def(
          "type_of",
          [](TPyStore& s, unsigned offset) { return s.Store().GetType(s.Record(offset)); },
          py::arg("offset"))
      .def(
          "var_data",
          [](TPyStore& s, unsigned offset, short tag) -> py::object {
            unsigned length = 0;
            const void* data = s.Store().GetVarData(s.Record(offset), tag, &length);
            if (data == nullptr) return py::none();
            return Bytes(std::string_view(static_cast<const char*>(data), length));
          },
          py::arg("offset"), py::arg("tag"),
          "The record's first entry with the tag as bytes, None when it has none.")
      .def(
          "record_bytes",
          [](TPyStore& s, unsigned offset) {
            const THeapPtr<TBaseRecord> copy = s.Store().CopyRecord(s.Record(offset));
            return Bytes(
                std::string_view(reinterpret_cast<const char*>(copy.get()), copy->GetRealSize()));
          },
          py::arg("offset"), "The whole record, header included, as bytes.");
}
