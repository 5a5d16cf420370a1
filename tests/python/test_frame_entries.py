"""A frame reads only its own chunk's data area. Every frame entry of the
chunk map of a file the library wrote is lied about in a table of ways (at
each other chunk, sizes above and below the header's, unknown, past the end
of the file); the C interface, the library road and the default road (the
memory map for an uncompressed file) each give the frame of the chunk the
entry leads to, or refuse it, and agree; never another chunk's bytes. A
file cut short under a reader on the memory map makes a read raise."""

from __future__ import annotations

import os
import re
import struct
import subprocess
import sys
from pathlib import Path
from typing import List, Optional, Tuple

import numpy as np
import pytest

from test_roads import FRAME_BYTES, GEOMETRY, every_road, pixels
from qx5._sdk.latest import QX5Reader

FRAMES = 3
MAP_NAME = b"QX5 CHUNK MAP SIGNATURE 0000001!"
# A chunk named like a frame whose number is no sequence index, long enough
# to pass for a frame's data area.
STRAY = ("--chunk", "ImageDataSeq|3000000000!", "x" * (FRAME_BYTES + 64))
_FRAME_NAME = re.compile(rb"ImageDataSeq\|(0|[1-9][0-9]*)!")


def map_entries(image: bytes) -> List[Tuple[bytes, int, int, int]]:
    """(name, offset of its position and size, position, size) of every entry."""
    position = struct.unpack_from("<q", image, len(image) - 8)[0]
    name_area, length = struct.unpack_from("<IQ", image, position + 4)
    p = position + 16 + name_area
    end = p + length
    entries = []
    while p < end:
        bang = image.index(b"!", p)
        name = image[p : bang + 1]
        if name == MAP_NAME:
            break
        entries.append((name, bang + 1, *struct.unpack_from("<qq", image, bang + 1)))
        p = bang + 17
    return entries


def frame_at(image: bytes, position: int) -> Tuple[Optional[int], int]:
    """(sequence index, data length) of the frame chunk whose header is at
    `position` by the header's own name; (None, 0) for any other place."""
    if position < 0 or position + 16 > len(image):
        return None, 0
    magic, name_area, length = struct.unpack_from("<IIQ", image, position)
    name = image[position + 16 : position + 16 + name_area].split(b"\0", 1)[0]
    match = _FRAME_NAME.fullmatch(name)
    if magic != 0x0ABECEDA or match is None or int(match.group(1)) > 2**31 - 1:
        return None, 0
    return int(match.group(1)), length


def lies(image: bytes, position: int, size: int, length: int) -> List[Tuple[str, int, int]]:
    """(what, position, size) of every lie about an entry at `position` of
    `size` whose header gives `length` data bytes."""
    chunks = {0, struct.unpack_from("<q", image, len(image) - 8)[0]}
    chunks |= {p for _, _, p, _ in map_entries(image)}
    told = []
    for other in sorted(chunks - {position}):
        told += [(f"at the chunk at {other}", other, size), (f"at the chunk at {other}, size unknown", other, -1)]
    for what, lied in [("above the header's", length + 1), ("a page above", length + 4096),
                       ("largest", 2**63 - 1), ("one below the header's", length - 1),
                       ("half the header's", length // 2), ("of the prefix", 8), ("0", 0), ("-1", -1)]:
        told.append((f"size {what}", position, lied))
    end = len(image)
    for what, lied in [("at the end of the file", end), ("a page past the end", end + 4096),
                       ("far past the end", 2**62), ("at -1", -1), ("at the locator", end - 40),
                       ("inside its own chunk", position + 16)]:
        told.append((what, lied, size))
    return told


@pytest.mark.parametrize("compression", [(), ("--lossless",)], ids=["raw", "lossless"])
def test_every_lie_about_a_frame_entry_reads_the_frame_it_leads_to_or_is_refused(
    files, tmp_path: Path, compression
) -> None:
    written = files.custom(*GEOMETRY, "--time", str(FRAMES), *compression, *STRAY).read_bytes()
    assert every_road_frames(tmp_path / "as-written.qx5", written) == list(range(FRAMES))
    refused = 0
    for name, at, position, size in map_entries(written):
        own, length = frame_at(written, position)
        if own is None:
            continue
        assert name == b"ImageDataSeq|%d!" % own
        for what, lied_position, lied_size in lies(written, position, size, length):
            image = bytearray(written)
            struct.pack_into("<qq", image, at, lied_position, lied_size)
            target, target_length = frame_at(bytes(image), lied_position)
            readable = target is not None and (lied_size < 0 or lied_size >= target_length)
            got = every_road_frames(tmp_path / "lied.qx5", bytes(image), f"{name!r} {what}")
            want: List[Optional[int]] = list(range(FRAMES))
            want[own] = target if readable else None
            assert got == want, f"{name!r} {what}"
            refused += not readable
    assert refused > 0


def every_road_frames(path: Path, image: bytes, what: str = "") -> List[Optional[int]]:
    """Writes `image` to `path` and reads it on every road: per sequence
    index, the written frame each road gives (they must agree), None where
    they refuse it; any other bytes fail the test."""
    path.write_bytes(image)
    roads = every_road(path)
    found: List[Optional[int]] = []
    for seq, frame in enumerate(roads["C interface"]):
        if frame is None:
            found.append(None)
            continue
        matches = [k for k in range(FRAMES) if np.array_equal(frame, pixels(k))]
        assert matches, f"{what}: frame {seq} holds bytes of no written frame"
        found.append(matches[0])
    return found


# A frame read through the memory map after the file was cut short under
# the reader touched pages past the file's end: SIGBUS killed the process.
def test_a_file_cut_short_under_the_memory_map_fails_the_read(files, tmp_path: Path) -> None:
    path = tmp_path / "cut.qx5"
    path.write_bytes(files.custom(*GEOMETRY, "--time", str(FRAMES)).read_bytes())
    script = """
import os, sys
import numpy as np
from qx5._sdk.latest import QX5Reader
with QX5Reader(sys.argv[1]) as reader:
    assert not reader._read_using_sdk
    # Frame 1's pages lie wholly past the new end (its chunk's header stays).
    os.truncate(sys.argv[1], reader._frame_map[1] - 8)
    assert np.array(reader._read_image(0)).any()  # wholly before the cut
    try:
        np.array(reader._read_image(1)).sum()
    except OSError as error:
        print("refused:", error)
"""
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True)
    assert run.returncode == 0, (run.returncode, run.stderr)
    assert re.fullmatch(r"refused: qx5 file shrank to \d+ bytes since it was opened: the frame at byte \d+ is gone\n",
                        run.stdout), run.stdout


def test_a_frame_name_beyond_any_sequence_index_names_no_frame(files) -> None:
    path = files.custom(*GEOMETRY, "--time", str(FRAMES), *STRAY)
    roads = every_road(path)
    assert all(np.array_equal(frame, pixels(seq)) for seq, frame in enumerate(roads["default"]))
    with QX5Reader(path) as reader:
        assert sorted(reader._frame_map) == list(range(FRAMES))
        assert "ImageDataSeq|3000000000" in reader._meta_map
