"""Exceptions of the kestro package. Each carries the result code of the export that failed."""

from __future__ import annotations

from typing import Optional


class KestroError(Exception):
    """An export reported failure. `code` is its result, `function` the export's name."""

    def __init__(self, message: str, code: Optional[int] = None, function: str = "") -> None:
        super().__init__(message)
        self.code = code
        self.function = function


class LibraryError(KestroError):
    """libkestro.so could not be loaded or lacks an export."""


class StartupError(KestroError):
    """IO_InitGenerator did not return 1: 0 port, -1 threads, -2 no answer, -5 compatibility."""


class NoAnswerError(KestroError):
    """The generator did not answer a command (the export returned its failure value)."""


class RefusedError(KestroError):
    """The value asked for was not applied; `held` is the value the library holds instead."""

    def __init__(self, message: str, code: Optional[int], function: str, held: float) -> None:
        super().__init__(message, code, function)
        self.held = held


class TransferError(KestroError):
    """An export, import, data-packet or tube-file operation failed (see the day's trace)."""
