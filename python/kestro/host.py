"""Host directories: the settings files the library reads below KESTRO_HOST_DIR."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Union

PathLike = Union[str, "os.PathLike[str]"]

# Error texts for the codes the library raises itself and a few of the generator's.
_KNOWN_ERRORS = {
    49: "1:Manual fluoroscopy kV or mA change refused while ABS is on",
    200: "1:Generator error 200",
    203: "2:kV outside the allowed range",
    204: "2:mA outside the allowed range",
    205: "2:Exposure time outside the time table",
    206: "2:mAs outside the mAs table",
    212: "3:AEC density outside -8..8",
    213: "3:Value not allowed",
    219: "2:Fluoroscopy pulse rate outside the table",
    220: "2:Thermal warning: wait for the tube to cool",
}


def _lines(*text: str) -> str:
    return "".join(line + "\r\n" for line in text)


def _error_messages() -> str:
    # Keys 1..73 hold errors 1..73, 74..79 errors 100..105, 80.. errors 200.. (key + 120).
    out = _lines("; Error texts by number. Key 0 is the count.", "[Error Messages]", "0=100")
    for key in range(1, 101):
        number = key if key <= 73 else key + 26 if key <= 79 else key + 120
        out += f"{key}={_KNOWN_ERRORS.get(number, f'1:Generator error {number}')}\r\n"
    return out


def write_host_directory(
    path: PathLike,
    *,
    serial: bool = True,
    demo: bool = False,
    com: int = 1,
    baud: int = 19200,
    parity: str = "none",
    data_bits: int = 8,
    stop_bits: str = "1",
    compatibility_check: bool = False,
) -> Path:
    """Writes a complete host directory at `path` (created when missing; existing settings
    files are replaced): the path index Gen/INI/Path.ini, the function, local and path
    settings, error texts, and the Trace directory. `serial` False selects the CAN link
    (the bus then comes from KESTRO_CAN). Returns the directory."""
    root = Path(path)
    files = {
        "Gen/INI/Path.ini": _lines(
            "[INI Path]",
            "FunctionConfigPath=\\Gen\\INI\\FunctionConfig.ini",
            "LocalConfigPath=\\Gen\\INI\\LocalConfig.ini",
            "PathIniPath=\\Gen\\INI\\PathConfig.ini",
        ),
        "Gen/INI/FunctionConfig.ini": _lines(
            "[Function]",
            f"Demo Enable={int(demo)}",
            f"Comp Transfer={int(compatibility_check)}",
            "Total Trace=10",
            "TraceSTHECommandFlag=0",
        ),
        "Gen/INI/LocalConfig.ini": _lines(
            "[Communication]",
            "; 0: CAN link; any other value: serial link.",
            f"Communication Type={1 if serial else 0}",
            "[Serial comm]",
            f"com={com}",
            f"baud={baud}",
            f"databit={data_bits}",
            f"stopbit={stop_bits}",
            f"parity={parity}",
        ),
        "Gen/INI/PathConfig.ini": _lines(
            "[LocalPath]", "TracePath=\\Trace\\", "[ErrorCodePath]", "PCInfoPath=\\Gen\\INI\\ErrorMessages.ini"
        ),
        "Gen/INI/ErrorMessages.ini": _error_messages(),
    }
    for relative, text in files.items():
        target = root / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(text.encode("ascii"))
    (root / "Trace").mkdir(parents=True, exist_ok=True)
    return root
