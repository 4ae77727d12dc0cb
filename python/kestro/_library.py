"""Finding and loading libkestro.so once per process."""

from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path
from typing import Optional

from ._binding import SIGNATURES, Binding
from .errors import LibraryError

SONAME = "libkestro.so.0"

_lock = threading.Lock()
_binding: Optional[Binding] = None
_path: Optional[str] = None


def library_path() -> str:
    """The library to load: KESTRO_LIBRARY when set; else the library of the install this
    package belongs to (PREFIX/lib/python3/dist-packages/kestro -> PREFIX/lib), when there
    is one; else libkestro.so.0 from the system's search path."""
    named = os.environ.get("KESTRO_LIBRARY")
    if named:
        return named
    here = Path(__file__).resolve().parent
    if len(here.parents) > 2 and here.parents[1].name == "python3":
        beside = here.parents[2] / SONAME
        if beside.exists():
            return str(beside)
    return SONAME


def load() -> Binding:
    """Loads the library on the first call (its objects are built then, from the host
    directory KESTRO_HOST_DIR names) and binds every export; later calls return the same."""
    global _binding, _path
    with _lock:
        if _binding is None:
            path = library_path()
            try:
                library = ctypes.CDLL(path)
            except OSError as e:
                raise LibraryError(f"cannot load {path}: {e} (set KESTRO_LIBRARY to the library's path)") from e
            missing = [name for name in SIGNATURES if not hasattr(library, name)]
            if missing:
                raise LibraryError(f"{path} lacks exports this package binds: {', '.join(missing)}")
            _binding = Binding(library)
            _path = path
        return _binding


def loaded_path() -> Optional[str]:
    """The path the library was loaded from, or None before the first load."""
    return _path
