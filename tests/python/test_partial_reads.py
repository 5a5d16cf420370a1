"""Reads that hand back part of what was asked: the chunk-map reader asks
again for the rest, and a reader whose construction fails after the file was
opened lets its descriptors go at once, not when the collector runs."""

from __future__ import annotations

import gc
import io
import os
from pathlib import Path

import pytest

from qx5 import _chunkmap
from qx5._chunkmap import read_chunk, read_new_chunkmap
from qx5._sdk import latest
from qx5._sdk.latest import QX5Reader
from test_modules import CHUNKS, container

PIECE = 3  # bytes at most per read


class Trickling(io.RawIOBase):
    """A file in memory, without a descriptor, whose reads stop after PIECE bytes."""

    def __init__(self, image: bytes) -> None:
        self._image = io.BytesIO(image)

    def readable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        return self._image.seek(offset, whence)

    def readinto(self, buffer) -> int:
        piece = self._image.read(min(len(buffer), PIECE))
        buffer[: len(piece)] = piece
        return len(piece)


def short_pread(real):
    return lambda fd, count, offset: real(fd, min(count, PIECE), offset)


def short_preadv(real):
    return lambda fd, buffers, offset: real(fd, [memoryview(buffers[0])[:PIECE]], offset)


@pytest.mark.parametrize("road", ["file object", "descriptor"])
@pytest.mark.parametrize("validate", [False, True])
def test_short_reads_are_continued(tmp_path: Path, monkeypatch, road: str, validate: bool) -> None:
    image, _ = container(CHUNKS)
    path = tmp_path / "in.qx5"
    path.write_bytes(image)
    with open(path, "rb") as whole:
        want = read_new_chunkmap(whole, validate_frames=validate)
        want_chunk = read_chunk(whole, want[1]["CustomData|Times"])
    if road == "descriptor":
        monkeypatch.setattr(_chunkmap.os, "pread", short_pread(os.pread))
        if hasattr(os, "preadv"):
            monkeypatch.setattr(_chunkmap.os, "preadv", short_preadv(os.preadv))
        file = open(path, "rb")
    else:
        file = Trickling(image)
    with file:
        assert read_new_chunkmap(file, validate_frames=validate) == want
        assert read_chunk(file, want[1]["CustomData|Times"]) == want_chunk


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_failed_construction_releases_the_file_at_once(files, monkeypatch) -> None:
    path = str(files.example())

    def failing(*args, **kwargs):
        raise OSError(5, "Input/output error")

    monkeypatch.setitem(latest.__dict__, "read_new_chunkmap", failing)
    gc.disable()
    try:
        before = open_descriptors()
        with pytest.raises(OSError):
            QX5Reader(path, read_using_sdk=False)
        after = open_descriptors()
    finally:
        gc.enable()
    assert after == before
