"""A small host of the Python package, fully typed: mypy --strict passes on it (tested)."""
import pathlib
import sys
import tempfile
from typing import Dict, List, Optional

import jxdb


def store_notes(folder: pathlib.Path) -> Dict[str, bytes]:
    path = folder / "notes.jxdb"
    with jxdb.FolderTree(path) as tree:  # os.PathLike names the file
        tree["letters/2024/hello.txt"] = b"hello world"
        tree.put("letters/readme", "read me", mode=0o644)
        del tree["letters/readme"]
        sizes: List[int] = [entry.size for entry in tree.walk() if not entry.is_folder]
        assert sizes == [11]
    with jxdb.FolderTree(path, writable=False) as tree:
        missing: Optional[bytes] = tree.get("letters/none")
        assert missing is None
        try:
            tree["letters/none"]
        except jxdb.NotFound as error:  # also a KeyError
            assert error.message_id is None
        return dict(tree.items())


def store_records(folder: pathlib.Path) -> List[bytes]:
    with jxdb.Store(folder / "records.jxdb", "Records", writable=True, journaled=True) as store:
        person = store.register_type("person")
        offset = store.add(person, b"\x2a\x00\x00\x00", {1: b"Ada"})
        offset = store.set_var_data(offset, 2, "London")
        names = [store.var_data(o, 1) or b"" for o in store.records("person")]
        info: jxdb.StoreInfo = store.info()
        assert info["types"][0]["name"] == "person" and store.type_of(offset) == person
    return names


def main() -> int:
    print("jxdb", jxdb.__version__)
    with tempfile.TemporaryDirectory() as name:
        folder = pathlib.Path(name)
        print(store_notes(folder))
        print(store_records(folder))
    try:
        jxdb.Store(pathlib.Path("/nonexistent/missing.jxdb"))
    except FileNotFoundError as error:
        print("missing:", error.filename)
    return 0


if __name__ == "__main__":
    sys.exit(main())
