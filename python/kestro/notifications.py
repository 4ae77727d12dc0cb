"""The notifications the library posts to the host's message window, with their meanings."""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Optional, Tuple, Union

from ._types import WM_CONSOLE_NOTIFY, WM_GEN_NOTIFY


class Kind(enum.IntEnum):
    """The wParam of a generator notification (WM_GEN_NOTIFY)."""

    EXPOSURE = 1
    PREPARE = 2
    FLUORO_PREPARE = 3
    FLUORO = 4
    ERROR_LOG = 5
    ERROR = 6
    CALIBRATION = 7
    HMA = 8
    READY_LIGHT = 9
    RECEPTOR = 11


class Event(enum.Enum):
    """The generator notifications whose lParam is fixed, by (wParam, lParam)."""

    EXPOSURE_ENDED = (1, 1)
    EXPOSURE_STARTED = (1, 2)
    EXPOSURE_WORK_MODE = (1, 3)
    PREPARE_RELEASED = (2, 1)
    PREPARING = (2, 2)
    READY_TO_EXPOSE = (2, 3)
    FLUORO_PREPARE_OFF = (3, 1)
    FLUORO_PREPARE_ON = (3, 2)
    FLUORO_OFF = (4, 1)
    FLUORO_ON = (4, 2)
    CALIBRATION_ENTERED = (7, 2)
    HMA_REPORTED = (8, 1)
    READY_LIGHT = (9, 5)

    @property
    def meaning(self) -> str:
        return _EVENT_MEANINGS[self]


_EVENT_MEANINGS = {
    Event.EXPOSURE_ENDED: "radiography exposure ended",
    Event.EXPOSURE_STARTED: "radiography exposure started",
    Event.EXPOSURE_WORK_MODE: "radiography exposure state 2 (work mode)",
    Event.PREPARE_RELEASED: "prepare released",
    Event.PREPARING: "preparing",
    Event.READY_TO_EXPOSE: "ready to expose",
    Event.FLUORO_PREPARE_OFF: "fluoroscopy prepare off",
    Event.FLUORO_PREPARE_ON: "fluoroscopy prepare on",
    Event.FLUORO_OFF: "fluoroscopy off",
    Event.FLUORO_ON: "fluoroscopy on",
    Event.CALIBRATION_ENTERED: "calibration entered",
    Event.HMA_REPORTED: "HMA reported",
    Event.READY_LIGHT: "ready light lit",
}
_BY_PAIR = {e.value: e for e in Event}


@dataclass(frozen=True)
class Notification:
    """One posted message: `message` is WM_GEN_NOTIFY or WM_CONSOLE_NOTIFY."""

    message: int
    wparam: int
    lparam: int
    text: str = ""  # the error text of an error or log entry, when the library has one

    @property
    def is_console(self) -> bool:
        return self.message == WM_CONSOLE_NOTIFY

    @property
    def kind(self) -> Optional[Kind]:
        if self.message != WM_GEN_NOTIFY:
            return None
        try:
            return Kind(self.wparam)
        except ValueError:
            return None

    @property
    def event(self) -> Optional[Event]:
        """The fixed event this is, or None (errors, log entries, receptors, console)."""
        return _BY_PAIR.get((self.wparam, self.lparam)) if self.message == WM_GEN_NOTIFY else None

    @property
    def code(self) -> int:
        """The lParam: the error or log code, the receptor."""
        return self.lparam

    @property
    def meaning(self) -> str:
        if self.is_console:
            return f"service console ({self.wparam}, {self.lparam})"
        event = self.event
        if event is not None:
            return event.meaning
        kind = self.kind
        suffix = f": {self.text}" if self.text else ""
        if kind is Kind.ERROR:
            return f"generator error {self.lparam}{suffix}"
        if kind is Kind.ERROR_LOG:
            return f"error log entry {self.lparam}{suffix}"
        if kind is Kind.RECEPTOR:
            return f"receptor {self.lparam} selected"
        if kind is not None:
            return f"{kind.name.lower().replace('_', ' ')} ({self.lparam})"
        return f"unknown notification ({self.wparam}, {self.lparam})"

    def matches(self, what: Match) -> bool:
        """True for an Event equal to this, a Kind of this, or a (wParam, lParam) pair."""
        if isinstance(what, Event):
            return self.event is what
        if isinstance(what, Kind):
            return self.kind is what
        return self.message == WM_GEN_NOTIFY and (self.wparam, self.lparam) == tuple(what)

    def __str__(self) -> str:
        return f"({self.wparam}, {self.lparam}) {self.meaning}"


Match = Union[Event, Kind, Tuple[int, int]]
