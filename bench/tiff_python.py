"""TIFF frames from Python, each a ratio against a baseline measured in the
same run (best of several rounds; lower is better):

  grey16            a 2048 x 2048 16-bit uncompressed TIFF opened with
                    QX5Reader(path, read_using_sdk=True), frame 0 read and the
                    reader closed, against tifffile.imread of the same file
                    (target <= 1.0)
  grey16 deflate    the same image in deflate strips (target <= 1.0)
  rgb8 contiguous   a 1024 x 1024 RGB image of 8-bit samples side by side
                    (target <= 1.0)
  rgb8 planar       the same image in three sample planes (target <= 1.0)
  kept open         frame 0 of the grey16 file read again and again from an
                    open reader, against the page of an open tifffile.TiffFile
                    read as often: medians of 101 reads taken in turns
                    (target <= 1.0)
  private tags      every frame of a 200-page 512 x 512 16-bit file carrying
                    the private metadata tags, opened, read and closed,
                    against every page through tifffile (target <= 1.0)
  page scaling      every frame of a 2,000-page 128 x 128 file with private
                    tags against every frame of a 200-page one: 10 for linear
                    growth (target <= 11)
  plain pages       frame 0 of a 30,000-page 16 x 16 file without private
                    tags, opened, read and closed, against tifffile's open and
                    pages[0].asarray() (target <= 5)

    python3 bench/tiff_python.py [BUILD_DIR]    (default build/release)

BUILD_DIR must hold the built package (python/).
"""

from __future__ import annotations

import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

import numpy as np
import tifffile

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
sys.path.insert(0, str(BUILD / "python"))
# The private tags, as the Python tests write them.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

from python_reader import best  # noqa: E402  (the same best-of-rounds timer)
from qx5._sdk.latest import QX5Reader  # noqa: E402
from tiff_private_tags import private_tags  # noqa: E402

ROUNDS = 15


def report(name: str, measured: float, baseline: float, target: str) -> None:
    print(
        f"{name:<34} {measured * 1e3:9.2f} ms  baseline {baseline * 1e3:9.2f} ms"
        f"  ratio {measured / baseline:6.3f}  ({target})"
    )


def read_first(path: Path) -> Callable[[], np.ndarray]:
    def run() -> np.ndarray:
        with QX5Reader(path, read_using_sdk=True) as reader:
            return reader._read_image(0)

    return run


def read_every_frame(path: Path) -> Callable[[], int]:
    def run() -> int:
        with QX5Reader(path, read_using_sdk=True) as reader:
            count = reader._seq_count()
            for seq in range(count):
                reader._read_image(seq)
            return count

    return run


def read_every_page(path: Path) -> Callable[[], int]:
    def run() -> int:
        with tifffile.TiffFile(path) as tif:
            for page in tif.pages:
                page.asarray()
            return len(tif.pages)

    return run


def write_pages(path: Path, pages: int, size: int) -> None:
    y, x = np.mgrid[0:size, 0:size]
    tags = private_tags(pages)
    with tifffile.TiffWriter(path) as tw:
        for p in range(pages):
            data = ((x * 7 + y * 131 + p * 17) & 0xFFFF).astype(np.uint16)
            tw.write(data, extratags=tags, metadata=None)


def single_frames(folder: Path) -> None:
    y, x = np.mgrid[0:2048, 0:2048]
    grey = ((x * 7 + y * 131) & 0xFFFF).astype(np.uint16)
    y, x, c = np.mgrid[0:1024, 0:1024, 0:3]
    rgb = ((x * 7 + y * 13 + c * 101) & 0xFF).astype(np.uint8)
    cases = [
        ("grey16: open, read, close", grey, {}, lambda f: f[..., 0]),
        ("grey16 deflate: open, read, close", grey, {"compression": "zlib"}, lambda f: f[..., 0]),
        ("rgb8 contiguous: open, read, close", rgb, {"photometric": "rgb"}, lambda f: f[..., ::-1]),
        (
            "rgb8 planar: open, read, close",
            np.ascontiguousarray(np.moveaxis(rgb, -1, 0)),
            {"photometric": "rgb", "planarconfig": "separate"},
            lambda f: np.moveaxis(f[..., ::-1], -1, 0),
        ),
    ]
    for index, (name, data, options, as_file) in enumerate(cases):
        path = folder / f"frame{index}.tif"
        tifffile.imwrite(path, data, **options)
        through_reader = read_first(path)
        # The library's frame, turned into the file's layout, is the file's data.
        np.testing.assert_array_equal(as_file(through_reader()), tifffile.imread(path))
        report(name, best(through_reader, ROUNDS), best(lambda: tifffile.imread(path), ROUNDS), "target <= 1.0")

    path = folder / "frame0.tif"
    with QX5Reader(path, read_using_sdk=True) as reader, tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        measured, baseline = interleaved_medians(lambda: reader._read_image(0), lambda: page.asarray(), 101)
        report("kept open: frame of an open file", measured, baseline, "medians, target <= 1.0")


def interleaved_medians(run: Callable[[], object], baseline: Callable[[], object], reads: int) -> tuple[float, float]:
    """The median seconds of `reads` calls of each, the two taken in turns so
    that both meet the same load of a shared machine."""
    times: tuple[list[float], list[float]] = ([], [])
    for _ in range(reads):
        for call, kept in ((run, times[0]), (baseline, times[1])):
            start = time.perf_counter()
            call()
            kept.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def many_pages(folder: Path) -> None:
    path = folder / "pages200x512.tif"
    write_pages(path, 200, 512)
    assert read_every_frame(path)() == 200
    with QX5Reader(path, read_using_sdk=True) as reader:
        np.testing.assert_array_equal(reader._read_image(199)[..., 0], tifffile.imread(path, key=199))
    report(
        "private tags: 200 frames of 512 x 512",
        best(read_every_frame(path), 5),
        best(read_every_page(path), 5),
        "target <= 1.0",
    )

    short, long = folder / "pages200x128.tif", folder / "pages2000x128.tif"
    write_pages(short, 200, 128)
    write_pages(long, 2000, 128)
    assert read_every_frame(long)() == 2000
    report(
        "page scaling: 2,000 / 200 frames",
        best(read_every_frame(long), 5),
        best(read_every_frame(short), 5),
        "10 is linear, target <= 11",
    )


def plain_pages(folder: Path) -> None:
    path = folder / "plain30000x16.tif"
    y, x = np.mgrid[0:16, 0:16]
    with tifffile.TiffWriter(path) as tw:
        for p in range(30000):
            tw.write(((x * 7 + y * 131 + p) & 0xFFFF).astype(np.uint16), metadata=None, contiguous=False)

    def first_page() -> np.ndarray:
        with tifffile.TiffFile(path) as tif:
            return tif.pages[0].asarray()

    through_reader = read_first(path)
    np.testing.assert_array_equal(through_reader()[..., 0], first_page())
    report(
        "plain pages: frame 0 of 30,000",
        best(through_reader, ROUNDS),
        best(first_page, ROUNDS),
        "target <= 5",
    )


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        single_frames(Path(folder))
        many_pages(Path(folder))
        plain_pages(Path(folder))


if __name__ == "__main__":
    main()
