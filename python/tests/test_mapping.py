"""FolderTree as a mapping of item paths, its lazy walks and entries, and the rules for paths."""
import dataclasses
import os
import pathlib
import random

import pytest

import jxdb


def test_the_mapping_follows_a_dict_over_random_operations(tmp_path):
    rng = random.Random(28)
    components = ["a", "B", "c", "dd"]
    items = {}    # lower-case path -> (stored path, value)
    folders = {}  # lower-case path -> stored path; removing items leaves their folders
    path = tmp_path / "tree.jxdb"
    with jxdb.FolderTree(path) as tree:
        for step in range(800):
            parts = [rng.choice(components) for _ in range(rng.randint(1, 3))]
            key = "/".join(parts)
            lower = key.lower()
            prefixes = ["/".join(parts[:i]).lower() for i in range(1, len(parts))]
            operation = rng.choice(["set", "set", "set", "del", "get", "in"])
            if operation == "set":
                value = bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
                if lower in folders or any(p in items for p in prefixes):
                    with pytest.raises(jxdb.BadArgument):
                        tree[key] = value
                    continue
                tree[key] = value
                stored = ""
                for part, prefix in zip(parts, prefixes):
                    stored = folders.setdefault(prefix, f"{stored}/{part}" if stored else part)
                name = f"{stored}/{parts[-1]}" if stored else parts[-1]
                items[lower] = (items[lower][0] if lower in items else name, value)
            elif operation == "del":
                if lower in items:
                    del tree[key]
                    del items[lower]
                else:
                    with pytest.raises(KeyError):
                        del tree[key]
            elif operation == "get":
                if lower in items:
                    assert tree[key] == items[lower][1]
                else:
                    with pytest.raises(jxdb.NotFound):
                        tree[key]
                    assert tree.get(key) is None
            else:
                assert (key in tree) == (lower in items)
            assert len(tree) == len(items)
            if step % 100 == 0:
                assert sorted(tree) == sorted(stored for stored, _ in items.values())
        expected = dict(items.values())
        assert dict(tree.items()) == expected
    with jxdb.FolderTree(path, writable=False) as tree:
        assert dict(tree) == expected and len(tree) == len(expected)
        assert sorted(e.path for e in tree.walk() if e.is_folder) == sorted(folders.values())


def test_the_mapping_methods_come_with_it(tmp_path):
    with jxdb.FolderTree(tmp_path / "tree.jxdb") as tree:
        tree.update({"a/x": b"1", "a/y": b"2"}, z=b"3")
        assert tree == {"a/x": b"1", "a/y": b"2", "z": b"3"}
        assert tree.pop("A/X") == b"1" and tree.pop("a/x", None) is None
        assert tree.setdefault("a/y", b"other") == b"2"
        assert list(tree.keys()) == ["a/y", "z"] and list(tree.values()) == [b"2", b"3"]
        assert tree.get("a") is None and tree.get("none", b"default") == b"default"
        assert tree.find("a") == "folder"  # the folder stays when its items go
        tree.clear()
        assert len(tree) == 0 and tree.find("a") is None


def test_walks_are_lazy_and_refuse_a_tree_that_changes(tmp_path):
    with jxdb.FolderTree(tmp_path / "tree.jxdb") as tree:
        for i in range(50):
            tree[f"big/{i:03}"] = b"v"
        walk = tree.walk()
        assert next(walk).path == "big" and next(walk).path == "big/000"
        tree["other"] = b"x"
        with pytest.raises(RuntimeError):
            next(walk)
        with pytest.raises(jxdb.BadArgument):
            tree.walk("big/000")  # an item: refused at the call, not at the first step
        entries = tree.list("BIG")
        assert [e.name for e in entries][:3] == ["000", "001", "002"]
        keys = iter(tree)
        next(keys)
        tree.close()
        with pytest.raises(jxdb.Closed):
            next(keys)


def test_entries_carry_size_mode_and_mtime(tmp_path):
    with jxdb.FolderTree(tmp_path / "tree.jxdb") as tree:
        tree.put("docs/file", b"first bytes", mode=0o640, mtime_ns=1_700_000_000_123_456_789,
                 size=4096)
        tree["docs/plain"] = bytearray(b"12345")
        tree.mkdir("docs/sub")
        file, plain = [e for e in tree.walk() if not e.is_folder]
        assert (file.path, file.kind, file.size, file.mode) == ("docs/file", "item", 4096, 0o640)
        assert file.mtime_ns == 1_700_000_000_123_456_789
        assert file.mtime == pytest.approx(1_700_000_000.123456789)
        assert (plain.size, plain.mode) == (5, 0) and plain.mtime_ns > 0
        assert tree.entry("DOCS/FILE") == dataclasses.replace(file, depth=0)
        folder = tree.entry("docs/sub")
        assert (folder.kind, folder.path, folder.size, folder.depth) == ("folder", "docs/sub", 0, 0)
        assert tree.entry("nothing") is None and tree.entry("") is None


def test_paths_may_be_path_like_and_files_too(tmp_path):
    file = tmp_path / "tree.jxdb"
    with jxdb.FolderTree(file) as tree:
        tree[pathlib.PurePosixPath("a/b")] = memoryview(b"view")
        assert tree["a/b"] == b"view"
        assert pathlib.PurePosixPath("A/B") in tree
        assert 42 not in tree
        with pytest.raises(TypeError):
            tree[42]
    assert file.exists()
    with jxdb.Store(file) as store:
        assert store.info()["name"] == "jxdb"


@pytest.mark.parametrize("call", [
    lambda t, d: jxdb.FolderTree(str(d / "a\0b")),
    lambda t, d: jxdb.FolderTree(d / "other", name="jx\0db"),
    lambda t, d: jxdb.Store(d / "tree.jxdb", "jx\0db"),
    lambda t, d: t.put("a\0b", b"x"),
    lambda t, d: t.__setitem__(b"a\0", b"x"),
    lambda t, d: t.get("a\0"),
    lambda t, d: t.mkdir("x\0/y"),
    lambda t, d: t.rename("item", "new\0name"),
    lambda t, d: t.move("item", "\0"),
], ids=["file", "tree name", "store name", "put", "setitem", "get", "mkdir", "rename", "move"])
def test_a_nul_in_any_name_or_path_raises_value_error(tmp_path, call):
    with jxdb.FolderTree(tmp_path / "tree.jxdb") as tree:
        tree["item"] = b"v"
        with pytest.raises(ValueError, match="null"):
            call(tree, tmp_path)
        assert [e.path for e in tree.walk()] == ["item"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["tree.jxdb"]


def test_names_that_are_no_utf8_round_trip_as_surrogate_escapes(tmp_path):
    with jxdb.FolderTree(tmp_path / "tree.jxdb") as tree:
        tree[b"dir\xfe/raw\xff"] = b"v"
        [key] = list(tree)
        assert key == "dir\udcfe/raw\udcff"
        assert tree[key] == b"v" and key in tree  # the str read back names the same record
        assert key.encode("utf-8", "surrogateescape") == b"dir\xfe/raw\xff"
        assert [e.name for e in tree.walk()] == ["dir\udcfe", "raw\udcff"]
        del tree[key]
        assert len(tree) == 0
    odd = tmp_path / b"file\xff".decode("utf-8", "surrogateescape")
    with jxdb.FolderTree(odd) as tree:
        tree["x"] = b"1"
    assert b"file\xff" in [os.fsencode(p.name) for p in tmp_path.iterdir()]
