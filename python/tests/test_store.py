"""jxdb.Store writable: types, records of a fixed part and variable data, the journaled block."""
import os
import subprocess

import pytest

import jxdb


def test_records_are_added_updated_and_erased(tmp_path):
    path = tmp_path / "store.jxdb"
    with jxdb.Store(path, "People", writable=True) as store:
        assert store.writable and not store.journaled
        person = store.register_type("person")
        assert store.register_type("person") == person == store.type("person")
        city = store.register_type(b"city", flags=0)
        ada = store.add(person, b"\x24\x00", {1: b"Ada", 2: "London"})
        bob = store.add("person", bytearray(b"\x30\x00"), [(1, b"Bob")])
        store.add(city, b"", {})
        assert store.data(ada) == b"\x24\x00" and store.type_of(ada) == person
        assert store.var_entries(ada) == [(1, b"Ada"), (2, b"London")]
        assert store.var_data(ada, 2) == b"London" and store.var_data(bob, 2) is None
        # A larger fixed part moves the record; its variable data stays.
        ada = store.update(ada, b"\x25" * 200)
        assert store.data(ada) == b"\x25" * 200
        assert store.var_entries(ada) == [(1, b"Ada"), (2, b"London")]
        bob = store.set_var_data(bob, 2, b"Paris" * 100)
        bob = store.set_var_data(bob, 1, None)
        assert store.var_entries(bob) == [(2, b"Paris" * 100)]
        assert sorted(store.records(person)) == sorted([ada, bob])
        # The record just given may be erased while the walk goes on.
        for offset in store.records("person"):
            if store.var_data(offset, 1) is None:
                store.erase(offset)
        assert list(store.records(person)) == [ada]
        record = store.record_bytes(ada)
        assert record[28:228] == b"\x25" * 200
    with jxdb.Store(path) as store:  # read-only, under the name the file holds
        info = store.info()
        assert info["name"] == "People"
        assert [(t["name"], t["count"]) for t in info["types"]] == [("person", 1), ("city", 1)]
        with pytest.raises(jxdb.ReadOnly):
            store.add("person", b"")
        with pytest.raises(jxdb.ReadOnly):
            store.register_type("new")
    tool = os.environ.get("JXDB_TOOL")
    if tool:
        check = subprocess.run([tool, "check", str(path)], capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr


@pytest.mark.parametrize("call", [
    lambda s: s.register_type("t" * 22),    # longer than a type name holds
    lambda s: s.add(5, b""),                # no such type
    lambda s: s.add("person", b"", {0: b"x"}),  # tag 0 ends the chain
    lambda s: s.erase(3),                   # inside the header
    lambda s: s.update(300, b""),
    lambda s: s.set_var_data(1 << 20, 1, b"x"),
    # Numbers the file's fields cannot hold: refused as bad arguments, not as the wrong type.
    lambda s: s.data(-1),
    lambda s: s.erase(1 << 32),
    lambda s: s.var_data(300, 1 << 15),
    lambda s: s.add("person", b"", {1 << 16: b"x"}),
    lambda s: s.register_type("flags", -1),
    lambda s: s.type(1 << 40),
])
def test_the_store_refuses_bad_arguments(tmp_path, call):
    with jxdb.Store(tmp_path / "store.jxdb", writable=True) as store:
        store.register_type("person")
        with pytest.raises(jxdb.BadArgument):
            call(store)
        assert store.info()["types"][0]["count"] == 0


def test_a_journaled_block_commits_or_rolls_back(tmp_path):
    path = tmp_path / "store.jxdb"
    with jxdb.Store(path, "J", writable=True, journaled=True) as store:
        kind = store.register_type("kept")
        store.add(kind, b"1")
        store.commit()
        store.add(kind, b"2")
        store.rollback()
        store.add(kind, b"3")
    with pytest.raises(RuntimeError):
        with jxdb.Store(path, writable=True, journaled=True) as store:
            store.add("kept", b"4")
            raise RuntimeError("the block fails")
    with jxdb.Store(path) as store:
        assert sorted(store.data(o) for o in store.records("kept")) == [b"1", b"3"]
    store = jxdb.Store(path)
    walk = store.records("kept")
    store.close()
    with pytest.raises(jxdb.Closed):
        next(walk)


def test_a_reader_sees_one_commit_until_it_refreshes(tmp_path):
    path = tmp_path / "store.jxdb"
    with jxdb.Store(path, "R", writable=True, journaled=True) as writer:
        kind = writer.register_type("kind")
        writer.add(kind, b"old")
        writer.commit()
        with jxdb.Store(path) as reader:
            writer.add(kind, b"new")
            writer.commit()
            assert [reader.data(o) for o in reader.records("kind")] == [b"old"]
            assert reader.refresh()
            assert sorted(reader.data(o) for o in reader.records("kind")) == [b"new", b"old"]
            assert reader.info()["types"][0]["count"] == 2
            assert not reader.refresh()
