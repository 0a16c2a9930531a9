"""Every exception class of jxdb, raised by the case that should raise it."""
import errno
import os
import struct
import subprocess
import sys

import pytest

import jxdb


@pytest.fixture
def tree(tmp_path):
    with jxdb.FolderTree(tmp_path / "tree.jxdb") as t:
        t["docs/readme"] = b"read me"
        yield t


def missing_read_only(tree, d):
    jxdb.FolderTree(d / "missing.jxdb", writable=False)


def missing_store(tree, d):
    jxdb.Store(d / "missing.jxdb")


def foreign_file(tree, d):
    (d / "foreign").write_bytes(b"x" * 1000)
    jxdb.Store(d / "foreign")


def another_name(tree, d):
    jxdb.FolderTree(d / "tree.jxdb", writable=False, name="other")


def damaged_list_head(tree, d):
    path = d / "store.jxdb"
    with jxdb.Store(path, "D", writable=True) as store:
        kind = store.register_type("kind")
        offset = store.add(kind, b"record")
        table = store.info()["type_table"]
    raw = bytearray(path.read_bytes())
    # The type's list head (First, the first field of its entry) into the middle of its record.
    struct.pack_into("<I", raw, table + 28 + 56 * kind, offset + 8)
    path.write_bytes(raw)
    with jxdb.Store(path, writable=True) as store:
        store.add(kind, b"another")


def second_writer(tree, d):
    jxdb.FolderTree(d / "tree.jxdb")


def read_only(tree, d):
    with jxdb.FolderTree(d / "tree.jxdb", writable=False) as ro:
        ro["docs/new"] = b"x"


def closed(tree, d):
    tree.close()
    tree["docs/readme"]


def no_folder_for_it(tree, d):
    tree.mkdir("docs/readme/below")


def folder_with_members(tree, d):
    tree.erase("docs")


def zero_growth(tree, d):
    jxdb.FolderTree(d / "new.jxdb", grow_step=0)


def name_too_long(tree, d):
    jxdb.FolderTree(d / "new.jxdb", name="n" * 32)


def system_refuses(tree, d):
    jxdb.FolderTree(d / "no-such-folder" / "tree.jxdb")


def number_out_of_range(tree, d):
    tree.put("docs/new", b"x", mode=-1)  # no permission bits


def negative_growth(tree, d):
    jxdb.Store(d / "new.jxdb", writable=True, grow_step=-1)


# (the case, the class, the message id, the Python classes it also is)
CASES = [
    (lambda t, d: t["docs/none"], jxdb.NotFound, None, (KeyError,)),
    (lambda t, d: t.__delitem__("docs"), jxdb.NotFound, None, (KeyError,)),  # a folder is no key
    (missing_read_only, jxdb.FileMissing, 18028, (jxdb.NotFound, KeyError, FileNotFoundError)),
    (missing_store, jxdb.FileMissing, 18028, (FileNotFoundError,)),
    (foreign_file, jxdb.Damaged, 18024, ()),
    (another_name, jxdb.Damaged, 18024, ()),
    (damaged_list_head, jxdb.Damaged, 18037, ()),
    (second_writer, jxdb.Busy, 18039, ()),
    (no_folder_for_it, jxdb.BadArgument, 18031, (ValueError,)),
    (folder_with_members, jxdb.BadArgument, 18034, (ValueError,)),
    (zero_growth, jxdb.BadArgument, 18026, (ValueError,)),
    (name_too_long, jxdb.BadArgument, 18027, (ValueError,)),
    (number_out_of_range, jxdb.BadArgument, 18031, (ValueError,)),
    (negative_growth, jxdb.BadArgument, 18031, (ValueError,)),
    (read_only, jxdb.ReadOnly, 18025, ()),
    (closed, jxdb.Closed, 18036, (ValueError,)),
    (system_refuses, jxdb.FileError, 18029, (OSError,)),
]


@pytest.mark.parametrize("case, cls, message_id, also", CASES,
                         ids=[c[0].__name__ if c[0].__name__ != "<lambda>" else c[1].__name__
                              for c in CASES])
def test_each_error_has_its_class_and_message_id(tree, tmp_path, case, cls, message_id, also):
    with pytest.raises(jxdb.Error) as raised:
        case(tree, tmp_path)
    error = raised.value
    assert type(error) is cls and all(isinstance(error, c) for c in also)
    assert error.message_id == message_id
    text = str(error)
    assert text and not text.startswith("'")  # KeyError's quotes are not kept
    # The library's C++ names are not what a Python user calls.
    for name in ("DeleteTree", "Erase", "read-only fall-back", "growth step", "_jxdb"):
        assert name not in text


def test_a_missing_file_reads_as_python_reads_one(tmp_path):
    path = tmp_path / "missing.jxdb"
    with pytest.raises(FileNotFoundError) as raised:
        jxdb.Store(path)
    assert raised.value.errno == errno.ENOENT and raised.value.filename == path
    assert not path.exists()
    assert "erase(path, recursive=True)" in str(jxdb._errors._from_library(18034, "", ""))


NO_ROOM = """
import resource, signal, sys
import jxdb
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
with jxdb.FolderTree(sys.argv[1]) as tree:
    tree["small"] = b"fits"
    try:
        tree["big"] = bytes(2 << 20)
    except jxdb.NoRoom as error:
        assert isinstance(error, OSError), type(error).__mro__
        print(error.message_id)
    tree["after"] = b"still works"
    assert tree["small"] == b"fits" and "big" not in tree
"""


def test_a_file_size_limit_raises_no_room(tmp_path):
    # In a process of its own: the limit holds for every file the process writes.
    run = subprocess.run([sys.executable, "-c", NO_ROOM, str(tmp_path / "tree.jxdb")],
                         capture_output=True, text=True, env=os.environ.copy())
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["18023"]
    with jxdb.FolderTree(tmp_path / "tree.jxdb", writable=False) as tree:
        assert dict(tree) == {"small": b"fits", "after": b"still works"}


def test_the_hierarchy_and_its_documentation():
    classes = [getattr(jxdb, name) for name in jxdb._errors.__all__]
    for cls in classes:
        assert issubclass(cls, jxdb.Error) and cls.__module__ == "jxdb"
        assert cls.__doc__ and cls.__doc__.strip()
    # Every message id of the library has its class, never just the base.
    assert sorted(jxdb._errors._CLASSES) == list(range(18022, 18040))
    unknown = jxdb._errors._from_library(19999, "detail", "text: detail")
    assert type(unknown) is jxdb.Error and unknown.message_id == 19999
