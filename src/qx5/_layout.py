"""Frame layout of the memory-map road, from a reader's attributes record.

The extension reads an uncompressed frame as a numpy view of the file at the
frame's first pixel byte; this module holds the arithmetic behind that view
(sample size, shapes, dtype, strides, the bytes it reaches, the bytes of a
whole frame, whether the file could hold a zero frame) and the rule that
decides whether such a view can show a file's frames as the library reads
them at all. A file it cannot is read through the library, as compressed
files are.

The functions take the reader's attributes record and, where they need it,
the reader's own sample size (its `_bytes_per_pixel`, which a subclass may
answer differently); plain attribute arithmetic, with Python's errors for
records that do not fit it.
"""

from __future__ import annotations

import operator
from typing import Any, Callable, Optional, Tuple

import numpy as np

# Bytes of one stored sample by the size class of its bits, as the library
# sizes rows: up to 8 bits one byte, up to 16 two, up to 32 four, up to 64 eight.
_SIZE_CLASSES = ((8, 1), (16, 2), (32, 4), (64, 8))
# The library pads every stored row to a multiple of this many bytes.
ROW_ALIGNMENT = 4


def _count(value: Any) -> Optional[int]:
    """`value` when it is a positive int (not a bool), else None."""
    if isinstance(value, int) and not isinstance(value, bool) and value > 0:
        return value
    return None


def bytes_per_component(bits: int) -> int:
    """Bytes one stored sample of `bits` bits takes (0 beyond 64 bits)."""
    for most, size in _SIZE_CLASSES:
        if bits <= most:
            return size
    return 0


def row_bytes(width: Any, size: Any, components: Any, alignment: int = 1) -> Any:
    """Bytes of a stored row of `width` pixels of `components` samples of
    `size` bytes, raised to a multiple of `alignment` (the library's rows use
    ROW_ALIGNMENT; 1 gives the pixels' bytes alone)."""
    row = width * size * components
    return row if alignment == 1 else row + -row % alignment


def channels(attributes: Any) -> Any:
    """The record's channel count, or 1 when it gives none (0 or None)."""
    return attributes.channelCount or 1


def frame_bytes(attributes: Any) -> Optional[int]:
    """Bytes of one stored frame, `widthBytes` x `heightPx`; None when the
    record gives no usable row size or height."""
    row, height = _count(attributes.widthBytes), _count(attributes.heightPx)
    return None if row is None or height is None else row * height


def map_reads(attributes: Any) -> bool:
    """Whether the view's shape (height, width, channels, components per
    channel) and its strides express the frames the record describes: a
    positive width, height and component count, components shared evenly by
    the channels, a sample size of 1, 2, 4 or 8 bytes, and rows `widthBytes`
    apart exactly as the library lays them out."""
    width, height = _count(attributes.widthPx), _count(attributes.heightPx)
    components, shared = _count(attributes.componentCount), _count(channels(attributes))
    bits = _count(attributes.bitsPerComponentInMemory)
    if None in (width, height, components, shared, bits) or components % shared != 0:
        return False
    size = bytes_per_component(bits)
    return size != 0 and _count(attributes.widthBytes) == row_bytes(width, size, components, ROW_ALIGNMENT)


Shape = Tuple[Any, Any, Any, Any]


def raw_frame_shape(attributes: Any, size: Any) -> Shape:
    """(height, padded width, channels, components per channel): the shape
    of a zero frame, whose width is the stored row's, `widthBytes` // sample
    size // components."""
    a, shared = attributes, channels(attributes)
    return (a.heightPx, a.widthBytes // size // a.componentCount, shared, a.componentCount // shared)


def actual_frame_shape(attributes: Any) -> Shape:
    """(height, width, channels, components per channel) of a frame view."""
    a, shared = attributes, channels(attributes)
    return (a.heightPx, a.widthPx, shared, a.componentCount // shared)


def frame_dtype(attributes: Any, size: Any) -> np.dtype:
    """The first letter of `pixelDataType` ("u" without one) and the sample
    size: u2 for 16-bit unsigned data, f4 for float data of 4 bytes."""
    kind = attributes.pixelDataType
    letter = kind[0] if kind else "u"
    return np.dtype(letter + str(size))


def strides(attributes: Any, size_of: Callable[[], Any]) -> Optional[Shape]:
    """Byte strides (row, pixel, channel, component) of a frame whose rows
    are padded; None for contiguous rows, and without a width or row size.
    `size_of` gives the sample size, asked only when there are rows."""
    a = attributes
    if not (a.widthPx and a.widthBytes):
        return None
    size = size_of()
    row = row_bytes(a.widthPx, size, a.componentCount)
    padding = a.widthBytes - row
    if not padding:
        return None
    # A channel count of 0 or None counts as one channel, as in the shapes.
    return (padding + row, a.componentCount * size, a.componentCount // channels(a) * size, size)


def _reach(shape: Any, steps: Any, item_size: int) -> Optional[int]:
    """Bytes a view of `shape` with `steps` (None: contiguous) reaches from
    its first byte; None where numpy itself is to judge the arguments (no
    tuple, strides of another length, a negative extent). Extents that are
    no integers raise TypeError, as numpy would."""
    if not isinstance(shape, tuple):
        return None
    if steps is not None and (not isinstance(steps, tuple) or len(steps) != len(shape)):
        return None
    span = item_size
    for k, extent in enumerate(shape):
        dim = operator.index(extent)
        if dim == 0:
            return 0
        if dim < 0:
            return None
        if steps is None:
            span *= dim
            continue
        step = operator.index(steps[k])
        if step < 0:
            return None
        span += (dim - 1) * step
    return span


def zeros_fit(shape: Any, item_size: int, length: int) -> bool:
    """Whether a zero frame of `shape` and samples of `item_size` bytes takes
    no more than the `length` bytes of its file: a frame its file could hold.
    A larger one is a claim the file's bytes cannot back, refused instead of
    made; True where numpy is to judge the arguments."""
    span = _reach(shape, None, item_size)
    return span is None or span <= length


def view_bytes(shape: Any, steps: Any, item_size: int, offset: Any, length: int) -> Optional[int]:
    """How many bytes from `offset` of a buffer of `length` bytes a view of
    this shape and these strides takes: None when the view does not lie
    inside the buffer (the reader then gives its zero frame), all the rest
    where numpy is to judge the arguments."""
    start = operator.index(offset)
    if start < 0 or start > length:
        return None
    rest = length - start
    span = _reach(shape, steps, item_size)
    if span is None:
        return rest
    return span if span <= rest else None
