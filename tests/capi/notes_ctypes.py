"""The notes task through <jxdb/c.h> from Python's ctypes alone: a journaled tree of notes, a
commit and a rollback, a walk with a callback, a check, and an error code handled.

    python3 notes_ctypes.py LIBJXDB.so DIR
"""
import ctypes
import os
import sys

JXDB_OK = 0
JXDB_E_BAD_ARGUMENT = 18031
JXDB_E_TREE_NOT_EMPTY = 18034
JXDB_E_NOT_OPEN = 18036
JXDB_OPEN_WRITE, JXDB_OPEN_JOURNALED = 1, 16
JXDB_NODE_FOLDER, JXDB_NODE_ITEM = 1, 2


class Entry(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("path", ctypes.c_char_p), ("offset", ctypes.c_uint32),
                ("kind", ctypes.c_int32), ("depth", ctypes.c_int32)]


class Finding(ctypes.Structure):
    _fields_ = [("message", ctypes.c_char_p), ("offset", ctypes.c_uint32),
                ("kind", ctypes.c_int32), ("checker", ctypes.c_int32)]


WALK_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Entry), ctypes.c_void_p)
Db = ctypes.c_void_p


class Error(Exception):
    def __init__(self, status, message):
        super().__init__(f"{status}: {message}")
        self.status = status


def load(path):
    lib = ctypes.CDLL(path)
    p, i, u32, sz = ctypes.POINTER, ctypes.c_int, ctypes.c_uint32, ctypes.c_size_t
    signatures = {
        "jxdb_tree_open": [ctypes.c_char_p, ctypes.c_char_p, i, u32, p(Db)],
        "jxdb_close": [Db],
        "jxdb_commit": [Db],
        "jxdb_rollback": [Db],
        "jxdb_tree_put": [Db, ctypes.c_char_p, ctypes.c_void_p, sz],
        "jxdb_tree_get": [Db, ctypes.c_char_p, p(ctypes.c_void_p), p(sz), p(i)],
        "jxdb_tree_remove": [Db, ctypes.c_char_p, i, p(i)],
        "jxdb_tree_walk": [Db, ctypes.c_char_p, i, WALK_FN, ctypes.c_void_p, p(i)],
        "jxdb_check": [Db, u32, p(p(Finding)), p(sz)],
    }
    for name, argtypes in signatures.items():
        function = getattr(lib, name)
        function.argtypes, function.restype = argtypes, ctypes.c_int
    lib.jxdb_release.argtypes, lib.jxdb_release.restype = [Db], None
    lib.jxdb_free.argtypes, lib.jxdb_free.restype = [ctypes.c_void_p], None
    lib.jxdb_errmsg.argtypes, lib.jxdb_errmsg.restype = [], ctypes.c_char_p
    return lib


def main(library, folder):
    lib = load(library)

    def call(status):
        if status != JXDB_OK:
            raise Error(status, lib.jxdb_errmsg().decode())

    def get(db, path):
        value, size, found = ctypes.c_void_p(), ctypes.c_size_t(), ctypes.c_int()
        call(lib.jxdb_tree_get(db, path.encode(), ctypes.byref(value), ctypes.byref(size),
                               ctypes.byref(found)))
        try:
            return ctypes.string_at(value, size.value) if found.value else None
        finally:
            lib.jxdb_free(value)

    def put(db, path, value):
        call(lib.jxdb_tree_put(db, path.encode(), value, len(value)))

    os.makedirs(folder, exist_ok=True)
    file = os.path.join(folder, "notes.jxdb")
    if os.path.exists(file):
        os.remove(file)
    db = Db()
    call(lib.jxdb_tree_open(file.encode(), None, JXDB_OPEN_WRITE | JXDB_OPEN_JOURNALED, 0,
                            ctypes.byref(db)))
    try:
        put(db, "notes/work/todo.txt", b"buy milk\0and bread")
        put(db, "notes/home/recipe.txt", b"flour, water, salt")
        call(lib.jxdb_commit(db))
        put(db, "notes/draft.txt", b"half a thought")
        call(lib.jxdb_rollback(db))
        assert get(db, "notes/draft.txt") is None, "the rollback dropped the draft"
        assert get(db, "NOTES/WORK/TODO.TXT") == b"buy milk\0and bread"

        paths = []

        def visit(entry, _user):
            paths.append((entry.contents.path.decode(), entry.contents.kind))
            return 0
        callback = WALK_FN(visit)  # kept alive for the call
        call(lib.jxdb_tree_walk(db, b"/", 1, callback, None, None))
        assert paths == [("notes", JXDB_NODE_FOLDER), ("notes/home", JXDB_NODE_FOLDER),
                         ("notes/home/recipe.txt", JXDB_NODE_ITEM),
                         ("notes/work", JXDB_NODE_FOLDER),
                         ("notes/work/todo.txt", JXDB_NODE_ITEM)], paths

        # An error code, handled: a folder with members is not removed without recursion.
        try:
            call(lib.jxdb_tree_remove(db, b"notes", 0, None))
            raise AssertionError("removing a folder with members was not refused")
        except Error as error:
            assert error.status == JXDB_E_TREE_NOT_EMPTY, error
        assert get(db, "notes/home/recipe.txt") == b"flour, water, salt"

        findings, count = ctypes.POINTER(Finding)(), ctypes.c_size_t()
        call(lib.jxdb_check(db, 100, ctypes.byref(findings), ctypes.byref(count)))
        messages = [findings[i].message.decode() for i in range(count.value)]
        lib.jxdb_free(findings)
        assert count.value == 0, messages
        call(lib.jxdb_close(db))
        assert lib.jxdb_commit(db) == JXDB_E_NOT_OPEN
        assert lib.jxdb_tree_put(None, b"a", b"b", 1) == JXDB_E_BAD_ARGUMENT
    finally:
        lib.jxdb_release(db)
    print("ctypes: notes written, rolled back, walked and checked;", len(paths), "entries")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
