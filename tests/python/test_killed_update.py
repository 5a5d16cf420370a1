"""A Qx5 file updated in place and stopped before its new map's locator
reached the disk (the update's chunks, or part of them, after the old map;
its map without a locator; sizes on disk but not their bytes) opens as it
was on every road: the C interface, the library road, the memory map and
the package's own chunk-map reader. The update, once whole, reads as new.
The update here is written as the library writes one: a new chunk for
frame 1 after the old map, then a new map naming it."""

from __future__ import annotations

import struct
from typing import Dict, List, Tuple

import numpy as np
import pytest

from qx5._chunkmap import MAP_NAME, PAGE_SIZE, read_new_chunkmap
from test_roads import GEOMETRY, every_road, pixels

CHUNK_MAGIC = 0x0ABECEDA


def chunk(name: bytes, data: bytes) -> bytes:
    """A chunk as the container lays it out: header, name and zero padding
    so that the chunk fills whole pages, data."""
    padding = 4115 - ((len(data) + len(name) + 4131) % 4096)
    return struct.pack("<IIQ", CHUNK_MAGIC, len(name) + padding, len(data)) + name + bytes(padding) + data


def map_entries(image: bytes) -> Dict[bytes, Tuple[int, int]]:
    """The entries of the map the file's end locates."""
    (position,) = struct.unpack("<q", image[-8:])
    _, name_area, length = struct.unpack("<IIQ", image[position : position + 16])
    data = image[position + 16 + name_area : position + 16 + name_area + length]
    entries, at = {}, 0
    while True:
        end = data.index(b"!", at) + 1
        if data[at:end] == MAP_NAME:
            return entries
        entries[data[at:end]] = struct.unpack("<qq", data[end : end + 16])
        at = end + 16


def chunk_map(entries: Dict[bytes, Tuple[int, int]], position: int) -> bytes:
    """The map chunk at `position`, ending in its locator."""
    body = b"".join(name + struct.pack("<qq", *entries[name]) for name in sorted(entries, reverse=True))
    body += MAP_NAME + struct.pack("<q", position)
    padding = (len(body) + 4203) // 4096 * 4096 - len(body) - 108
    return chunk(MAP_NAME, body + bytes(padding) + MAP_NAME + struct.pack("<q", position))


def updated(old: bytes, new_frame: np.ndarray) -> bytes:
    """`old` with frame 1 rewritten as the library rewrites it."""
    assert len(old) % PAGE_SIZE == 0
    entries = map_entries(old)
    frame = bytes(8) + new_frame.tobytes()
    entries[b"ImageDataSeq|1!"] = (len(old), len(frame))
    image = old + chunk(b"ImageDataSeq|1!", frame)
    return image + chunk_map(entries, len(image))


def crash_states(old: bytes, new: bytes) -> List[Tuple[str, bytes]]:
    states = [(f"cut at {cut}", new[:cut]) for cut in range(len(old) + PAGE_SIZE, len(new), PAGE_SIZE)]
    states += [(f"cut at {cut}", new[:cut]) for cut in range(len(old) + 1, len(new), 1531)]
    states.append(("locator not written", new[:-40] + bytes(40)))
    states.append(("sizes on disk, data not", old + bytes(len(new) - len(old))))
    return states


NEW_FRAME = (pixels(1).astype(np.uint32) * 7 + 3).astype(np.uint16)


@pytest.fixture(scope="module")
def images(files, tmp_path_factory) -> Tuple[bytes, bytes]:
    old = files.custom(*GEOMETRY).read_bytes()
    return old, updated(old, NEW_FRAME)


def check_frames(path, want: List[np.ndarray]) -> None:
    for road, frames in every_road(path).items():
        assert len(frames) == len(want), road
        for seq, (frame, expected) in enumerate(zip(frames, want)):
            assert frame is not None, f"{road} frame {seq}"
            np.testing.assert_array_equal(frame[:, :, 0], expected, err_msg=f"{road} frame {seq}")


def test_the_whole_update_reads_as_new(images, tmp_path) -> None:
    path = tmp_path / "new.qx5"
    path.write_bytes(images[1])
    check_frames(path, [pixels(0)[:, :, 0], NEW_FRAME[:, :, 0]])


def test_every_state_before_the_new_locator_reads_as_before(images, tmp_path) -> None:
    old, new = images
    path = tmp_path / "old.qx5"
    path.write_bytes(old)
    with open(path, "rb") as f:
        before = read_new_chunkmap(f)
    for what, state in crash_states(old, new):
        path.write_bytes(state)
        with open(path, "rb") as f:
            assert read_new_chunkmap(f) == before, what
        check_frames(path, [pixels(0)[:, :, 0], pixels(1)[:, :, 0]])
