"""The stored corpora of the Python package's fuzz target (its own and the
Qx5 device's) replayed as scripts/fuzz.sh fuzzes them: each input read on
both roads in a child under the address-space limit, the memory budget and
a deadline (tests/fuzz/fuzz_python_reader.py says what fails an input)."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

from conftest import HANG_DEADLINE

FUZZ = Path(os.environ["QX5_SOURCE_DIR"]) / "tests" / "fuzz"
sys.path.insert(0, str(FUZZ))
import fuzz_python_reader  # noqa: E402

INPUTS = sorted((FUZZ / "corpus" / "python_reader").iterdir()) + sorted((FUZZ / "corpus" / "qx5_device").iterdir())


def test_the_stored_corpus_holds_its_seeds() -> None:
    names = {path.name for path in INPUTS}
    assert set(fuzz_python_reader.SEEDS) <= names


@pytest.mark.parametrize("path", INPUTS, ids=[f"{path.parent.name}/{path.name}" for path in INPUTS])
def test_every_stored_input_passes(path: Path) -> None:
    verdict = fuzz_python_reader.run_child(str(path), HANG_DEADLINE)
    assert verdict.failure is None, verdict.failure
