"""Truncated and corrupted copies of the fixtures, opened and read through
every path in subprocesses: the exceptions a damaged file is allowed to raise
are fine; a process that dies of a signal, and the signs of a bug in the
extension (SystemError, MemoryError, an exception it could not raise), are
not."""

from __future__ import annotations

import io
import random
import struct
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Iterator, List, Tuple

import pytest

from conftest import HANG_DEADLINE
from qx5._chunkmap import _HEADER, _LOCATOR, read_new_chunkmap

WORKER = textwrap.dedent(
    """
    import os
    import sys
    from qx5._sdk.latest import QX5Reader

    # SystemError is what CPython raises when a C function returns NULL
    # without an exception or a result with one set (a reference-count or
    # error-reporting slip); MemoryError means a size taken on the file's word.
    # Neither is an answer to a damaged file.
    EXTENSION_BUG = (SystemError, MemoryError)

    def unraisable(hook):
        print(f"unraisable exception: {hook.exc_type.__name__}: {hook.exc_value}", file=sys.stderr, flush=True)
        os._exit(3)

    sys.unraisablehook = unraisable

    def attempt(call):
        try:
            result = call()
            if hasattr(result, "sum"):
                result.sum()
        except EXTENSION_BUG:
            raise
        except Exception:
            pass

    for path in sys.argv[1:]:
        print(path, flush=True)
        for options in ({}, {"read_using_sdk": True}, {"read_using_sdk": 0}, {"validate_frames": True}):
            try:
                r = QX5Reader(path, **options)
            except EXTENSION_BUG:
                raise
            except Exception:
                continue
            for name in ("_metadata", "_experiment", "text_info", "_coord_info", "time_stamps", "_custom_data",
                         "channel_names", "voxel_size", "experiment", "metadata"):
                attempt(getattr(r, name))
            attempt(lambda: r.attributes)
            attempt(lambda: r._strides)
            count = r._seq_count()
            for seq in list(range(min(count, 4))) + [count, count + 1, -1, 2**31]:
                attempt(lambda: r._read_image(seq))
                attempt(lambda: r._read_image_with_sdk(seq))
                attempt(lambda: r._frame_metadata(seq))
                attempt(lambda: r._coords_from_seq_index(seq))
            attempt(lambda: r._seq_index_from_coords((0,) * r._coord_size()))
            attempt(r.close)
    print("done", flush=True)
    """
)


def chunks_of(data: bytes) -> List[Tuple[str, int]]:
    frames, metas = read_new_chunkmap(io.BytesIO(data))
    positions = [(name, position) for name, position in metas.items()]
    with_headers = []
    for seq in frames:
        # The frame chunk starts on the page that holds its first pixel byte minus the prefix.
        with_headers.append((f"frame {seq}", (frames[seq] - 8) // 4096 * 4096))
    return positions + with_headers


def variants(data: bytes) -> Iterator[Tuple[str, bytes]]:
    size = len(data)
    cuts = {0, 1, 39, 40, 111, 112, 113, 4095, 4096, 4097, size - 41, size - 40, size - 39, size - 1}
    for page in range(4096, size, 4096):
        cuts.update({page - 1, page + 16, page + 700})
    for cut in sorted(c for c in cuts if 0 <= c < size):
        yield f"cut {cut}", data[:cut]

    rng = random.Random(11)
    p = struct.unpack_from("<q", data, size - 8)[0]
    for value in (-1, 0, 4096, size, size + 4096, 2**62):
        damaged = bytearray(data)
        struct.pack_into("<q", damaged, size - 8, value)
        yield f"locator {value}", bytes(damaged)

    for name, position in chunks_of(data) + [("map", p)]:
        for field, offset, fmt, values in (
            ("magic", 0, "<I", (0,)),
            ("name area", 4, "<I", (0, 1, 2**31, 2**32 - 1)),
            ("data length", 8, "<Q", (0, 7, 2**31, 2**63 - 1, 2**64 - 1)),
        ):
            for value in values:
                damaged = bytearray(data)
                struct.pack_into(fmt, damaged, position + offset, value)
                yield f"{name} {field} {value}", bytes(damaged)
        for k in range(6):
            damaged = bytearray(data)
            start = position + _HEADER.size + rng.randrange(0, 4000)
            for i in range(rng.randrange(1, 16)):
                if start + i < size - _LOCATOR.size:
                    damaged[start + i] = rng.randrange(256)
            yield f"{name} bytes {k}", bytes(damaged)

    # Map entries: positions and sizes out of every range.
    body_start = p + _HEADER.size + struct.unpack_from("<I", data, p + 4)[0]
    cursor = body_start
    entries = []
    while True:
        bang = data.find(b"!", cursor)
        if bang < 0 or data[cursor : bang + 1].startswith(b"QX5 CHUNK MAP"):
            break
        entries.append(bang + 1)
        cursor = bang + 17
    for index, tail in enumerate(entries):
        for pos, sz in ((size + 4096, 16), (-4096, 16), (4096, 2**62), (8192, -5), (size - 16, 4096)):
            damaged = bytearray(data)
            struct.pack_into("<qq", damaged, tail, pos, sz)
            yield f"entry {index} {pos} {sz}", bytes(damaged)


@pytest.mark.parametrize("kind", ["raw", "lossless"])
def test_no_damaged_file_kills_the_reader(files, tmp_path: Path, kind: str) -> None:
    source = files.example("--lossless") if kind == "lossless" else files.example()
    data = source.read_bytes()
    paths = []
    for k, (what, damaged) in enumerate(variants(data)):
        path = tmp_path / f"{k:04d}.qx5"
        path.write_bytes(damaged)
        paths.append((path, what))
    assert len(paths) > 150
    names = {str(path): what for path, what in paths}
    batch = 40
    for start in range(0, len(paths), batch):
        chunk = [str(path) for path, _ in paths[start : start + batch]]
        result = subprocess.run(
            [sys.executable, "-c", WORKER, *chunk], capture_output=True, text=True, timeout=5 * HANG_DEADLINE
        )
        printed = result.stdout.split()
        last = printed[-1] if printed else "(none)"
        assert result.returncode == 0, (
            f"worker ended with {result.returncode} at {names.get(last, last)}\n{result.stderr[-2000:]}"
        )
        assert printed[-1] == "done"
