"""`pip install --no-build-isolation .` into a fresh venv that sees Debian's
packages, offline; the installed package then reads a file with no trace of
the build tree. pip runs on a temporary copy of what it reads (setup.py,
pyproject.toml, README.md, src/), since setuptools writes its build folders
and egg-info beside the sources: the checkout stays as it was, and a
read-only one passes. The extension comes out of this build's own CMake
folder (QX5_BUILD_DIR), so nothing is compiled twice."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE_INPUTS = ("setup.py", "pyproject.toml", "README.md", "src")


def writable_copy(source: Path, target: Path) -> Path:
    """The package inputs of `source` under `target`, writable whatever the
    checkout's own permissions."""
    target.mkdir()
    for name in PACKAGE_INPUTS:
        if (source / name).is_dir():
            shutil.copytree(source / name, target / name, copy_function=shutil.copyfile,
                            ignore=shutil.ignore_patterns("__pycache__", "*.egg-info"))
        else:
            shutil.copyfile(source / name, target / name)
    for folder, _, _ in os.walk(target):
        os.chmod(folder, os.stat(folder).st_mode | stat.S_IWUSR)
    return target


def listing(root: Path) -> set:
    """What pip could write into: the top level and the package inputs."""
    names = {p.name for p in root.iterdir()}
    for name in PACKAGE_INPUTS:
        if (root / name).is_dir():
            names |= {str(p.relative_to(root)) for p in (root / name).rglob("*")}
    return names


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
    before = listing(Path(source))
    package = writable_copy(Path(source), tmp_path / "sources")
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(QX5_CMAKE_BUILD_DIR=build, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    # pip and the CMake build it starts load nothing of ours: in the sanitizer
    # build they run without its preloaded runtime (whose leak check would
    # report the build tools' own leaks at exit).
    pip_env = {k: v for k, v in env.items() if k != "LD_PRELOAD"}
    subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "-q", str(package)], cwd=tmp_path, env=pip_env,
        check=True,
    )
    assert listing(Path(source)) == before, "pip wrote into the checkout"
    result = subprocess.run(
        [python, "-c", READ, str(files.example())], cwd=tmp_path, env=env, capture_output=True, text=True, check=True
    )
    module, frame = result.stdout.splitlines()
    assert Path(module).is_relative_to(venv)
    assert frame == "(48, 64, 2, 1) ['DAPI', 'GFP']"
