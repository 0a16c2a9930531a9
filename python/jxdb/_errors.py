"""The exceptions of jxdb: one class for each message id of the library, all under Error."""
from __future__ import annotations

import errno
from typing import Dict, Optional, Type

__all__ = [
    "Error", "NotFound", "FileMissing", "Damaged", "Busy", "BadArgument", "NoRoom", "ReadOnly",
    "Closed", "FileError", "OutOfMemory",
]


class Error(Exception):
    """Every error of jxdb. message_id is the library's message id (None for an error that the
    Python package finds itself, such as a missing key); detail is the part of the message that
    says where or what, and str() gives the whole message."""

    message_id: Optional[int]
    detail: str

    def __init__(self, message: str, message_id: Optional[int] = None, detail: str = "") -> None:
        """The error with its whole message, the library's message id and the detail."""
        super().__init__(message)
        self.message_id = message_id
        self.detail = detail

    # KeyError quotes its message in str(): the message reads as written in every class.
    __str__ = BaseException.__str__


class NotFound(Error, KeyError):
    """A path or key that names nothing: also a KeyError, as a mapping raises for a missing key."""


class FileMissing(NotFound, FileNotFoundError):
    """The database file does not exist and was opened read-only (message id 18028); also a
    FileNotFoundError, with errno ENOENT and the file in filename."""


class Damaged(Error):
    """The file is no database of the name asked for (too short, a foreign signature, another
    database name: 18024), or contradicts itself where a call reads it (18037)."""


class Busy(Error):
    """Another object or process has the file open for writing (18039): one writer at a time;
    open it with writable=False to read it meanwhile."""


class BadArgument(Error, ValueError):
    """An argument the library refuses (18031 and the tree's refusals 18032 to 18035, the
    growth step 18026, a name too long 18027 or with no UTF-8 form 18038); also a ValueError."""


class NoRoom(Error, OSError):
    """The file could not grow: the disk is full or a file-size limit was reached (18023; 18022
    when the file could not even be mapped again, and then only close() may follow). Also an
    OSError."""


class ReadOnly(Error):
    """A change to a database opened read-only (18025)."""


class Closed(Error, ValueError):
    """A call on a closed tree or store (18036); also a ValueError, as for a closed file."""


class FileError(Error, OSError):
    """The operating system refused a file or mapping call (18029); also an OSError."""


class OutOfMemory(Error, MemoryError):
    """The heap could not supply a block (18030); also a MemoryError."""


_CLASSES: Dict[int, Type[Error]] = {
    18022: NoRoom, 18023: NoRoom, 18024: Damaged, 18025: ReadOnly, 18026: BadArgument,
    18027: BadArgument, 18028: FileMissing, 18029: FileError, 18030: OutOfMemory,
    18031: BadArgument, 18032: BadArgument, 18033: BadArgument, 18034: BadArgument,
    18035: BadArgument, 18036: Closed, 18037: Damaged, 18038: BadArgument, 18039: Busy,
}

# The library's texts that name its C++ calls, as a Python user reads them.
_TEXTS: Dict[int, str] = {
    18022: "The database file could not be enlarged and could not be mapped again; close() it "
           "and open it anew",
    18026: "The database file does not exist and cannot be created with grow_step=0; give a "
           "grow_step of at least 1",
    18034: "The folder still has members; erase them first, or use erase(path, recursive=True)",
    18035: "The record is attached in a hierarchy; erase it through the tree",
    18036: "The tree or store is closed",
    18039: "The database is open for writing elsewhere; one writer at a time can open it (open "
           "it with writable=False to read it)",
}


def _from_library(message_id: int, detail: str, text: str) -> Error:
    """The exception for a library error: its class by message id, its text in Python's words."""
    cls = _CLASSES.get(message_id, Error)
    if message_id in _TEXTS:
        separator = " " if message_id == 18037 else ": "
        text = _TEXTS[message_id] + (separator + detail if detail else "")
    error = cls(text, message_id, detail)
    if isinstance(error, FileMissing):
        error.errno = errno.ENOENT
        error.strerror = text
        error.filename = detail or None
    elif isinstance(error, OSError):
        error.strerror = text
    return error


# The classes are jxdb's: they show (and pickle) under the package's name.
for _name in __all__:
    globals()[_name].__module__ = "jxdb"
