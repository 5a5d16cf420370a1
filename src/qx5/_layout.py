"""Frame layout of the memory-map road, from a reader's attributes record.

The extension reads an uncompressed frame as a numpy view of the file at the
frame's first pixel byte; this module holds the arithmetic behind that view
(sample size, the bytes of a whole frame) and the rule that decides whether
such a view can show a file's frames as the library reads them at all. A
file it cannot is read through the library, as compressed files are.
"""

from __future__ import annotations

from typing import Any, Optional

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
    row = width * size * components
    row += -row % ROW_ALIGNMENT
    return size != 0 and _count(attributes.widthBytes) == row
