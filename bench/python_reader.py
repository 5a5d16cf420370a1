"""Python reader benchmarks, each a ratio against a baseline measured in the
same run (best of several rounds; lower time ratios are better):

  memory map    every frame of a 256-frame 512 x 512 16-bit file read through
                QX5Reader's memory-map path and summed, against the same loop
                over a plain numpy.memmap of the same bytes (target <= 1.2)
  library raw   frames read with read_using_sdk=True, against numpy.copy of
                the memory-mapped frame (target <= 1.25)
  lossless      frames of a lossless file read through the library, against
                zlib.decompress of the same streams (target <= 0.6)
  library 12-bit  the library read of frames with 12 of 16 bits significant,
                masked on the way, against the same read with 16 (target <= 1.1)
  open          QX5Reader(path) of a 100,000-frame file (its chunk map read by
                the package) against Tov_FileOpenForReadUtf8 of the same file
                through ctypes (target <= 3)
  scaling       time_stamps() and _coords_from_seq_index over every frame of
                a 100,000-frame file against a 10,000-frame one (target <= 12);
                QX5Reader(path) and every document (attributes, metadata,
                experiment, text information) likewise (target <= 11)

    python3 bench/python_reader.py [BUILD_DIR]    (default build/release)

BUILD_DIR must hold the built package (python/) and the test fixture writer
(tests/python/qx5_fixture_writer).
"""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path
from typing import Callable, Dict

import numpy as np

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
sys.path.insert(0, str(BUILD / "python"))

from qx5._chunkmap import read_new_chunkmap  # noqa: E402
from qx5._sdk.latest import QX5Reader  # noqa: E402

WRITER = BUILD / "tests" / "python" / "qx5_fixture_writer"
ROUNDS = 5


def write(path: Path, *args: str) -> Path:
    subprocess.run([str(WRITER), str(path), *args], check=True)
    return path


def best(run: Callable[[], object], rounds: int = ROUNDS) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def report(name: str, measured: float, baseline: float, target: str, ratio: float) -> None:
    print(f"{name:<34} {measured * 1e3:9.2f} ms  baseline {baseline * 1e3:9.2f} ms  ratio {ratio:6.3f}  ({target})")


def frame_offsets(path: Path) -> Dict[int, int]:
    with open(path, "rb") as f:
        return read_new_chunkmap(f)[0]


def bench_memory_map(raw: Path) -> float:
    offsets = frame_offsets(raw)
    mapped = np.memmap(raw, dtype=np.uint8, mode="r")
    frame_bytes = 512 * 512 * 2

    def plain() -> None:
        for seq in range(256):
            start = offsets[seq]
            mapped[start : start + frame_bytes].view(np.uint16).reshape(512, 512).sum()

    with QX5Reader(raw) as reader:
        read = reader._read_image

        def through_reader() -> None:
            for seq in range(256):
                read(seq).sum()

        measured, baseline = best(through_reader), best(plain)
    report("memory map: read + sum, 256 frames", measured, baseline, "target <= 1.2", measured / baseline)

    with QX5Reader(raw, read_using_sdk=True) as library:
        read = library._read_image

        def through_library() -> None:
            for seq in range(256):
                read(seq)

        def copies() -> None:
            for seq in range(256):
                start = offsets[seq]
                np.copy(mapped[start : start + frame_bytes])

        # The library reads raw rows through the file, so the kernel's copy out
        # of the page cache bounds it; the same reads made from Python show it.
        frame = np.empty(frame_bytes, np.uint8)
        descriptor = os.open(raw, os.O_RDONLY)

        def file_reads() -> None:
            for seq in range(256):
                os.preadv(descriptor, [frame], offsets[seq])

        try:
            measured, baseline, floor = best(through_library), best(copies), best(file_reads)
        finally:
            os.close(descriptor)
    report("library raw: 256 frames", measured, baseline, "target <= 1.25", measured / baseline)
    report("  os.preadv of the same rows", floor, baseline, "no target", floor / baseline)
    del mapped
    return measured


def bench_masked(masked: Path, unmasked_time: float) -> None:
    """The same frames with 12 of 16 bits significant: masked on the way."""
    with QX5Reader(masked, read_using_sdk=True) as library:
        read = library._read_image
        assert int(read(0).max()) < 4096

        def through_library() -> None:
            for seq in range(256):
                read(seq)

        measured = best(through_library)
    report("library 12-bit: 256 frames", measured, unmasked_time, "against 16-bit, target <= 1.1", measured / unmasked_time)


def bench_lossless(lossless: Path) -> None:
    data = lossless.read_bytes()
    streams = []
    for seq, offset in sorted(frame_offsets(lossless).items()):
        area = data[offset : offset + 4 * 512 * 512 * 2]
        d = zlib.decompressobj()
        d.decompress(area)
        streams.append(area[: len(area) - len(d.unused_data)])
    del data
    with QX5Reader(lossless) as reader:
        assert reader._read_using_sdk
        read = reader._read_image
        count = reader._seq_count()

        def through_library() -> None:
            for seq in range(count):
                read(seq)

        def inflate() -> None:
            for stream in streams:
                zlib.decompress(stream)

        # What the library does, made from Python: read each stream, then inflate it.
        descriptor = os.open(lossless, os.O_RDONLY)
        offsets = frame_offsets(lossless)
        piece = bytearray(max(map(len, streams)))

        def read_and_inflate() -> None:
            for seq, stream in enumerate(streams):
                view = memoryview(piece)[: len(stream)]
                os.preadv(descriptor, [view], offsets[seq])
                zlib.decompress(view)

        try:
            measured, baseline, floor = best(through_library), best(inflate), best(read_and_inflate)
        finally:
            os.close(descriptor)
    report(f"lossless: {count} frames", measured, baseline, "target <= 0.6", measured / baseline)
    report("  os.preadv + zlib.decompress", floor, baseline, "no target", floor / baseline)


def bench_open(large: Path) -> None:
    library = ctypes.CDLL(str(BUILD / "tov" / "libtov.so"))
    library.Tov_FileOpenForReadUtf8.restype = ctypes.c_void_p
    library.Tov_FileOpenForReadUtf8.argtypes = [ctypes.c_char_p]
    library.Tov_FileClose.argtypes = [ctypes.c_void_p]
    name = str(large).encode()

    def through_c() -> None:
        handle = library.Tov_FileOpenForReadUtf8(name)
        assert handle
        library.Tov_FileClose(handle)

    def through_reader() -> None:
        QX5Reader(large).close()

    # Opens of a file this size vary from run to run on a shared machine: more rounds.
    measured, baseline = best(through_reader, 9), best(through_c, 9)
    with open(large, "rb") as f:
        # QX5Reader opens the file through the library too; this is the rest.
        chunk_map = best(lambda: read_new_chunkmap(f), 9)
    report("open: QX5Reader, 100k frames", measured, baseline, "against the C open, target <= 3", measured / baseline)
    report("  read_new_chunkmap alone", chunk_map, baseline, "no target", chunk_map / baseline)


def bench_scaling(small: Path, large: Path) -> None:
    def per_file(path: Path) -> Dict[str, float]:
        def documents() -> None:
            with QX5Reader(path) as reader:
                reader.attributes, reader.metadata(), reader.experiment(), reader.text_info()

        with QX5Reader(path, read_using_sdk=True) as reader:
            n = reader._seq_count()
            coords = reader._coords_from_seq_index

            def all_coords() -> None:
                for seq in range(n):
                    coords(seq)

            return {
                "time_stamps": best(reader.time_stamps, 3),
                "coords": best(all_coords, 3),
                "documents": best(documents, 3),
            }

    a, b = per_file(small), per_file(large)
    for key, label, target in (
        ("time_stamps", "time_stamps()", 12),
        ("coords", "_coords_from_seq_index", 12),
        ("documents", "open + every document", 11),
    ):
        report(f"scaling: {label} 100k / 10k", b[key], a[key], f"target <= {target}", b[key] / a[key])


def main() -> None:
    if not WRITER.exists():
        sys.exit(f"{WRITER} not found: build the tests in {BUILD} first")
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        geometry = ("--width", "512", "--height", "512", "--channels", "1", "--time", "256", "--z", "1")
        raw = write(root / "raw.qx5", *geometry)
        unmasked = bench_memory_map(raw)
        os.unlink(raw)
        masked = write(root / "masked.qx5", *geometry, "--bits", "12")
        bench_masked(masked, unmasked)
        os.unlink(masked)
        bench_lossless(write(root / "lossless.qx5", *geometry, "--lossless"))
        # Frames of one page each, so that the chunk map lists every frame.
        tiny = ("--width", "4", "--height", "4", "--channels", "1", "--z", "1")
        large = write(root / "100k.qx5", *tiny, "--time", "100000")
        bench_open(large)
        bench_scaling(write(root / "10k.qx5", *tiny, "--time", "10000"), large)


if __name__ == "__main__":
    main()
