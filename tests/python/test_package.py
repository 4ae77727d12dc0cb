"""The package as a whole: the binding matches the export table and the library, the types
check under mypy --strict, and demonstration mode works without any generator. These do
not depend on the line, so the CAN run leaves them to the serial run."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kestro
from kestro._binding import SIGNATURES

SOURCE = Path(os.environ.get("KESTRO_SOURCE_DIR", Path(__file__).resolve().parents[2]))
PACKAGE = SOURCE / "python"


@pytest.fixture(autouse=True)
def serial_run_only(kestro_transport: str) -> None:
    if kestro_transport != "serial":
        pytest.skip("line-independent: checked in the serial run")


def test_binding_is_generated_from_the_current_table() -> None:
    r = subprocess.run([sys.executable, str(PACKAGE / "generate_binding.py"), "--source", str(SOURCE), "--check"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def test_binding_covers_exactly_what_the_library_exports() -> None:
    library = kestro.library_path()
    out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.split()[1:2] == ["T"]}
    assert exported == set(SIGNATURES)


def test_mypy_strict_is_clean(tmp_path: Path) -> None:
    cache = os.environ.get("KESTRO_MYPY_CACHE") or str(tmp_path)  # ctest keeps one in the build tree
    r = subprocess.run(["/usr/bin/python3", "-m", "mypy", "--strict", "--cache-dir", cache,
                        str(PACKAGE / "kestro"), str(PACKAGE / "generate_binding.py"), __file__],
                       capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_demonstration_mode() -> None:
    with kestro.Generator.demo() as gen:
        host = gen.host_dir
        assert gen.demo_mode
        # The demo picture.
        assert (gen.kv, gen.ma, gen.ms, gen.mas) == (75, 10.0, 63.0, 25.0)
        gen.kv = 90
        assert gen.kv == 90
        # The demo rules refuse a kV outside 40..150: the value stays, error 203 is posted.
        with pytest.raises(kestro.RefusedError) as refused:
            gen.kv = 151
        assert refused.value.held == 90 and refused.value.code == 90
        n = gen.wait_for(kestro.Kind.ERROR, timeout=5)
        assert n.code == 203 and "kV outside" in n.meaning
        with pytest.raises(kestro.KestroError, match="another kestro.Generator"):
            kestro.Generator.demo().open()
    assert not host.exists()


def test_a_second_session_rebuilds_from_its_own_host_directory(tmp_path: Path) -> None:
    with kestro.Generator.demo() as gen:
        gen.kv = 100
    # The next session's settings are read afresh: here a serial line to nowhere.
    host = kestro.write_host_directory(tmp_path / "host")
    with pytest.raises(kestro.StartupError) as failed:
        kestro.Generator(host, port=str(tmp_path / "no-such-device")).open()
    assert failed.value.code == 0
    with kestro.Generator.demo() as gen:
        assert gen.kv == 75


def test_notification_meanings() -> None:
    n = kestro.Notification(kestro.WM_GEN_NOTIFY, 2, 3)
    assert n.event is kestro.Event.READY_TO_EXPOSE and n.kind is kestro.Kind.PREPARE
    assert n.matches((2, 3)) and n.matches(kestro.Kind.PREPARE) and not n.matches(kestro.Event.PREPARING)
    error = kestro.Notification(kestro.WM_GEN_NOTIFY, 6, 220, "Thermal warning")
    assert error.event is None and error.meaning == "generator error 220: Thermal warning"
    console = kestro.Notification(kestro.WM_CONSOLE_NOTIFY, 1, 2)
    assert console.kind is None and console.event is None and not console.matches((1, 2))


def test_pip_installs_it_without_an_index(tmp_path: Path) -> None:
    """pip install --no-build-isolation with Debian's setuptools and no package index; the
    installed plugin is found by its entry point. (--target: Debian's python3 refuses
    installs into itself; docs/python.md shows the same into a virtual environment.)"""
    source = tmp_path / "src"
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", ".*"))
    target = tmp_path / "site"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    r = subprocess.run(["/usr/bin/python3", "-m", "pip", "install", "--no-index", "--no-build-isolation",
                        "--no-cache-dir", "--target", str(target), str(source)],
                       capture_output=True, text=True, env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (target / "kestro" / "py.typed").exists()
    probe = ("import importlib.metadata as m, kestro; "
             "print(kestro.__file__); print([e.value for e in m.entry_points(group='pytest11') if e.name == 'kestro'])")
    out = subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True, text=True, check=True, cwd=tmp_path,
                         env=dict(env, PYTHONPATH=str(target))).stdout.splitlines()
    assert out == [str(target / "kestro" / "__init__.py"), "['kestro.pytest_plugin']"]


def test_versions_agree() -> None:
    version = (SOURCE / "VERSION").read_text().split()[0]
    assert kestro.__version__ == version
    assert f'version = "{version}"' in (PACKAGE / "pyproject.toml").read_text()


def test_structures_match_the_c_layout(tmp_path: Path) -> None:
    """Every field of the ctypes structures sits where the C compiler puts it."""
    import ctypes

    from kestro import _types

    structs = {"KestroString": _types.KestroString, "KestroUIntArray": _types.KestroUIntArray,
               "KestroMessage": _types.KestroMessage, "KestroLinkStatistics": _types.KestroLinkStatistics,
               "KestroTransferProgress": _types.KestroTransferProgress, "_APRDataInfo": _types.APRDataInfo,
               "_APRSourceData": _types.APRSourceData}
    lines = ["#include <stddef.h>", "#include <stdio.h>", "#include <kestro/kestro.h>", "int main(void) {"]
    expected = []
    for c_name, py in structs.items():
        lines.append(f'    printf("{c_name} %zu\\n", sizeof({c_name}));')
        expected.append(f"{c_name} {ctypes.sizeof(py)}")
        for field, *_ in py._fields_:
            lines.append(f'    printf("{c_name}.{field} %zu\\n", offsetof({c_name}, {field}));')
            expected.append(f"{c_name}.{field} {getattr(py, field).offset}")
    lines.append("    return 0;\n}")
    (tmp_path / "layout.c").write_text("\n".join(lines))
    generated = Path(kestro.library_path()).resolve().parent / "generated"  # kestro_exports.h of the build
    subprocess.run(["cc", "-o", str(tmp_path / "layout"), str(tmp_path / "layout.c"), f"-I{SOURCE / 'include'}",
                    f"-I{generated}"], check=True)
    out = subprocess.run([str(tmp_path / "layout")], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == expected
