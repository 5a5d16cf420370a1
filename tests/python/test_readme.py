"""The README's Python examples, run as scripts exactly as the README shows
them, on the example files that examples/make_qx5 and examples/make_tiff
write (the install test builds and runs the C and C++ examples)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"


def snippet(name: str) -> str:
    match = re.search(rf"<!-- snippet: {re.escape(name)} -->\n```\w*\n(.*?)\n```", README.read_text(), re.S)
    assert match, f"README.md has no snippet {name}"
    return match.group(1) + "\n"


def test_readme_python_example_runs(tmp_path: Path) -> None:
    make_qx5 = os.environ.get("QX5_MAKE_QX5")
    if not make_qx5 or not os.path.exists(make_qx5):
        pytest.fail("QX5_MAKE_QX5 must name the built example writer (run the tests through ctest)")
    subprocess.run([make_qx5, "example.qx5"], cwd=tmp_path, check=True)
    (tmp_path / "read_qx5.py").write_text(snippet("read_qx5.py"))
    run = subprocess.run(
        [sys.executable, "read_qx5.py"], cwd=tmp_path, capture_output=True, text=True, check=False
    )
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "6 frames of 64 x 48, channels ['DAPI', 'GFP']"
    assert lines[1] == "frame 4 at {'TimeLoop': 1, 'ZStackLoop': 1} (48, 64, 2, 1) uint16"
    assert lines[2] == "acquired at 110.0 ms"


def test_readme_tiff_example_reads_through_the_library(tmp_path: Path) -> None:
    build = os.environ.get("QX5_BUILD_DIR")
    make_tiff = Path(build or "") / "examples" / "make_tiff"
    if not build or not make_tiff.exists():
        pytest.fail("QX5_BUILD_DIR must name a build with examples/make_tiff (run the tests through ctest)")
    subprocess.run([str(make_tiff), "example.tif"], cwd=tmp_path, check=True, capture_output=True)
    (tmp_path / "read_tiff.py").write_text(snippet("read_tiff.py"))
    run = subprocess.run(
        [sys.executable, "read_tiff.py"], cwd=tmp_path, capture_output=True, text=True, check=False
    )
    assert run.returncode == 0, run.stderr
    # Default arguments choose the library; pixel (x, y) holds 64 y + x.
    assert run.stdout.splitlines() == ["True (48, 64, 1) uint16 [64 65 66]"]
