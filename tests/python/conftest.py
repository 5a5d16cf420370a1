"""Fixture files for the qx5 tests, written once per session by the test
suite's fixture writer qx5_fixture_writer: by default the example
acquisition (two time points of three Z planes, two channels, 64 x 48,
16-bit), with options other geometries, dropped frame chunks and extra
chunks. ctest passes its path in QX5_FIXTURE_WRITER."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path
from typing import Dict, Tuple

import numpy as np
import pytest


def _hang_deadline() -> float:
    value = os.environ.get("TOV_HANG_DEADLINE_SECONDS")
    if not value:
        pytest.fail("TOV_HANG_DEADLINE_SECONDS must give the hang deadline (run the tests through ctest)")
    return float(value)


# How long a test waits for one step (a child's work, a thread's join, a
# subprocess) before it calls it hung: the build's one figure, which the C++
# tests read as TovTest::kHangDeadline (tests/support/HangDeadline.h says what
# it bounds). Work of several steps waits a multiple of it.
HANG_DEADLINE = _hang_deadline()


def _tool(variable: str) -> str:
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.fail(f"{variable} must name the built tool (run the tests through ctest)")
    return path


class Fixtures:
    def __init__(self, root: Path) -> None:
        self.root = root
        self._made: Dict[Tuple[str, ...], Path] = {}

    def _write(self, tool: str, args: Tuple[str, ...]) -> Path:
        key = (tool,) + args
        if key not in self._made:
            path = self.root / f"f{len(self._made)}.qx5"
            subprocess.run([_tool(tool), str(path), *args], check=True)
            self._made[key] = path
        return self._made[key]

    def example(self, *args: str) -> Path:
        """The example acquisition (options --lossless, --bits N)."""
        return self._write("QX5_FIXTURE_WRITER", args)

    def custom(self, *args: str) -> Path:
        """A file from qx5_fixture_writer with other options."""
        return self._write("QX5_FIXTURE_WRITER", args)


@pytest.fixture(scope="session")
def files(tmp_path_factory: pytest.TempPathFactory) -> Fixtures:
    return Fixtures(tmp_path_factory.mktemp("qx5"))


def expected_frame(seq: int, width: int, height: int, channels: int, bits: int, dtype: str) -> np.ndarray:
    """The writers' deterministic samples of frame `seq`, shape (height, width, channels)."""
    y, x, c = np.meshgrid(np.arange(height), np.arange(width), np.arange(channels), indexing="ij")
    values = (seq * 1009 + y * 131 + x * 7 + c * 50021) & ((1 << bits) - 1)
    return values.astype(dtype)
