"""The Python module: the folder tree by path, errors with their message ids, the store read-only."""
import os
import subprocess

import pytest

import jxdb

BAD_ARGUMENT = 18031
READ_ONLY = 18025
BAD_FILE = 18024
MISSING_READ_ONLY = 18028
TREE_NOT_EMPTY = 18034


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "tree.jxdb")


@pytest.fixture
def tree(path):
    with jxdb.FolderTree(path) as t:
        t.put("docs/letters/hello.txt", b"hello world")
        t.put("docs/readme", "read me")
        t.put("notes", b"\x00\x01\xff")
        yield t


def names(entries):
    return [e.name + ("/" if e.is_folder else "") for e in entries]


def test_values_go_in_and_come_out(tree):
    assert tree.get("docs/letters/hello.txt") == b"hello world"
    assert tree.get("DOCS\\Letters\\HELLO.TXT") == b"hello world"
    assert tree.get("docs/readme") == b"read me"  # str values are stored as UTF-8
    assert tree.get("notes") == b"\x00\x01\xff"
    assert tree.get("docs") is None  # a folder
    assert tree.get("docs/missing") is None
    tree.put("notes", b"x" * 100000)  # replaced, and moved
    assert tree.get("notes") == b"x" * 100000
    tree.put("empty", b"")
    assert tree.get("empty") == b""
    assert tree.find("empty") == "item"
    assert tree.find("docs/letters") == "folder"
    assert tree.find("") == "folder"
    assert tree.find("nothing") is None


def test_list_and_walk_follow_the_tree(tree):
    tree.mkdir("docs/empty")
    assert names(tree.list()) == ["docs/", "notes"]
    assert names(tree.list("docs")) == ["empty/", "letters/", "readme"]
    walked = [(e.depth, e.path, e.kind) for e in tree.walk()]
    assert walked == [
        (0, "docs", "folder"),
        (1, "docs/empty", "folder"),
        (1, "docs/letters", "folder"),
        (2, "docs/letters/hello.txt", "item"),
        (1, "docs/readme", "item"),
        (0, "notes", "item"),
    ]
    assert [e.path for e in tree.walk("docs", recursive=False)] == [
        "docs/empty", "docs/letters", "docs/readme"]


def test_move_rename_and_erase(tree):
    assert tree.rename("docs/readme", "LETTERS") is False  # a folder has that name
    assert tree.rename("docs/readme", "README") is True
    tree.move("notes", "docs/letters")
    assert names(tree.list("docs/letters")) == ["hello.txt", "notes"]
    tree.put("other/letters/old", b"old")
    tree.move("docs/letters", "other")  # merges into other/letters
    assert names(tree.list("other/letters")) == ["old", "hello.txt", "notes"]
    assert tree.erase("nothing") is False
    assert tree.erase("other/letters/old") is True
    with pytest.raises(jxdb.Error) as error:
        tree.erase("other")
    assert error.value.message_id == TREE_NOT_EMPTY
    assert tree.erase("other", recursive=True) is True
    assert names(tree.list()) == ["docs/"]


@pytest.mark.parametrize("call", [
    lambda t: t.put("docs", b"x"),          # a folder
    lambda t: t.put("notes/below", b"x"),   # an item on the way
    lambda t: t.put("docs/../notes", b"x"),
    lambda t: t.list("notes"),
    lambda t: t.move("nothing", ""),
    lambda t: t.rename("notes", "a/b"),
])
def test_refusals_raise_with_their_message_id(tree, call):
    with pytest.raises(jxdb.Error) as error:
        call(tree)
    assert error.value.message_id == BAD_ARGUMENT
    assert isinstance(error.value, Exception)
    assert str(error.value)  # the message text


def test_a_read_only_tree_reads_and_refuses_writes(tree, path):
    tree.close()
    assert tree.closed
    with pytest.raises(ValueError):
        tree.get("notes")
    with jxdb.FolderTree(path, writable=False) as ro:
        assert ro.get("docs/readme") == b"read me"
        with pytest.raises(jxdb.Error) as error:
            ro.put("notes", b"x")
        assert error.value.message_id == READ_ONLY


def test_names_that_are_no_utf8_come_back_escaped(tree):
    tree.put(b"raw\xff", b"v")
    [entry] = [e for e in tree.list() if e.name.startswith("raw")]
    assert entry.name == "raw\udcff"
    assert tree.get(b"RAW\xff") == b"v"
    tree.put("\u00e9t\u00e9", b"summer")
    assert tree.get("\u00c9T\u00c9") == b"summer"


def test_the_store_reads_records_by_type(tree, path):
    tree.close()
    with jxdb.Store(path) as store:
        info = store.info()
        assert info["name"] == "jxdb"
        assert info["file_size"] == os.path.getsize(path)
        assert [t["name"] for t in info["types"]] == ["jxdb.folder", "jxdb.item"]
        items = list(store.records("jxdb.item"))
        assert len(items) == 3 == [t["count"] for t in info["types"]][1]
        assert list(store.records(info["types"][1]["index"])) == items
        values = sorted(store.var_data(offset, 2) for offset in items)
        assert values == sorted([b"hello world", b"read me", b"\x00\x01\xff"])
        assert sorted(store.var_data(o, 1) for o in items) == [
            b"hello.txt\x00", b"notes\x00", b"readme\x00"]
        assert store.var_data(items[0], 9) is None
        record = store.record_bytes(items[0])
        assert int.from_bytes(record[0:2], "little", signed=True) == store.type_of(items[0])
        with pytest.raises(jxdb.Error) as error:
            store.var_data(3, 1)  # inside the header
        assert error.value.message_id == BAD_ARGUMENT
        with pytest.raises(KeyError):
            store.records("no such type")
    with pytest.raises(jxdb.Error) as error:
        jxdb.Store(path, name="another")
    assert error.value.message_id == BAD_FILE


def test_the_store_opens_a_file_under_any_name_and_tells_its_facts(tmp_path):
    path = str(tmp_path / "other.jxdb")
    with jxdb.FolderTree(path, name="Other") as t:
        t.put("top", b"value")
    with jxdb.Store(path) as store:  # no name given: the one the file holds
        info = store.info()
        assert info["name"] == "Other"
        assert info["file_size"] == os.path.getsize(path)
        assert info["header_size"] == 284
        assert info["closed_cleanly"] is True and info["closed_mark"] == 1
        assert info["holes"] >= 1 and 0 < info["free_bytes"] < info["file_size"]
        folder, item = info["types"]
        assert (folder["index"], folder["name"], folder["count"]) == (0, "jxdb.folder", 0)
        assert (item["index"], item["name"], item["count"]) == (1, "jxdb.item", 1)
        assert list(store.records("jxdb.item")) == [item["first"]]
        # The root level's list is kept in the hierarchy's entry.
        assert folder["root_first"] == folder["root_last"] == item["first"]
        assert item["root_first"] == item["root_last"] == 0
        with pytest.raises(ValueError):
            store.records(5)  # a free entry of the table
        with pytest.raises(jxdb.Error) as error:
            store.records(20)  # past the table
        assert error.value.message_id == BAD_ARGUMENT
    with jxdb.Store(path, name="Other") as store:
        assert store.info()["name"] == "Other"


@pytest.mark.parametrize(
    "contents", [b"", b"JxDataBase1\0" + bytes(100), bytes(4096), b"x" * 1000])
def test_the_store_refuses_short_and_foreign_files(tmp_path, contents):
    path = tmp_path / "foreign"
    path.write_bytes(contents)
    with pytest.raises(jxdb.Error) as error:
        jxdb.Store(str(path))
    assert error.value.message_id == BAD_FILE
    assert path.read_bytes() == contents


def test_the_store_refuses_a_missing_file(tmp_path):
    with pytest.raises(jxdb.Error) as error:
        jxdb.Store(str(tmp_path / "missing"))
    assert error.value.message_id == MISSING_READ_ONLY
    assert not (tmp_path / "missing").exists()


@pytest.mark.skipif(not os.environ.get("JXDB_TOOL"), reason="the jxdb tool is not built")
def test_the_tool_reads_what_python_stored(tree, path):
    tree.put("docs/letters/hello.txt", b"from python")
    tree.close()
    tool = os.environ["JXDB_TOOL"]
    got = subprocess.run([tool, "get", path, "docs/letters/hello.txt"], capture_output=True)
    assert got.returncode == 0 and got.stdout == b"from python"
    assert subprocess.run([tool, "check", path], capture_output=True).returncode == 0


def test_journaled_commits_and_rolls_back(path):
    with jxdb.FolderTree(path, journaled=True) as t:
        assert t.journaled
        t.put("kept", b"1")
        t.commit()
        t.put("dropped", b"2")
        t.rollback()
        assert t.get("dropped") is None
        t.put("at-close", b"3")
    with pytest.raises(RuntimeError):
        with jxdb.FolderTree(path, journaled=True) as t:
            t.put("in-a-failed-block", b"4")
            raise RuntimeError("the block fails")
    with jxdb.FolderTree(path, writable=False) as t:
        assert t.get("kept") == b"1"
        assert t.get("at-close") == b"3"
        assert t.get("dropped") is None
        assert t.get("in-a-failed-block") is None


def test_a_reader_sees_one_commit_until_it_refreshes(path):
    with jxdb.FolderTree(path, journaled=True) as writer:
        writer.put("dir/old", b"1")
        writer.commit()
        with jxdb.FolderTree(path, writable=False) as reader:
            writer.put("dir/new", b"2")
            writer.rename("dir/old", "moved")
            writer.commit()
            # Its snapshot: the name index and the walk agree on the commit of its open.
            assert reader.get("dir/new") is None
            assert reader.get("dir/old") == b"1"
            assert [e.path for e in reader.walk("dir")] == ["dir/old"]
            assert reader.refresh()
            assert reader.get("dir/new") == b"2"
            assert reader.get("dir/moved") == b"1"
            assert reader.get("dir/old") is None
            assert not reader.refresh()
