"""One file, one answer: files whose records, chunks or streams say less
than a well-formed frame, read through the C interface (ctypes on the libtov
the extension loaded), the library road (read_using_sdk=True) and the
reader's default road (the memory map for an uncompressed file it can lay
out, else the library). Every road gives the same pixels or refuses the
same frames; none passes zeros or another chunk's bytes off as pixels."""

from __future__ import annotations

import ctypes
import os
from typing import Dict, List, Optional, Tuple

import numpy as np
import pytest

from conftest import expected_frame
import qx5._sdk.latest as latest
from qx5._sdk.latest import QX5Reader

# 64 x 32, one 16-bit channel, two frames: 4096 bytes a frame.
GEOMETRY = ("--width", "64", "--height", "32", "--channels", "1", "--time", "2", "--z", "1")
FRAME_BYTES = 64 * 2 * 32


class _Picture(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_uint32), ("height", ctypes.c_uint32), ("bitsPerComponent", ctypes.c_uint32),
        ("components", ctypes.c_uint32), ("widthBytes", ctypes.c_size_t), ("size", ctypes.c_size_t),
        ("buffer", ctypes.c_void_p),
    ]


def _library() -> ctypes.CDLL:
    # The extension already loaded libtov: dlopen by soname returns that copy.
    assert latest is not None
    lib = ctypes.CDLL("libtov.so.0", mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    lib.Tov_FileOpenForReadUtf8.restype = ctypes.c_void_p
    lib.Tov_FileOpenForReadUtf8.argtypes = [ctypes.c_char_p]
    lib.Tov_FileClose.argtypes = [ctypes.c_void_p]
    lib.Tov_FileGetSeqCount.argtypes = [ctypes.c_void_p]
    lib.Tov_FileGetImageData.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(_Picture)]
    lib.Tov_DestroyPicture.argtypes = [ctypes.POINTER(_Picture)]
    return lib


def c_interface_frames(path) -> List[Optional[np.ndarray]]:
    """Every frame as (height, width, components) through Tov_FileGetImageData; None where it fails."""
    lib = _library()
    handle = lib.Tov_FileOpenForReadUtf8(str(path).encode())
    assert handle
    try:
        frames: List[Optional[np.ndarray]] = []
        for seq in range(lib.Tov_FileGetSeqCount(handle)):
            picture = _Picture()
            code = lib.Tov_FileGetImageData(handle, seq, ctypes.byref(picture))
            if code != 0:
                assert code == -9  # TOV_ERR_FAIL
                frames.append(None)
            else:
                item = -(-picture.bitsPerComponent // 8)
                raw = ctypes.string_at(picture.buffer, picture.size)
                rows = np.frombuffer(raw, f"u{item}", picture.widthBytes // item * picture.height)
                rows = rows.reshape(picture.height, -1)[:, : picture.width * picture.components]
                frames.append(rows.reshape(picture.height, picture.width, picture.components).copy())
            lib.Tov_DestroyPicture(ctypes.byref(picture))
        return frames
    finally:
        lib.Tov_FileClose(handle)


def reader_frames(path, **options) -> Tuple[List[Optional[np.ndarray]], QX5Reader]:
    """Every frame through a reader as (height, width, components) copies;
    None where the road refuses it (RuntimeError, IndexError) or, on the
    memory map, gives its zero frame for a frame the map leaves out."""
    frames: List[Optional[np.ndarray]] = []
    with QX5Reader(path, **options) as reader:
        for seq in range(reader._seq_count()):
            if not reader._read_using_sdk and seq not in reader._frame_map:
                frames.append(None)
                continue
            try:
                frame = np.array(reader._read_image(seq))
            except (RuntimeError, IndexError):
                frames.append(None)
                continue
            frames.append(frame.reshape(frame.shape[0], frame.shape[1], -1))
    return frames, reader


def every_road(path) -> Dict[str, List[Optional[np.ndarray]]]:
    """The frames of every road, which must agree frame by frame."""
    roads = {"C interface": c_interface_frames(path)}
    roads["library"], _ = reader_frames(path, read_using_sdk=True)
    roads["default"], _ = reader_frames(path)
    first = roads["C interface"]
    for name, frames in roads.items():
        assert len(frames) == len(first), name
        for seq, (frame, want) in enumerate(zip(frames, first)):
            assert (frame is None) == (want is None), f"{name} frame {seq}"
            if want is not None:
                assert frame.dtype == want.dtype, f"{name} frame {seq}"
                np.testing.assert_array_equal(frame, want, err_msg=f"{name} frame {seq}")
    return roads


def pixels(seq: int, components: int = 1, bits: int = 16) -> np.ndarray:
    return expected_frame(seq, 64, 32, components, bits, "u2")


# A frame chunk shorter than its frame (an acquisition cut short) was read on
# the memory map over the padding and the next chunk's bytes, with success.
@pytest.mark.parametrize("kept", [0, 1000, FRAME_BYTES - 2], ids=["empty", "1000-bytes", "one-sample-short"])
@pytest.mark.parametrize("frames, cut", [(3, 1), (3, 2), (1, 0)], ids=["middle", "last", "only"])
def test_frame_chunks_shorter_than_the_frame_are_missing_frames(files, kept: int, frames: int, cut: int) -> None:
    path = files.custom(*GEOMETRY, "--time", str(frames), "--short-frame", str(cut), str(kept))
    roads = every_road(path)
    whole = [seq for seq in range(frames) if seq != cut]
    assert roads["default"][cut] is None
    for seq in whole:
        np.testing.assert_array_equal(roads["default"][seq], pixels(seq))
    with QX5Reader(path) as mapped:
        assert not mapped._read_using_sdk and sorted(mapped._frame_map) == whole
        # The road's answer for a frame it cannot give, also for the last one.
        zeros = mapped._read_image(cut)
        assert zeros.shape == (32, 64, 1, 1) and not zeros.any()
        with pytest.raises(IndexError, match=f"^Frame out of range: {frames}$"):
            mapped._read_image(frames)
    with QX5Reader(path, validate_frames=True) as validated:
        assert sorted(validated._frame_map) == whole
    with open(path, "rb") as f:
        found, _ = latest.read_new_chunkmap(f, validate_frames=True, frame_size=FRAME_BYTES)
    assert found["bad"] == [cut]


def test_a_frame_chunk_holding_exactly_its_frame_is_a_frame(files) -> None:
    with open(files.custom(*GEOMETRY, "--short-frame", "0", str(FRAME_BYTES)), "rb") as f:
        assert sorted(latest.read_new_chunkmap(f, frame_size=FRAME_BYTES)[0]) == [0, 1]
    with open(files.custom(*GEOMETRY, "--short-frame", "0", str(FRAME_BYTES - 1)), "rb") as f:
        assert sorted(latest.read_new_chunkmap(f, frame_size=FRAME_BYTES)[0]) == [1]
        assert sorted(latest.read_new_chunkmap(f)[0]) == [0, 1]  # without the frame's size: any header


# A lossless stream that ends, complete, before its plane is full read with
# success on the C road, the last samples zero.
def test_a_lossless_stream_short_of_its_plane_fails_the_frame(files) -> None:
    path = files.custom(*GEOMETRY, "--lossless", "--short-frame", "1", str(FRAME_BYTES - 128))
    roads = every_road(path)
    assert roads["library"][1] is None
    np.testing.assert_array_equal(roads["library"][0], pixels(0))


@pytest.mark.parametrize(
    "args, components, bits",
    [
        # The map took bits // 8 bytes a sample: uint8 over the wrong bytes.
        (("--attribute", "uiBpcInMemory_u32", "12", "--bits", "12"), 1, 12),
        (("--attribute", "uiBpcInMemory_u32", "10", "--bits", "10"), 1, 10),
        # Channels of unequal component counts: a (32, 64, 2, 1) view over the
        # wrong bytes, or an empty (32, 64, 3, 0) one.
        (("--channels", "3", "--plane-components", "2,1"), 3, 16),
        (("--channels", "2", "--plane-components", "1,1,1"), 2, 16),
        # A row size that is not the library's own: the map would read rows
        # at the wrong distance.
        (("--attribute", "uiWidthBytes_u32", "132"), 1, 16),
    ],
    ids=["12-bits-stored", "10-bits-stored", "planes-of-2-and-1", "three-planes-of-two", "wide-rows"],
)
def test_layouts_the_map_must_read_as_the_library_does(files, args, components, bits) -> None:
    path = files.custom(*GEOMETRY, *args)
    roads = every_road(path)
    for seq, frame in enumerate(roads["default"]):
        assert frame is not None and frame.dtype == np.uint16
        np.testing.assert_array_equal(frame, pixels(seq, components, bits))


@pytest.mark.parametrize(
    "args",
    [
        ("--channels", "3", "--plane-components", "2,1"),
        ("--attribute", "uiWidthBytes_u32", "132"),
        ("--remove-attribute", "uiWidth_u32", "--attribute", "uiWidth_dbl", "64.0"),
    ],
    ids=["planes-of-2-and-1", "wide-rows", "width-as-double"],
)
def test_the_map_road_refuses_layouts_it_cannot_show(files, args) -> None:
    path = files.custom(*GEOMETRY, *args)
    with QX5Reader(path) as reader:
        assert reader._read_using_sdk and reader._frame_map == {}
    with pytest.raises(ValueError, match=r"^Cannot read this qx5 file's frame layout with `read_using_sdk=False`$"):
        QX5Reader(path, read_using_sdk=False)
    # A merely false value is no refusal of the library; as for compressed files, only False is.
    with QX5Reader(files.custom(*GEOMETRY), read_using_sdk=False) as reader:
        assert not reader._read_using_sdk


# Attributes whose width or height is stored under another type gave an empty
# (32, 0, 1) frame with success through the library and zeros through the map.
@pytest.mark.parametrize(
    "args",
    [
        ("--remove-attribute", "uiWidth_u32", "--attribute", "uiWidth_dbl", "64.0"),
        ("--remove-attribute", "uiWidth_u32", "--attribute", "uiWidth_str", '"64"'),
        ("--remove-attribute", "uiWidth_u32", "--attribute", "uiWidth_i64", "64"),
        ("--remove-attribute", "uiHeight_u32", "--attribute", "uiHeight_dbl", "32.0"),
        ("--remove-attribute", "uiWidth_u32"),
    ],
    ids=["width-dbl", "width-str", "width-i64", "height-dbl", "no-width"],
)
def test_frames_without_a_usable_width_or_height_fail(files, args) -> None:
    roads = every_road(files.custom(*GEOMETRY, *args))
    assert roads["default"] == [None, None]


# A cut or overwritten picture-metadata chunk gave no channel at all, where a
# missing one gives one channel and one entry per frame.
@pytest.mark.parametrize(
    "damage",
    [("--cut-chunk", "ImageMetadataSeqLV|0!", "40"), ("--cut-chunk", "ImageMetadataSeqLV|0!", "1"),
     ("--garbage-chunk", "ImageMetadataSeqLV|0!", "200")],
    ids=["cut", "cut-to-one-byte", "garbage"],
)
def test_a_damaged_picture_record_reads_like_a_missing_one(files, damage) -> None:
    missing = files.custom(*GEOMETRY, "--drop-chunk", "ImageMetadataSeqLV|0!")
    damaged = files.custom(*GEOMETRY, *damage)
    for options in ({}, {"read_using_sdk": True}):
        with QX5Reader(missing, **options) as want, QX5Reader(damaged, **options) as got:
            assert got.channel_names() == want.channel_names() == ["Mono"]
            assert len(got.time_stamps()) == 2 and got.time_stamps() == want.time_stamps()
            assert got._metadata() == want._metadata()
            assert got._metadata()["contents"] == {"channelCount": 1, "frameCount": 2}
    every_road(damaged)
