"""`pip install --no-build-isolation .` from the checkout into a fresh venv
that sees Debian's packages, offline; the installed package then reads a
file with no trace of the build tree. The extension comes out of this
build's own CMake folder (QX5_BUILD_DIR), so nothing is compiled twice."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

READ = """
import sys
import qx5._sdk.latest as latest
reader = latest.QX5Reader(sys.argv[1])
print(latest.__file__)
print(reader._read_image(5).shape, reader.channel_names())
"""


def test_pip_install_into_a_venv(files, tmp_path: Path) -> None:
    source = os.environ.get("QX5_SOURCE_DIR")
    build = os.environ.get("QX5_BUILD_DIR")
    if not source or not build:
        pytest.fail("QX5_SOURCE_DIR and QX5_BUILD_DIR must be set (run the tests through ctest)")
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(QX5_CMAKE_BUILD_DIR=build, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "-q", source], cwd=tmp_path, env=env, check=True
    )
    result = subprocess.run(
        [python, "-c", READ, str(files.example())], cwd=tmp_path, env=env, capture_output=True, text=True, check=True
    )
    module, frame = result.stdout.splitlines()
    assert Path(module).is_relative_to(venv)
    assert frame == "(48, 64, 2, 1) ['DAPI', 'GFP']"
