#!/usr/bin/env python3
"""Writes kestro/_binding.py, the ctypes binding of every function libkestro.so exports.

The functions come from two places, the same two the C header is made of:
- the export table src/api/exports.tsv: its implemented rows of kind "c" (the other kinds
  are C++ class members of the Windows DLL and are not exported by libkestro.so);
- the POSIX extensions declared with KESTRO_API in include/kestro/kestro.h (message
  windows, link statistics, transfer progress).

Each function gets its ctypes argument and result types, and a typed method of the class
Binding that calls it. Usage:

    generate_binding.py [--source TOP] [--check]     (TOP: the checkout, default ..)

--check writes nothing and fails when kestro/_binding.py differs from what it would
write (the package's tests run this, so the checked-in binding cannot drift)."""

from __future__ import annotations

import argparse
import difflib
import re
import sys
from pathlib import Path
from typing import NamedTuple

HERE = Path(__file__).resolve().parent
OUTPUT = HERE / "kestro" / "_binding.py"

# C type -> (ctypes expression, Python type of the value)
SCALARS = {
    "int": ("ctypes.c_int", "int"),
    "unsigned int": ("ctypes.c_uint", "int"),
    "unsigned char": ("ctypes.c_ubyte", "int"),
    "char": ("ctypes.c_char", "bytes"),
    "int32_t": ("ctypes.c_int32", "int"),
    "uint32_t": ("ctypes.c_uint32", "int"),
    "UINT": ("ctypes.c_uint32", "int"),
    "float": ("ctypes.c_float", "float"),
    "double": ("ctypes.c_double", "float"),
    "HWND": ("ctypes.c_void_p", "Optional[int]"),
}
# Texts passed in: bytes (or None).
TEXT_ARGS = {"const char*", "KestroStringArg", "const unsigned char*"}
# Structures of kestro/_types.py by their C names.
STRUCTS = {
    "KestroString": "KestroString",
    "KestroUIntArray": "KestroUIntArray",
    "KestroMessage": "KestroMessage",
    "KestroLinkStatistics": "KestroLinkStatistics",
    "KestroTransferProgress": "KestroTransferProgress",
    "_APRDataInfo": "APRDataInfo",
    "_APRSourceData": "APRSourceData",
}
POINTEE = {**{c: t for c, (t, _) in SCALARS.items()}, **{c: f"_types.{p}" for c, p in STRUCTS.items()}}


class Function(NamedTuple):
    name: str
    result: str
    args: list[tuple[str, str]]  # (C type, name)
    origin: str


def normalise(text: str) -> str:
    text = re.sub(r"\s+", " ", text.strip())
    return text.replace(" *", "*")


def parse_declaration(decl: str, origin: str) -> Function:
    decl = normalise(decl.replace("KESTRO_CALL", " "))
    m = re.fullmatch(r"(.+?) ?\b([A-Za-z_]\w*)\((.*)\)", decl)
    if not m:
        raise SystemExit(f"{origin}: cannot read the declaration {decl!r}")
    result, name, arglist = normalise(m.group(1)), m.group(2), normalise(m.group(3))
    args: list[tuple[str, str]] = []
    if arglist not in ("void", ""):
        for arg in arglist.split(","):
            a = re.fullmatch(r"(.*[ *])([A-Za-z_]\w*)", normalise(arg))
            if not a:
                raise SystemExit(f"{origin}: argument {arg!r} of {name} has no name")
            args.append((normalise(a.group(1)), a.group(2)))
    return Function(name, result, args, origin)


def read_table(path: Path) -> list[Function]:
    functions: list[Function] = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        cols = line.split("\t")
        if len(cols) < 5:
            raise SystemExit(f"{path}:{number}: {len(cols)} columns")
        if cols[2] != "c" or cols[4] != "yes":
            continue
        functions.append(parse_declaration(cols[3], f"{path.name}:{number}"))
    return functions


def read_header(path: Path) -> list[Function]:
    text = re.sub(r"/\*.*?\*/", " ", path.read_text(encoding="utf-8"), flags=re.S)
    return [parse_declaration(m.group(1), path.name) for m in re.finditer(r"KESTRO_API\s+([^;]+);", text)]


def ctype_of(ctype: str, where: str) -> tuple[str, str]:
    """(ctypes expression, Python annotation) of an argument type."""
    if ctype in SCALARS:
        return SCALARS[ctype]
    if ctype in TEXT_ARGS:
        return "ctypes.c_char_p", "Optional[bytes]"
    if ctype.endswith("*"):
        base = re.sub(r"^const ", "", ctype[:-1])
        if base in POINTEE:
            return f"ctypes.POINTER({POINTEE[base]})", "Any"
    raise SystemExit(f"{where}: no ctypes form for the type {ctype!r}")


def result_of(ctype: str, where: str) -> tuple[str, str]:
    if ctype == "void":
        return "None", "None"
    if ctype == "const char*":
        return "ctypes.c_char_p", "Optional[bytes]"
    if ctype == "unsigned char*":
        return "ctypes.c_void_p", "Optional[int]"  # an address into the library's memory
    if ctype in STRUCTS:
        return f"_types.{STRUCTS[ctype]}", f"_types.{STRUCTS[ctype]}"
    if ctype in SCALARS:
        return SCALARS[ctype]
    raise SystemExit(f"{where}: no ctypes form for the result type {ctype!r}")


def generate(top: Path) -> str:
    table = read_table(top / "src" / "api" / "exports.tsv")
    extensions = read_header(top / "include" / "kestro" / "kestro.h")
    functions: dict[str, Function] = {}
    for f in table + extensions:
        seen = functions.get(f.name)
        if seen and (seen.result, seen.args) != (f.result, f.args):
            raise SystemExit(f"{f.origin}: {f.name} declared differently at {seen.origin}")
        functions.setdefault(f.name, f)

    out = [
        '"""The ctypes binding of every function libkestro.so exports.',
        "",
        "Generated by python/generate_binding.py from src/api/exports.tsv and",
        "include/kestro/kestro.h; do not edit. Regenerate after changing either.",
        '"""',
        "",
        "# fmt: off",
        "from __future__ import annotations",
        "",
        "import ctypes",
        "from typing import Any, Optional",
        "",
        "from . import _types",
        "",
        "# name: (result type, argument types)",
        "SIGNATURES: dict[str, tuple[Any, list[Any]]] = {",
    ]
    for f in functions.values():
        res = result_of(f.result, f.origin)[0]
        args = ", ".join(ctype_of(t, f.origin)[0] for t, _ in f.args)
        out.append(f'    "{f.name}": ({res}, [{args}]),')
    out += [
        "}",
        "",
        "",
        "class Binding:",
        '    """The exports as typed methods, named and ordered as the C interface has them."""',
        "",
        "    def __init__(self, library: ctypes.CDLL) -> None:",
        "        self.library = library",
        "        for name, (result, arguments) in SIGNATURES.items():",
        "            function = getattr(library, name)",
        "            function.restype = result",
        "            function.argtypes = arguments",
    ]
    for f in functions.values():
        restype, annotation = result_of(f.result, f.origin)
        params = "".join(f", {n}: {ctype_of(t, f.origin)[1]}" for t, n in f.args)
        call = f"self.library.{f.name}({', '.join(n for _, n in f.args)})"
        out += ["", f"    def {f.name}(self{params}) -> {annotation}:"]
        out.append(f'        """{f.result} {f.name}({", ".join(f"{t} {n}" for t, n in f.args) or "void"})"""')
        if annotation == "None":
            out.append(f"        {call}")
        elif annotation in ("int", "float"):
            out.append(f"        return {annotation}({call})")
        else:
            out += [f"        result: {annotation} = {call}", "        return result"]
    return "\n".join(out) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=Path, default=HERE.parent, help="the top of the checkout")
    parser.add_argument("--check", action="store_true", help="compare, write nothing")
    parser.add_argument("--output", type=Path, default=OUTPUT)
    options = parser.parse_args()
    text = generate(options.source)
    if options.check:
        current = options.output.read_text(encoding="utf-8") if options.output.exists() else ""
        if current != text:
            sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), text.splitlines(True),
                                                       str(options.output), "generated"))
            print(f"{options.output} is out of date: run python/generate_binding.py", file=sys.stderr)
            return 1
        return 0
    options.output.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
