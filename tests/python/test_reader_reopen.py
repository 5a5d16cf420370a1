"""A QX5Reader reopened after its path was changed: what it learnt of the
first file (attributes, shape, dtype and strides, chunk and frame maps, the
frame road) is kept only when the reopened file is that file, unchanged;
any other file is read as a fresh reader reads it. Regression: a raw
reader reopened on a lossless file returned its compressed bytes as pixels,
and on a TIFF zeros, with success."""

from __future__ import annotations

import os
import shutil
from pathlib import Path
from typing import Callable

import numpy as np
import pytest
import tifffile

from qx5._sdk.latest import QX5Reader


def state(reader: QX5Reader) -> dict:
    """Everything a reader derived from its file, and every frame."""
    count = reader._seq_count()
    return {
        "attributes": reader.attributes,
        "read_using_sdk": reader._read_using_sdk,
        "frame_map": reader._frame_map,
        "meta_map": reader._meta_map,
        "strides": reader._strides,
        "frames": [reader._read_image(seq).copy() for seq in range(count)],
    }


def assert_same_state(got: dict, want: dict) -> None:
    frames, wanted = got.pop("frames"), want.pop("frames")
    assert got == want
    assert len(frames) == len(wanted)
    for seq, (a, b) in enumerate(zip(frames, wanted)):
        assert a.dtype == b.dtype and a.shape == b.shape, seq
        np.testing.assert_array_equal(a, b, err_msg=f"frame {seq}")


def tiff(folder: Path) -> Path:
    path = folder / "grey.tif"
    tifffile.imwrite(path, (np.arange(37 * 21, dtype=np.uint16) * 41).reshape(21, 37))
    return path


# The second file, made from the fixtures and a folder; the first is always
# the raw example, read through its memory map.
SECOND: dict[str, Callable] = {
    "lossless": lambda files, folder: files.example("--lossless"),
    "lossless_other_geometry": lambda files, folder: files.custom("--width", "40", "--height", "30", "--lossless"),
    "raw_other_geometry": lambda files, folder: files.custom("--width", "41", "--height", "30", "--time", "3"),
    "raw_12_bits": lambda files, folder: files.example("--bits", "12"),
    "tiff": lambda files, folder: tiff(folder),
}


@pytest.mark.parametrize("read_using_sdk", [None, True])
@pytest.mark.parametrize("second", sorted(SECOND))
def test_a_reader_reopened_on_another_file_reads_it_as_a_fresh_reader(
    files, tmp_path: Path, second: str, read_using_sdk
) -> None:
    other = SECOND[second](files, tmp_path)
    reader = QX5Reader(files.example(), read_using_sdk=read_using_sdk)
    state(reader)  # every cache filled from the first file
    reader.close()
    reader.path = str(other)
    reader.open()
    with QX5Reader(other, read_using_sdk=read_using_sdk) as fresh:
        assert_same_state(state(reader), state(fresh))
    reader.close()


def test_a_file_read_without_the_library_refuses_a_lossless_file_as_a_fresh_reader_does(files) -> None:
    reader = QX5Reader(files.example(), read_using_sdk=False)
    reader.close()
    reader.path = str(files.example("--lossless"))
    with pytest.raises(ValueError, match="^Cannot read compressed qx5 files with `read_using_sdk=False`$"):
        reader.open()
    assert reader._seq_count() == 0


def test_the_same_file_keeps_what_the_reader_learnt(files, tmp_path: Path) -> None:
    """The same file again, under its own name or a hard link: the cached
    record itself is kept, and so is the frame map."""
    first = tmp_path / "first.qx5"
    shutil.copyfile(files.example(), first)
    link = tmp_path / "link.qx5"
    os.link(first, link)
    reader = QX5Reader(first)
    kept = state(reader)
    attributes = reader.attributes
    for name in (first, link):
        reader.close()
        reader.path = str(name)
        reader.open()
        assert reader.attributes is attributes
        assert_same_state(state(reader), dict(kept, frames=list(kept["frames"])))
    reader.close()


def test_a_file_changed_in_place_is_read_anew(files, tmp_path: Path) -> None:
    """Another file copied over the first one's name (other size and
    modification time, maybe the same inode) is another file."""
    path = tmp_path / "changing.qx5"
    shutil.copyfile(files.example(), path)
    reader = QX5Reader(path)
    state(reader)
    reader.close()
    with open(path, "r+b") as out, open(files.example("--lossless"), "rb") as src:
        out.truncate(0)
        shutil.copyfileobj(src, out)
    reader.open()
    with QX5Reader(path) as fresh:
        assert_same_state(state(reader), state(fresh))
    reader.close()


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_a_reopen_that_fails_in_the_chunk_map_lets_the_memory_map_go(files, tmp_path: Path, monkeypatch) -> None:
    """Regression: the map of the file made before the chunk map was read
    stayed open, with its descriptor, when that read failed."""
    import qx5._sdk.latest as latest
    from qx5._chunkmap import ChunkMapError

    other = tmp_path / "other.qx5"
    shutil.copyfile(files.custom("--width", "41", "--height", "30"), other)
    reader = QX5Reader(files.example())
    reader.close()
    reader.path = str(other)

    def refuse(*args, **kwargs):
        raise ChunkMapError("no Qx5 chunk map locator at the end of the file")

    before = open_descriptors()
    with monkeypatch.context() as patch:
        patch.setattr(latest, "read_new_chunkmap", refuse)
        with pytest.raises(ChunkMapError):
            reader.open()
    assert open_descriptors() == before
    assert reader._seq_count() == 0  # left closed
    reader.open()  # and opens once the map reads
    with QX5Reader(other) as fresh:
        assert_same_state(state(reader), state(fresh))
    reader.close()
    assert open_descriptors() == before
