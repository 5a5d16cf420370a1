"""read_new_chunkmap splits the map and checks frame headers as arrays (a
small map it walks entry by entry); an entry-by-entry reader (the map walked
"!" by "!", every header read on its own) must give the same maps, the same
failures and the same "bad" frames, on both of its roads, on written files,
on maps built here to trip the array split, and on damaged copies of both.
Files are read through a descriptor (runs of close headers read together,
the others one by one) and from memory, and with every array in scratch
memory of its own and a large map's data read a few pages at a time.
However many frames and readers, the open reads through buffers of a
bounded size and checks a bounded batch of headers at a time, and what it
holds in the C allocator before it builds its answer does not grow with the
frames."""

from __future__ import annotations

import io
import os
import random
import struct
import threading
import tracemalloc
from pathlib import Path
from typing import List, Tuple

import numpy as np
import pytest

from qx5 import _chunkmap
from qx5._chunkmap import ChunkMapError, read_new_chunkmap
from test_modules import CHUNKS, container


def entry_by_entry(file, validate_frames: bool = False, search_window: int = 100, frame_size=None):
    """The reader without arrays: what read_new_chunkmap must equal."""
    least = _chunkmap._least_data(frame_size, validate_frames)
    read_at = _chunkmap._read_at_function(file)
    file_size = _chunkmap._file_size(file)
    data = _chunkmap._load_map_data(read_at, file_size)
    entries = {}
    start = 0
    while True:
        bang = data.find(b"!", start)
        if bang < 0 or data[start : bang + 1] == _chunkmap.MAP_NAME or len(data) - bang - 1 < 16:
            break
        position, size = struct.unpack_from("<qq", data, bang + 1)
        entries.setdefault(data[start : bang + 1], (position, -1 if size == position else size))
        start = bang + 17
    frames, bad, metas = {}, [], {}
    for name, (position, size) in sorted(entries.items(), key=lambda item: item[1][0]):
        match = _chunkmap._FRAME_NAME.fullmatch(name)
        if match is None or int(match.group(1)) > _chunkmap._MAX_SEQUENCE:
            metas[name[:-1].decode("utf-8", "surrogateescape")] = position
            continue
        if validate_frames:
            offset = _chunkmap._search_frame(read_at, position, name, size, file_size, search_window, least)
        else:
            offset = _chunkmap._frame_chunk(read_at, position, name, size, file_size, False, least)
        if offset is None:
            bad.append(int(match.group(1)))
        else:
            frames[int(match.group(1))] = offset
    if validate_frames:
        return {"good": frames, "bad": sorted(bad)}, metas
    return frames, metas


def outcome(read, file, **options):
    """The result with its order, or the failure's type and text."""
    try:
        frames, metas = read(file, **options)
    except ChunkMapError as error:
        return ("raises", str(error))
    if options.get("validate_frames"):
        return (list(frames["good"].items()), frames["bad"], list(metas.items()))
    return (list(frames.items()), list(metas.items()))


# The module's limits on each road: every map as arrays, every map walked
# (the largest map walked entry by entry), and every map as arrays made in
# scratch memory, its data read through a piece of three pages, its arrays
# handed back a few pages at a time.
ROADS = {
    "arrays": {"_FEW": 0},
    "walked": {"_FEW": 2**62},
    "scratch": {"_FEW": 0, "_SCRATCH_LEAST": 1, "_PIECE": 3 * 4096, "_BATCH": 100},
}


def expect_same(data: bytes, tmp_path: Path) -> None:
    path = tmp_path / "copy.qx5"
    path.write_bytes(data)
    for options in (
        {},
        {"validate_frames": True},
        {"validate_frames": True, "search_window": 2},
        {"frame_size": 4000},
        {"validate_frames": True, "frame_size": 4000},
    ):
        expected = outcome(entry_by_entry, io.BytesIO(data), **options)
        for road, limits in ROADS.items():
            kept = {name: getattr(_chunkmap, name) for name in limits}
            for name, value in limits.items():
                setattr(_chunkmap, name, value)
            try:
                assert outcome(read_new_chunkmap, io.BytesIO(data), **options) == expected, (road, options)
                with open(path, "rb") as f:
                    assert outcome(read_new_chunkmap, f, **options) == expected, (road, options)
            finally:
                for name, value in kept.items():
                    setattr(_chunkmap, name, value)


def frame_chunks(count: int, size: int, seed: int) -> List[Tuple[bytes, bytes]]:
    rng = random.Random(seed)
    chunks = [(b"ImageAttributesLV!", b"a" * 40)]
    for seq in rng.sample(range(count * 3), count):
        chunks.append((b"ImageDataSeq|%d!" % seq, bytes(8) + bytes([seq & 0xFF]) * rng.randrange(1, size)))
        if rng.random() < 0.1:
            chunks.append((b"CustomData|Note%d!" % seq, b"!" * rng.randrange(1, 40)))
    return chunks


def hostile_entries(positions: dict) -> List[Tuple[bytes, int, int]]:
    """Names and tails that the array split must follow as the walk does: "!"
    bytes inside positions and sizes, names that only look like frames,
    names stored twice."""
    (p0, p1), tail = list(positions.values())[1:3], 0x2121212121212121
    return [
        (b"ImageDataSeq|5!", p0, 0x21),
        (b"ImageDataSeq|6!", 0x21 << 16 | p1, -1),
        (b"ImageDataSeq|7!", p1, tail),
        (b"ImageDataSeq|07!", p1, 24),
        (b"ImageDataSeq|!", p1, 24),
        (b"ImageDataSeq|4294967295!", p0, 24),
        (b"ImageDataSeq|4294967296!", p0, 24),
        (b"ImageDataSeq|12345678901!", p0, 24),
        (b"ImageDataSeq|3a!", p0, 24),
        (b"imageDataSeq|3!", p0, 24),
        (b"ImageDataSeq|5!", p1, 24),
        (b"\xff\xfe!", 0x2100, 0x21),
        (b"!", p0, p0),
    ]


@pytest.mark.parametrize(
    "what, chunks, size",
    [
        ("small frames, headers a page apart", 300, 40),
        ("frames of a few pages, headers read one by one", 40, 9000),
        ("both", 120, 6000),
    ],
)
def test_array_reader_matches_the_entry_walk_on_built_maps(tmp_path: Path, what: str, chunks: int, size: int) -> None:
    built = frame_chunks(chunks, size, chunks)
    image, positions = container(built)
    expect_same(image, tmp_path)
    image, _ = container(CHUNKS + built[:5], hostile_entries(positions))
    expect_same(image, tmp_path)


# Maps whose frames the arrays must order and pick as the walk does (by
# position, at equal positions in stored order, the first entry of a name):
# the entries of a written map, and those a case adds, given the new names,
# and the first two frames' (name, position, size).
ORDERING = {
    "as written": lambda new, one, two: [],
    "frames sharing a chunk": lambda new, one, two: [(new[0], one[1], one[2]), (new[1], one[1], one[2])],
    "a frame mapped before the file": lambda new, one, two: [(new[0], -4096, one[2])],
    "a frame mapped far past the file": lambda new, one, two: [(new[0], 2**62, one[2])],
    "frames mapped at both ends": lambda new, one, two: [(new[0], -(2**62), one[2]), (new[1], 2**62, one[2])],
    "sequence indexes spread wide": lambda new, one, two: [(b"ImageDataSeq|2147483647!", two[1], two[2])],
    "a name stored twice": lambda new, one, two: [(one[0], two[1], two[2])],
}


@pytest.mark.parametrize("case", list(ORDERING))
def test_array_reader_orders_frames_as_the_entry_walk(tmp_path: Path, case: str) -> None:
    count = 300
    chunks = frame_chunks(count, 40, count)
    _, positions = container(chunks)
    written = [(name, positions[name], len(data)) for name, data in chunks]
    one, two = [entry for entry in written if entry[0].startswith(b"ImageDataSeq|")][:2]
    new = [b"ImageDataSeq|%d!" % (3 * count + k) for k in range(2)]
    image, _ = container(chunks, written + ORDERING[case](new, one, two))
    expect_same(image, tmp_path)


def test_array_reader_matches_the_entry_walk_on_damaged_maps(tmp_path: Path) -> None:
    image, positions = container(frame_chunks(60, 5000, 1))
    p = struct.unpack_from("<q", image, len(image) - 8)[0]
    body = p + 16 + struct.unpack_from("<I", image, p + 4)[0]
    rng = random.Random(5)
    for trial in range(60):
        damaged = bytearray(image)
        where = rng.choice([body, body, 4096])  # map entries, or the chunks and their headers
        for _ in range(rng.randrange(1, 12)):
            spot = rng.randrange(where, len(image) - 40)
            damaged[spot] = rng.choice([0x21, 0, 0xFF, rng.randrange(256)])
        expect_same(bytes(damaged), tmp_path)
    fields = [(0, "<I", 0), (4, "<I", 0), (4, "<I", 2**32 - 1), (8, "<Q", 3), (8, "<Q", 2**64 - 1)]
    for name, position in list(positions.items())[:12]:
        for offset, form, value in fields + [(16, "<B", 0x41), (16 + len(name), "<B", 0x41)]:
            damaged = bytearray(image)  # a header field, the name's first byte, the byte after it
            struct.pack_into(form, damaged, position + offset, value)
            expect_same(bytes(damaged), tmp_path)
    for cut in (len(image) - 4096, p + 20, body + 31, body + 17):
        expect_same(image[: len(image) - 40][:cut] + image[-40:], tmp_path)


def test_array_reader_matches_the_entry_walk_on_written_files(files, tmp_path: Path) -> None:
    for path in (
        files.example(),
        files.example("--lossless"),
        files.custom("--width", "4", "--height", "4", "--time", "200", "--z", "1", "--drop-frame", "7"),
        files.custom("--width", "70", "--height", "40", "--time", "30", "--z", "1"),
    ):
        expect_same(Path(path).read_bytes(), tmp_path)


def test_headers_shared_among_threads_are_read_whole(tmp_path: Path, monkeypatch) -> None:
    """Long stretches of close headers are read by several threads: every
    row must hold the bytes at its start, whichever thread read it (pieces
    made small here, so that a small file has many)."""
    monkeypatch.setattr(_chunkmap, "_PIECE", 3 * _chunkmap.PAGE_SIZE)
    monkeypatch.setattr(_chunkmap, "_PARALLEL_BYTES", 0)
    monkeypatch.setattr(_chunkmap, "_READERS", 3)
    image, _ = container(frame_chunks(300, 40, 7) + frame_chunks(20, 9000, 8))
    path = tmp_path / "threads.qx5"
    path.write_bytes(image)
    rng = random.Random(3)
    starts = sorted(rng.sample(range(len(image) - 40), 400)) + [0, 4096, 4097, 3 * 4096]
    rng.shuffle(starts)
    expected = [image[start : start + 40] for start in starts]

    def gathered() -> List[bytes]:
        with open(path, "rb") as f:
            rows = _chunkmap._gather(f, len(image), np.array(starts, np.int64), 40)
        assert rows is not None
        return [bytes(row) for row in rows]

    assert gathered() == expected
    expect_same(image, tmp_path)

    class Refusing(_chunkmap.ThreadPoolExecutor):
        """A pool at interpreter shutdown: the calling thread reads instead."""

        def submit(self, *args, **kwargs):
            raise RuntimeError("cannot schedule new futures after interpreter shutdown")

    monkeypatch.setattr(_chunkmap, "ThreadPoolExecutor", Refusing)
    assert gathered() == expected


@pytest.mark.parametrize("readers", [1, 4])
def test_an_open_reads_through_a_bounded_piece_whatever_its_readers(tmp_path: Path, monkeypatch, readers: int) -> None:
    """The buffers that the headers of an open are read into hold _PIECE
    bytes in all, however many threads share the reading and however many
    frames the file has; the headers are checked _BATCH at a time (limits
    made small here, so that a small file needs many pieces and batches)."""
    monkeypatch.setattr(_chunkmap, "_PIECE", 8 * _chunkmap.PAGE_SIZE)
    monkeypatch.setattr(_chunkmap, "_PARALLEL_BYTES", 0)
    monkeypatch.setattr(_chunkmap, "_READERS", readers)
    monkeypatch.setattr(_chunkmap, "_BATCH", 50)
    image, _ = container(frame_chunks(300, 40, 11) + frame_chunks(10, 9000, 12))
    path = tmp_path / "many.qx5"
    path.write_bytes(image)

    pieces, checked, lock = [], [], threading.Lock()
    preadv, carry_frame_names = os.preadv, _chunkmap._carry_frame_names

    def recording_preadv(fd, buffers, offset):
        with lock:
            for view in buffers:
                # A piece is a plain byte array; the rows a lone header is
                # read into are the answer's own.
                owner = view if view.base is None else view.base
                if owner.ndim == 1 and not any(owner is piece for piece in pieces):
                    pieces.append(owner)
        return preadv(fd, buffers, offset)

    def recording_checks(stored, name_area):
        checked.append(len(stored))
        return carry_frame_names(stored, name_area)

    monkeypatch.setattr(_chunkmap.os, "preadv", recording_preadv)
    monkeypatch.setattr(_chunkmap, "_carry_frame_names", recording_checks)
    with open(path, "rb") as f:
        got = outcome(read_new_chunkmap, f)
    assert got == outcome(entry_by_entry, io.BytesIO(image))
    assert pieces and sum(piece.nbytes for piece in pieces) <= _chunkmap._PIECE
    assert len(checked) > 1 and max(checked) <= _chunkmap._BATCH


def test_an_open_holds_no_array_of_every_frame_in_the_allocator(tmp_path: Path, monkeypatch) -> None:
    """The arrays an open makes a frame each lie in scratch memory, which
    goes back to the system: what the open holds in the C allocator before
    it builds its answer (tracemalloc sees numpy's arrays too) does not grow
    with the frames, by as much as one 8-byte integer a frame (limits made
    small here, so that small files show it)."""
    monkeypatch.setattr(_chunkmap, "_BATCH", 64)
    monkeypatch.setattr(_chunkmap, "_SCRATCH_LEAST", 4096)
    held = {}
    let_go = _chunkmap._Entries.let_go

    def measured_let_go(entries) -> None:
        held[count] = tracemalloc.get_traced_memory()[1] - start
        let_go(entries)

    monkeypatch.setattr(_chunkmap._Entries, "let_go", measured_let_go)
    # The first open makes what any open's first use makes (caches, imports).
    for count in (500, 500, 2000):
        image, _ = container([(b"ImageDataSeq|%d!" % seq, bytes(8) + bytes([seq & 0xFF]) * 40) for seq in range(count)])
        path = tmp_path / "frames.qx5"
        path.write_bytes(image)
        with open(path, "rb") as f:
            tracemalloc.start()
            try:
                start = tracemalloc.get_traced_memory()[0]
                got = outcome(read_new_chunkmap, f)
            finally:
                tracemalloc.stop()
        assert got == outcome(entry_by_entry, io.BytesIO(image))
    assert held[2000] - held[500] < 8 * (2000 - 500), held
