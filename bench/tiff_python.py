"""TIFF frames from Python, each a ratio against a baseline measured in the
same run (best of several rounds; lower is better):

  imread        a 2048 x 2048 16-bit uncompressed TIFF opened with
                QX5Reader(path, read_using_sdk=True), frame 0 read and the
                reader closed, against tifffile.imread of the same file
                (target <= 1.2)
  kept open     frame 0 read from an open reader, against reading the
                page of an open tifffile.TiffFile

    python3 bench/tiff_python.py [BUILD_DIR]    (default build/release)

BUILD_DIR must hold the built package (python/).
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

import numpy as np
import tifffile

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
sys.path.insert(0, str(BUILD / "python"))

from python_reader import best  # noqa: E402  (the same best-of-rounds timer)
from qx5._sdk.latest import QX5Reader  # noqa: E402

ROUNDS = 15


def report(name: str, measured: float, baseline: float, target: str) -> None:
    print(
        f"{name:<34} {measured * 1e3:9.2f} ms  baseline {baseline * 1e3:9.2f} ms"
        f"  ratio {measured / baseline:6.3f}  ({target})"
    )


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "frame.tif"
        y, x = np.mgrid[0:2048, 0:2048]
        data = ((x * 7 + y * 131) & 0xFFFF).astype(np.uint16)
        tifffile.imwrite(path, data)

        def through_reader() -> np.ndarray:
            with QX5Reader(path, read_using_sdk=True) as reader:
                return reader._read_image(0)

        np.testing.assert_array_equal(through_reader()[..., 0], tifffile.imread(path))
        report("imread: open, read, close", best(through_reader, ROUNDS), best(lambda: tifffile.imread(path), ROUNDS), "target <= 1.2")

        with QX5Reader(path, read_using_sdk=True) as reader, tifffile.TiffFile(path) as tif:
            page = tif.pages[0]
            report(
                "frame of an open file",
                best(lambda: reader._read_image(0), ROUNDS),
                best(lambda: page.asarray(), ROUNDS),
                "no target",
            )


if __name__ == "__main__":
    main()
