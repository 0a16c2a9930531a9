"""jxdb: an embedded record store in one memory-mapped file, with a ready-made folder tree.

FolderTree is a mutable mapping of item paths to values, with folders, lazy walks and the
tree's own calls beside it; Store reads and writes the records of any database file.

Bytes and str, once for every call:
  - File paths are str, bytes or os.PathLike, encoded as os.fsencode encodes them.
  - Tree paths and names (and database and type names) are str, encoded as UTF-8 with
    surrogate escapes, or bytes, taken as they are; tree paths may also be os.PathLike (such as
    pathlib.PurePosixPath). Components are separated by "/" or "\\" and compare ignoring letter
    case. Names come back as str: bytes that are no UTF-8 come back as surrogate escapes
    ("\\udcff" for b"\\xff"), so a name read back opens the same record.
  - A NUL in any path or name raises ValueError.
  - Values are any bytes-like object (bytes, bytearray, memoryview) or str, stored as UTF-8,
    and always come back as bytes copies.
  - Numbers (offsets, tags, flags, modes, sizes, times, grow steps) are ints; one that its
    field in the file cannot hold raises BadArgument.

Errors are the classes under Error (see jxdb._errors): each message id of the library maps to
one of them, and each keeps the id in message_id.
"""
from __future__ import annotations

import operator
import os
from collections.abc import MutableMapping
from dataclasses import dataclass
from types import TracebackType
from typing import (Any, Callable, Generic, Iterable, Iterator, List, Mapping, Optional, Tuple,
                    Type, TypedDict, TypeVar, Union, cast)

from . import _jxdb
from ._errors import (BadArgument, Busy, Closed, Damaged, Error, FileError, FileMissing, NoRoom,
                      NotFound, OutOfMemory, ReadOnly)

__all__ = [
    "__version__", "FolderTree", "Entry", "Store", "StoreInfo", "TypeInfo", "FilePath",
    "TreePath", "Name", "Value", "Error", "NotFound", "FileMissing", "Damaged", "Busy",
    "BadArgument", "NoRoom", "ReadOnly", "Closed", "FileError", "OutOfMemory",
    "DEFAULT_GROW_STEP",
]

__version__: str = _jxdb.__version__

FilePath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
TreePath = Union[str, bytes, "os.PathLike[str]"]
Name = Union[str, bytes]
Value = Union[bytes, bytearray, memoryview, str]

DEFAULT_GROW_STEP = 64 * 1024
_BAD_ARGUMENT = 18031
_FOLDER, _ITEM = 1, 2


def _file(path: FilePath) -> bytes:
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("embedded null byte in the file path")
    return raw


def _name(name: Name, what: str = "name") -> bytes:
    if isinstance(name, str):
        raw = name.encode("utf-8", "surrogateescape")
    elif isinstance(name, bytes):
        raw = name
    else:
        raise TypeError(f"a {what} is str or bytes, not {type(name).__name__}")
    if b"\0" in raw:
        raise ValueError(f"embedded null character in the {what}")
    return raw


def _tree_path(path: TreePath) -> bytes:
    if isinstance(path, os.PathLike):
        path = os.fspath(path)
    if not isinstance(path, (str, bytes)):
        raise TypeError(f"a tree path is str, bytes or os.PathLike, not {type(path).__name__}")
    return _name(path, "path")


def _value(value: Value) -> Union[bytes, bytearray, memoryview]:
    if isinstance(value, str):
        return value.encode("utf-8")
    return value


def _int(value: int, bits: int, what: str, signed: bool = False) -> int:
    """The int the file's field of that width holds; BadArgument outside its range."""
    number = operator.index(value)  # TypeError for what is no int, as Python's own calls raise
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    if not low <= number <= high:
        raise _bad_argument(f"{what} {number} lies outside {low} to {high}")
    return number


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def _bad_argument(detail: str) -> BadArgument:
    return BadArgument(
        "An argument lies outside the database file or its type table: " + detail,
        _BAD_ARGUMENT, detail)


_Core = TypeVar("_Core", _jxdb.Tree, _jxdb.Store)


def _opened(open_core: Callable[[], _Core], path: FilePath) -> _Core:
    try:
        return open_core()
    except OSError as error:  # FileMissing, FileError: name the file as Python's own calls do
        error.filename = path
        raise


_Self = TypeVar("_Self", bound="_Handle[Any]")


class _Handle(Generic[_Core]):
    """What a FolderTree and a Store share: their life, and the commit of a journaled one."""

    _core: _Core

    def close(self) -> None:
        """Closes it; journaled, commits first (a failed commit raises, and it stays open).
        Closing again does nothing."""
        self._core.close()

    @property
    def closed(self) -> bool:
        """Whether it is closed."""
        return self._core.closed

    @property
    def journaled(self) -> bool:
        """Whether changes reach the file only at commit()."""
        return self._core.journaled

    @property
    def writable(self) -> bool:
        """Whether it was opened for writing."""
        return self._core.writable

    def __enter__(self: _Self) -> _Self:
        """Itself: the with-block works on it."""
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        """Closes it; a block that raised rolls a journaled one back first."""
        if kind is None:
            self._core.close()
        else:
            self._core.abandon()

    def commit(self) -> None:
        """Journaled: makes every change since the last commit lasting, at once. Otherwise
        writes the changes back to the file."""
        self._core.commit()

    def rollback(self) -> None:
        """Journaled: drops every change since the last commit."""
        self._core.rollback()

    def refresh(self) -> bool:
        """Read-only: moves to the newest commit of the file's journaled writer. A read-only
        handle sees one commit, the newest at its open or its last refresh, for as long as it
        lives (a with-block reads one snapshot). True when the state changed."""
        return self._core.refresh()


@dataclass(frozen=True)
class Entry:
    """A member of a folder as list() and walk() give it. kind is "folder" or "item"; path is
    the stored path from the root level, names joined by "/"; depth counts from 0 for the
    members of the folder walked. For an item, size is its size (of its source, when the value
    holds only the first bytes of it), mode its permission bits (0 for a value that is no
    file's) and mtime_ns its modification time in nanoseconds since 1970 UTC; 0 for a folder."""

    name: str
    path: str
    kind: str
    offset: int
    depth: int
    size: int = 0
    mode: int = 0
    mtime_ns: int = 0

    @property
    def is_folder(self) -> bool:
        """Whether the entry is a folder."""
        return self.kind == "folder"

    @property
    def mtime(self) -> float:
        """The modification time in seconds since 1970 UTC, as os.stat gives st_mtime."""
        return self.mtime_ns / 1e9

    def __repr__(self) -> str:
        """The kind and the path."""
        return f"<jxdb.Entry {self.kind} {self.path!r}>"


class FolderTree(_Handle[_jxdb.Tree], MutableMapping[str, bytes]):
    """The ready-made tree: folders, and items that hold a value, by path; one file.

    As a mapping its keys are the paths of the items, below every folder: tree["a/b"] is the
    value (NotFound, a KeyError, when the path names no item), tree["a/b"] = value stores it,
    making the folders on the way, del tree["a/b"] removes the item, and len() and iteration
    count and give the items' paths lazily. Folders are made by mkdir() and by storing below
    them, and removed by erase().

    Closed by close(), at the end of a with block, or when collected. Journaled, nothing
    reaches the file before commit() (or close(), or the end of a with block that did not
    raise; one that raised rolls back), and every commit is atomic and durable.
    """

    def __init__(self, path: FilePath, writable: bool = True, name: Name = "jxdb",
                 grow_step: int = DEFAULT_GROW_STEP, journaled: bool = False) -> None:
        """Opens the file, creating it when missing and writable. name is the database name
        the file holds; grow_step the bytes by which the file grows. Raises FileMissing for a
        missing file opened read-only, Busy when another writer has it, Damaged for a file that
        is no folder tree of that name."""
        raw_path, raw_name = _file(path), _name(name, "database name")
        step = _int(grow_step, 32, "grow_step")
        self._core = _opened(
            lambda: _jxdb.Tree(raw_path, writable, raw_name, step, journaled), path)

    # --- Life: close, commit and rollback as _Handle gives them --------------------------------
    flush = _Handle.commit

    # --- The mapping of item paths -----------------------------------------------------------
    def __getitem__(self, path: TreePath) -> bytes:
        """The item's value as bytes; NotFound (a KeyError) when the path names no item."""
        value = self._core.get(_tree_path(path))
        if value is None:
            raise NotFound(f"no item at {path!r}")
        return value

    def __setitem__(self, path: TreePath, value: Value) -> None:
        """Stores the value as the item's, as put() does."""
        self.put(path, value)

    def __delitem__(self, path: TreePath) -> None:
        """Removes the item; NotFound (a KeyError) when the path names no item (a folder too)."""
        raw = _tree_path(path)
        if self._core.find(raw)[0] != _ITEM:
            raise NotFound(f"no item at {path!r}")
        self._core.remove(raw, False)

    def __contains__(self, path: object) -> bool:
        """Whether the path names an item; False for what is no path."""
        if not isinstance(path, (str, bytes, os.PathLike)):
            return False
        return self._core.find(_tree_path(path))[0] == _ITEM

    def __len__(self) -> int:
        """The items in the tree, from the type table's count (no walk)."""
        return self._core.count(False)

    def __iter__(self) -> Iterator[str]:
        """The stored paths of the items, lazily, in walk() order."""
        return (entry.path for entry in self.walk() if entry.kind == "item")

    def clear(self) -> None:
        """Removes every item and folder."""
        self._core.remove(b"", True)

    # --- The tree's calls --------------------------------------------------------------------
    def put(self, path: TreePath, value: Value, *, mode: int = 0,
            mtime_ns: Optional[int] = None, size: Optional[int] = None) -> int:
        """Stores the value as the item's, making the item (at the tail of its folder) and the
        folders on the way when missing; returns the item's offset. The item's size is that of
        the value unless given, its mtime_ns the current time unless given, its mode the given
        permission bits. Raises BadArgument for a path that names a folder or the root level,
        or with an item on the way."""
        raw = _tree_path(path)
        if mode == 0 and mtime_ns is None and size is None:
            return self._core.put(raw, _value(value), None, None, 0)
        return self._core.put(raw, _value(value), None if size is None else _int(size, 63, "size"),
                              None if mtime_ns is None else _int(mtime_ns, 64, "mtime_ns", True),
                              _int(mode, 32, "mode"))

    def get(self, path: TreePath, default: Optional[bytes] = None) -> Optional[bytes]:  # type: ignore[override]
        """The item's value as bytes; default when the path names no item (nothing, a folder,
        the root level)."""
        value = self._core.get(_tree_path(path))
        return default if value is None else value

    def mkdir(self, path: TreePath) -> int:
        """Makes the folder and those on the way; returns its offset (0 for the root level).
        Raises BadArgument when an item stands in the way."""
        return self._core.mkdir(_tree_path(path))

    def erase(self, path: TreePath, recursive: bool = False) -> bool:
        """Removes the item or folder; a folder with members only with recursive, then with all
        it holds. False when the path names nothing. Raises BadArgument for a folder with
        members without recursive."""
        return self._core.remove(_tree_path(path), recursive)

    def find(self, path: TreePath) -> Optional[str]:
        """"folder", "item", or None when the path names nothing; "" names the root level."""
        kind = self._core.find(_tree_path(path))[0]
        return {_FOLDER: "folder", _ITEM: "item"}.get(kind)

    def entry(self, path: TreePath) -> Optional[Entry]:
        """The Entry of the item or folder the path names (depth 0), None when it names nothing
        or the root level."""
        kind, offset = self._core.find(_tree_path(path))
        if kind == 0 or offset == 0:
            return None
        parent, _, _ = _tree_path(path).replace(b"\\", b"/").strip(b"/").rpartition(b"/")
        folder = self._core.find(parent)[1] if parent else 0
        return self._entry(self._core.node(offset), self._core.stored_path(folder), 0)

    def list(self, path: TreePath = "") -> Iterator[Entry]:
        """The members of the folder, lazily: its folders (the newest first), then its items
        (the oldest first). Raises BadArgument at once when the path names no folder."""
        return self.walk(path, recursive=False)

    def walk(self, path: TreePath = "", recursive: bool = True) -> Iterator[Entry]:
        """Every member below the folder, lazily and pre-order: a folder before its members,
        members in list order; without recursive only the folder's own members. Raises
        BadArgument at once when the path names no folder; the iterator raises RuntimeError
        when the tree changes while it walks."""
        kind, folder = self._core.find(_tree_path(path))
        if kind != _FOLDER:
            raise _bad_argument(f"{path!r} names no folder")
        return self._walk(folder, recursive)

    def _walk(self, folder: int, recursive: bool) -> Iterator[Entry]:
        core = self._core
        generation = core.generation
        # One folder's member offsets at a time (4 bytes each); entries are made as they go.
        # A damaged file can link a folder below itself: no walk takes more steps than the tree
        # has records.
        budget = core.count(True) + core.count(False)
        pending: List[Tuple[Iterator[int], bytes, int]] = [
            (iter(core.children(folder)), core.stored_path(folder), 0)]
        while pending:
            members, parent, depth = pending[-1]
            offset = next(members, 0)
            if offset == 0:
                pending.pop()
                continue
            if core.closed:
                raise Closed("the folder tree was closed during the walk")
            if core.generation != generation:
                raise RuntimeError("the folder tree changed during the walk")
            budget -= 1
            if budget < 0:
                raise Damaged(f"the folders below {_text(parent)!r} run in a cycle", None,
                              _text(parent))
            entry = self._entry(core.node(offset), parent, depth)
            if recursive and entry.kind == "folder":
                pending.append((iter(core.children(offset)), _tree_path(entry.path), depth + 1))
            yield entry

    @staticmethod
    def _entry(node: Tuple[int, int, bytes, int, int, int], parent: bytes, depth: int) -> Entry:
        kind, offset, name, size, mtime_ns, mode = node
        path = parent + b"/" + name if parent else name
        return Entry(_text(name), _text(path), "folder" if kind == _FOLDER else "item", offset,
                     depth, size, mode, mtime_ns)

    def move(self, source: TreePath, destination: TreePath, replace: bool = False) -> int:
        """Moves the item or folder into the destination folder; a folder merges into its
        namesake there. An item of the name there is replaced with replace, else refused.
        Returns the offset of the moved record (of the folder that holds a merge). Raises
        BadArgument for what it refuses."""
        return self._core.move(_tree_path(source), _tree_path(destination), replace)

    def rename(self, path: TreePath, name: Name) -> bool:
        """Renames the item or folder; False, changing nothing, when its folder holds another
        of that name. Raises BadArgument for a name that is no name (empty, with a separator,
        "." or "..")."""
        return self._core.rename(_tree_path(path), _name(name))

    def __repr__(self) -> str:
        """Whether it is open."""
        return f"<jxdb.FolderTree {'closed' if self.closed else 'open'}>"


class TypeInfo(TypedDict):
    """One registered type of a store, as Store.info() gives it."""

    index: int
    name: str
    flags: int
    count: int
    first: int
    root_first: int
    root_last: int


class StoreInfo(TypedDict):
    """The facts of a store's file, as Store.info() gives them."""

    name: str
    file_size: int
    header_size: int
    closed_mark: int
    closed_cleanly: bool
    last_item: int
    type_table: int
    free_bytes: int
    holes: int
    types: List[TypeInfo]


Entries = Union[Mapping[int, Value], Iterable[Tuple[int, Value]]]


class Store(_Handle[_jxdb.Store]):
    """The records of any database file: registered types, records of a fixed part and tagged
    variable data, by offset. Read-only unless writable; journaled, as FolderTree is. Offsets
    are ints; a call that may move a record returns its new offset. Records are bytes: data()
    the fixed part after the 28-byte header, var_data() one entry, record_bytes() all of it.

    A store gives no tree links: changing the records of a folder tree through it can leave
    the tree damaged (jxdb check finds it)."""

    def __init__(self, path: FilePath, name: Optional[Name] = None, *, writable: bool = False,
                 journaled: bool = False, grow_step: int = DEFAULT_GROW_STEP) -> None:
        """Opens the file; without a name under the name its header holds (a new file then
        takes the empty name). Writable, a missing file is created. Raises FileMissing for a
        missing file opened read-only, Damaged for a short or foreign file or one of another
        name, Busy for a file another writer has open."""
        raw_path = _file(path)
        raw_name = None if name is None else _name(name, "database name")
        step = _int(grow_step, 32, "grow_step")
        self._core = _opened(
            lambda: _jxdb.Store(raw_path, raw_name, writable, journaled, step), path)

    def info(self) -> StoreInfo:
        """The header's fields, the free space (free_bytes in holes) and the registered types."""
        info = self._core.info()
        info["name"] = _text(info["name"])
        for entry in info["types"]:
            entry["name"] = _text(entry["name"])
        return cast(StoreInfo, info)

    def type(self, type: Union[int, Name]) -> int:
        """The index of a registered type, by index or name. Raises NotFound for a name no type
        has, BadArgument for an index that names no registered type."""
        if isinstance(type, int):
            return self._core.check_type(_int(type, 32, "type", True))
        found = self._core.find_type(_name(type, "type name"))
        if found < 0:
            raise NotFound(f"no type named {type!r}")
        return found

    def register_type(self, name: Name, flags: int = 0) -> int:
        """The index of the type called name, registering it with flags when new. Raises
        BadArgument for a name of more than 21 bytes, ReadOnly when it is new and the store
        read-only."""
        return self._core.register_type(_name(name, "type name"), _int(flags, 16, "flags"))

    def records(self, type: Union[int, Name]) -> Iterator[int]:
        """The offsets of the type's records, lazily, in list order. The record just given may
        be erased or updated; the walk ends early at a damaged link."""
        records: Iterator[int] = self._core.records(self.type(type))
        return records

    def type_of(self, offset: int) -> int:
        """The type index of the record at offset. Raises BadArgument for an offset that holds
        no record."""
        return self._core.type_of(_int(offset, 32, "offset"))

    def data(self, offset: int) -> bytes:
        """The record's fixed part after its 28-byte header."""
        return self._core.data(_int(offset, 32, "offset"))

    def var_data(self, offset: int, tag: int) -> Optional[bytes]:
        """The record's first entry with the tag, None when it has none."""
        return self._core.var_data(_int(offset, 32, "offset"), _int(tag, 16, "tag", True))

    def var_entries(self, offset: int) -> List[Tuple[int, bytes]]:
        """Every variable-data entry of the record as (tag, data), in order."""
        return self._core.var_entries(_int(offset, 32, "offset"))

    def record_bytes(self, offset: int) -> bytes:
        """The whole record, header included."""
        return self._core.record_bytes(_int(offset, 32, "offset"))

    def add(self, type: Union[int, Name], data: Value = b"", var: Optional[Entries] = None) -> int:
        """Stores a new record of the type: data as its fixed part after the header, then the
        variable-data entries (a mapping or pairs of tag and value; tags other than 0, empty
        values left out). Returns its offset."""
        pairs = var.items() if isinstance(var, Mapping) else (var or ())
        entries = [(_int(tag, 16, "tag", True), _value(value)) for tag, value in pairs]
        return self._core.add(self.type(type), _value(data), entries)

    def update(self, offset: int, data: Value) -> int:
        """Gives the record a new fixed part, keeping its variable data; returns its offset,
        which changes when it no longer fits in its place."""
        return self._core.update(_int(offset, 32, "offset"), _value(data))

    def set_var_data(self, offset: int, tag: int, data: Optional[Value]) -> int:
        """Replaces the record's entries with the tag (appends one when it has none); None or
        an empty value removes them. Returns the record's offset, which may have changed."""
        return self._core.set_var_data(_int(offset, 32, "offset"), _int(tag, 16, "tag", True),
                                       None if data is None else _value(data))

    def erase(self, offset: int) -> None:
        """Erases the record."""
        self._core.erase(_int(offset, 32, "offset"))

    def __repr__(self) -> str:
        """Whether it is open."""
        return f"<jxdb.Store {'closed' if self.closed else 'open'}>"

