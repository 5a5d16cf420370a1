"""Frames through the library and through the memory map: the same pixels by
every path, padded rows, missing frames, index errors, the lifetime of the
arrays against close(), and the pictures PicWrapper owns."""

from __future__ import annotations

import ctypes
import gc
from pathlib import Path

import numpy as np
import pytest

from conftest import expected_frame
from qx5._sdk.latest import PicWrapper, QX5Reader


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Mallinfo2


def allocated_bytes() -> int:
    """Bytes the C allocator has handed out and not had back: heap chunks in
    use plus mmapped ones (a 1 MiB picture is either, depending on glibc's
    moving mmap threshold). A buffer that is never touched still counts, which
    resident memory would not show. Under AddressSanitizer this reads 0 and
    LeakSanitizer checks the same at exit."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


@pytest.mark.parametrize(
    "args, width, height, channels, bits, dtype",
    [
        ((), 64, 48, 2, 16, "u2"),
        (("--width", "101", "--height", "3", "--channels", "1"), 101, 3, 1, 16, "u2"),
        (("--width", "101", "--height", "2", "--channels", "3", "--bits-in-memory", "8", "--bits", "8"), 101, 2, 3, 8, "u1"),
        (("--width", "7", "--height", "5", "--channels", "1", "--bits", "12"), 7, 5, 1, 12, "u2"),
    ],
    ids=["example", "padded-16bit-mono", "padded-8bit-3ch", "12-of-16-bits"],
)
def test_every_path_gives_the_same_pixels(files, args, width, height, channels, bits, dtype) -> None:
    raw = files.custom(*args)
    lossless = files.custom(*args, "--lossless")
    with QX5Reader(raw) as mapped, QX5Reader(raw, read_using_sdk=True) as library, QX5Reader(lossless) as inflated:
        assert not mapped._read_using_sdk and inflated._read_using_sdk
        for seq in range(mapped._seq_count()):
            want = expected_frame(seq, width, height, channels, bits, dtype)
            from_map = mapped._read_image(seq)
            assert from_map.shape == (height, width, channels, 1)
            assert from_map.dtype == np.dtype(dtype) and not from_map.flags.writeable
            for name, frame in (("library", library._read_image(seq)), ("lossless", inflated._read_image(seq))):
                assert frame.shape == (height, width, channels), name
                assert frame.dtype == np.dtype(dtype), name
                np.testing.assert_array_equal(frame, want, err_msg=f"{name} frame {seq}")
            np.testing.assert_array_equal(from_map[..., 0], want, err_msg=f"mapped frame {seq}")
        del from_map


def test_padded_rows_strides_and_shapes(files) -> None:
    path = files.custom("--width", "101", "--height", "3", "--channels", "1")
    with QX5Reader(path) as reader:
        assert reader.attributes.widthBytes == 204
        assert reader._strides == (204, 2, 2, 2)
        assert reader._bytes_per_pixel() == 2
        frame = reader._read_image(0)
        assert frame.shape == (3, 101, 1, 1) and frame.strides == (204, 2, 2, 2)
        library = QX5Reader(path, read_using_sdk=True)
        picture = library._read_image(0)
        assert picture.strides[0] == 204  # rows lie widthBytes apart in the picture too
        library.close()
        # A missing frame has the raw shape: the padded width.
        reader._frame_map = {}
        assert reader._read_image(0).shape == (3, 102, 1, 1)
        del frame


def test_unpadded_frames_are_contiguous(files) -> None:
    with QX5Reader(files.example()) as reader:
        assert reader._strides is None
        frame = reader._read_image(0)
        assert frame.flags.c_contiguous
        del frame


def test_missing_frames_and_indexes(files) -> None:
    path = files.custom("--drop-frame", "1")
    with QX5Reader(path) as mapped:
        assert sorted(mapped._frame_map) == [0, 2, 3, 4, 5]
        zero = mapped._read_image(1)
        assert zero.shape == (48, 64, 2, 1) and zero.dtype == np.uint16 and not zero.any()
        assert not mapped._read_image(-1).any()  # any index up to the largest is a frame, or zeros
        with pytest.raises(IndexError) as error:
            mapped._read_image(6)
        assert str(error.value) == "Frame out of range: 6"
        assert mapped._read_image(2).any()
    with QX5Reader(path, read_using_sdk=True) as library:
        with pytest.raises(RuntimeError) as error:
            library._read_image(1)
        assert str(error.value) == "Error retrieving image data: TOV_ERR_FAIL"
        np.testing.assert_array_equal(library._read_image(2.9), library._read_image(2))


@pytest.mark.parametrize(
    "index, error, text",
    [
        (-1, OverflowError, "can't convert negative value to TOVUINT"),
        (2**32, OverflowError, "value too large to convert to TOVUINT"),
        (2**80, OverflowError, "value too large to convert to TOVUINT"),
        ("0", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (6, IndexError, "Sequence 6 out of range (sequence count: 6)"),
        (2**32 - 1, IndexError, "Sequence 4294967295 out of range (sequence count: 6)"),
    ],
)
def test_library_path_index_errors(files, index, error, text) -> None:
    with QX5Reader(files.example(), read_using_sdk=True) as reader:
        with pytest.raises(error) as raised:
            reader._read_image(index)
        assert str(raised.value) == text


# A closed reader gave IndexError "Sequence 0 out of range (sequence count:
# 0)" through the library and ValueError through the memory map: one answer,
# for indexes in range and beyond it.
@pytest.mark.parametrize("index", [0, 5, 6, 2**31])
@pytest.mark.parametrize("read_using_sdk", [True, None], ids=["library", "memory map"])
def test_a_closed_reader_answers_alike_on_both_roads(files, read_using_sdk, index: int) -> None:
    reader = QX5Reader(files.example(), read_using_sdk=read_using_sdk)
    reader.close()
    for read in (reader._read_image, reader._read_image_with_sdk, reader._read_image_from_memmap):
        with pytest.raises(ValueError) as raised:
            read(index)
        assert str(raised.value) == "Attempt to read from closed qx5 file"


# Regression: a frame offset near or past the end of the map made numpy read
# outside it; such a frame reads as zeros.
@pytest.mark.parametrize("where", ["tail", "end", "past", "negative", "huge"])
def test_frames_that_do_not_fit_the_map_read_as_zeros(files, where: str) -> None:
    path = files.example()
    size = path.stat().st_size
    offset = {"tail": size - 100, "end": size, "past": size + 4096, "negative": -8, "huge": 2**70}[where]
    with QX5Reader(path) as reader:
        reader._frame_map = {0: offset}
        frame = reader._read_image(0)
        assert frame.shape == (48, 64, 2, 1) and not frame.any()


# Regression: close() unmapped the file under a live frame view, and the next
# access crashed. The view keeps the map exported, so close() refuses.
def test_close_while_a_mapped_frame_is_alive(files) -> None:
    reader = QX5Reader(files.example())
    frame = reader._read_image(3)
    copy = frame.copy()
    with pytest.raises(BufferError):
        reader.close()
    assert reader._seq_count() == 0  # the handle is gone already
    np.testing.assert_array_equal(frame, copy)
    np.testing.assert_array_equal(reader._read_image(3), copy)  # still open on the map
    del frame
    gc.collect()
    reader.close()
    with pytest.raises(ValueError, match="^Attempt to read from closed qx5 file$"):
        reader._read_image(3)


def test_library_frames_own_their_pixels(files) -> None:
    reader = QX5Reader(files.example(), read_using_sdk=True)
    frame = reader._read_image(4)
    want = frame.copy()
    reader.close()
    del reader
    gc.collect()
    np.testing.assert_array_equal(frame, want)
    assert frame.flags.writeable
    wrapper = frame.base.base
    assert type(wrapper) is PicWrapper
    # Regression: __array__ gave an array without a base, which could outlive the pixels.
    whole = wrapper.__array__()
    assert whole.base is wrapper and whole.shape == (48, 64, 2)
    del frame, wrapper
    gc.collect()
    np.testing.assert_array_equal(whole[:, :64], want)


def test_an_empty_picture_wrapper() -> None:
    wrapper = PicWrapper("any", arguments=1)
    with pytest.raises(ZeroDivisionError):
        wrapper.__array__()
    del wrapper  # no finalizer: nothing is called


# Regression: a picture refused for its bit count, and one whose frame failed
# to read after the record was initialised, were never freed (1 MiB each here).
def test_refused_pictures_are_freed(files) -> None:
    path = files.custom(
        "--width", "1024", "--height", "1024", "--channels", "1", "--bits-in-memory", "8", "--bits", "7",
        "--time", "1", "--z", "2", "--drop-frame", "1",
    )
    with QX5Reader(path, read_using_sdk=True) as reader:
        with pytest.raises(ValueError) as error:
            reader._read_image(0)
        assert str(error.value) == "Unexpected bits per component: 7"
        with pytest.raises(RuntimeError, match="TOV_ERR_FAIL"):
            reader._read_image(1)
        before = allocated_bytes()
        for _ in range(50):
            for seq, failure in ((0, ValueError), (1, RuntimeError)):
                with pytest.raises(failure):
                    reader._read_image(seq)
        # 100 leaked pictures would be 100 MiB; a few MiB is the interpreter's own.
        assert allocated_bytes() - before < 4 << 20
    with QX5Reader(path) as mapped:  # the map reads them as bytes
        assert mapped._read_image(0).dtype == np.uint8
