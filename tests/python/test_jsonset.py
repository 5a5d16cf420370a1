"""JSON image sets between the library and tifffile: a set the library writes
(examples/make_set) is read back by tifffile file by file with the same
pixels, and a set written here (a document and tifffile frames) is read by
the library (tests/jsonset/tool/set_tool prints what it sees). ctest passes
the tools in QX5_MAKE_SET and QX5_SET_TOOL."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import tifffile


def _tool(variable: str) -> str:
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.fail(f"{variable} must name the built tool (run the tests through ctest)")
    return path


def _expected(t: int, c: int, width: int = 64, height: int = 48) -> np.ndarray:
    """make_set's pixel rule: 1000 t + 100 c + x + y."""
    y, x = np.mgrid[0:height, 0:width]
    return (1000 * t + 100 * c + x + y).astype(np.uint16)


def test_library_written_set_reads_back_in_tifffile(tmp_path: Path) -> None:
    run = subprocess.run([_tool("QX5_MAKE_SET"), str(tmp_path)], check=True, capture_output=True, text=True)
    assert "pixels read back as written" in run.stdout

    document = json.loads((tmp_path / "set.json").read_text())
    assert document["attributes"]["componentCount"] == 2
    names = [entry["files"] for entry in document["frames"]]
    assert names == [[f"seq00{t}_c1.tif", f"seq00{t}_c2.tif"] for t in (1, 2, 3)]
    for t, files in enumerate(names):
        for c, name in enumerate(files):
            pixels = tifffile.imread(tmp_path / name)
            assert pixels.dtype == np.uint16
            np.testing.assert_array_equal(pixels, _expected(t, c))


def test_set_written_by_tifffile_reads_in_the_library(tmp_path: Path) -> None:
    width, height = 5, 4
    rng = np.random.default_rng(7)
    # Frame 0: one file per channel; frame 1: one file holding both channels.
    planes = rng.integers(0, 65535, size=(2, 2, height, width), dtype=np.uint16)
    tifffile.imwrite(tmp_path / "t0_c1.tif", planes[0, 0])
    tifffile.imwrite(tmp_path / "t0_c2.tif", planes[0, 1])
    tifffile.imwrite(tmp_path / "t1.tif", np.stack([planes[1, 0], planes[1, 1]], axis=-1),
                     photometric="minisblack", planarconfig="contig")
    document = {
        "attributes": {"bitsPerComponentInMemory": 16, "bitsPerComponentSignificant": 16,
                       "componentCount": 2, "heightPx": height, "widthPx": width, "sequenceCount": 2},
        "experiment": [{"type": "TimeLoop", "count": 2}],
        "frames": [{"files": ["t0_c1.tif", "t0_c2.tif"]}, {"files": ["t1.tif"]}],
    }
    (tmp_path / "set.json").write_text(json.dumps(document))

    run = subprocess.run([_tool("QX5_SET_TOOL"), str(tmp_path / "set.json")], check=True,
                         capture_output=True, text=True)
    seen = json.loads(run.stdout)
    assert seen["sequenceCount"] == 2
    assert seen["loopIndexes"] == [[0], [1]]
    assert seen["attributes"]["widthBytes"] == 2 * 2 * width
    for t in range(2):
        frame = np.array(seen["frames"][t], dtype=np.uint16)
        assert frame.shape == (height, width, 2)
        np.testing.assert_array_equal(np.moveaxis(frame, -1, 0), planes[t])


def test_frames_in_a_sibling_folder_are_read(tmp_path: Path) -> None:
    """A set whose frames live beside its folder ("../raw/c0.tif") is read
    like one naming them by absolute paths."""
    width, height = 3, 2
    (tmp_path / "raw").mkdir()
    (tmp_path / "sets").mkdir()
    planes = np.arange(2 * height * width, dtype=np.uint16).reshape(2, height, width) * 257
    for t in range(2):
        tifffile.imwrite(tmp_path / "raw" / f"c{t}.tif", planes[t])
    document = {
        "attributes": {"bitsPerComponentInMemory": 16, "bitsPerComponentSignificant": 16,
                       "componentCount": 1, "heightPx": height, "widthPx": width, "sequenceCount": 2},
        "frames": [{"files": ["../raw/c0.tif"]}, {"files": ["../raw/c1.tif"]}],
    }
    (tmp_path / "sets" / "set.json").write_text(json.dumps(document))

    run = subprocess.run([_tool("QX5_SET_TOOL"), str(tmp_path / "sets" / "set.json")], check=True,
                         capture_output=True, text=True)
    seen = json.loads(run.stdout)
    for t in range(2):
        np.testing.assert_array_equal(np.array(seen["frames"][t], dtype=np.uint16)[..., 0], planes[t])
