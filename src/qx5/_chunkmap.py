"""The package's own reader of a Qx5 file's chunk map.

A Qx5 file is a container of named chunks on 4096-byte pages. Each chunk
starts with a 16-byte header (magic 0x0ABECEDA, name-area length, data
length; little-endian), then the name area (the name, then zero bytes), then
the data. The chunk map is the last chunk; the file's last 40 bytes are its
locator: the map's 32-byte name and its position. The map's data lists one
entry per chunk: the name including its closing "!", then position and data
size as signed 64-bit integers (a size equal to the position, or negative,
means unknown), ended by the map's name and position.

``read_new_chunkmap`` gives the byte offset of every frame's first pixel
(frame chunks "ImageDataSeq|<n>!" hold an 8-byte prefix before the pixels)
and the header position of every other chunk, keyed by its name without the
closing "!". Every length read from the file is checked against the bytes
that are really there; a file whose map cannot be read raises ChunkMapError.
"""

from __future__ import annotations

import os
import re
import struct
from typing import BinaryIO, Callable, Dict, List, Optional, Tuple, Union

PAGE_SIZE = 4096
CHUNK_MAGIC = 0x0ABECEDA
MAP_NAME = b"QX5 CHUNK MAP SIGNATURE 0000001!"
FRAME_PREFIX_SIZE = 8

_HEADER = struct.Struct("<IIQ")
_LOCATOR = struct.Struct("<32sq")
_ENTRY_TAIL = struct.Struct("<qq")
# The library names frame n "ImageDataSeq|" + n in decimal without leading zeros + "!".
_FRAME_NAME = re.compile(rb"ImageDataSeq\|(0|[1-9][0-9]{0,9})!")
_MAX_SEQUENCE = 2**32 - 1

FrameMap = Dict[int, int]
MetaMap = Dict[str, int]
ValidatedFrames = Dict[str, Union[FrameMap, List[int]]]
ReadAt = Callable[[int, int], bytes]


class ChunkMapError(ValueError):
    """The file holds no readable Qx5 chunk map, or a chunk lies outside it."""


def _read_at_function(file: BinaryIO) -> ReadAt:
    """Random access without moving a file object's buffer around when the
    file has a descriptor; seek and read otherwise (in-memory files)."""
    try:
        fd = file.fileno()
    except (AttributeError, OSError, ValueError):
        fd = -1
    if fd >= 0 and hasattr(os, "pread"):
        return lambda offset, count: os.pread(fd, count, offset)

    def read_at(offset: int, count: int) -> bytes:
        file.seek(offset)
        return file.read(count)

    return read_at


def _file_size(file: BinaryIO) -> int:
    return file.seek(0, os.SEEK_END)


def _header(read_at: ReadAt, position: int, file_size: int) -> Optional[Tuple[int, int]]:
    """(name-area length, data length) of a valid chunk header, else None."""
    if position < 0 or position + _HEADER.size > file_size:
        return None
    raw = read_at(position, _HEADER.size)
    if len(raw) < _HEADER.size:
        return None
    magic, name_area, data_length = _HEADER.unpack(raw)
    if magic != CHUNK_MAGIC or name_area == 0:
        return None
    return name_area, data_length


def _parse_entries(data: bytes) -> Dict[bytes, Tuple[int, int]]:
    """The map's entries in their stored order; a name seen twice keeps its first entry."""
    entries: Dict[bytes, Tuple[int, int]] = {}
    start = 0
    while True:
        bang = data.find(b"!", start)
        if bang < 0:
            break
        name = data[start : bang + 1]
        if name == MAP_NAME:
            break
        tail = bang + 1
        if len(data) - tail < _ENTRY_TAIL.size:
            break
        position, size = _ENTRY_TAIL.unpack_from(data, tail)
        if size == position:
            size = -1
        entries.setdefault(name, (position, size))
        start = tail + _ENTRY_TAIL.size
        if start == len(data):
            break
    return entries


def _load_entries(read_at: ReadAt, file_size: int) -> Dict[bytes, Tuple[int, int]]:
    if file_size < _LOCATOR.size:
        raise ChunkMapError("file too short to hold a Qx5 chunk map")
    signature, map_position = _LOCATOR.unpack(read_at(file_size - _LOCATOR.size, _LOCATOR.size))
    if signature != MAP_NAME:
        raise ChunkMapError("no Qx5 chunk map locator at the end of the file")
    header = _header(read_at, map_position, file_size)
    if header is None:
        raise ChunkMapError(f"no chunk header at the chunk map position {map_position}")
    name_area, data_length = header
    data_start = map_position + _HEADER.size + name_area
    if data_length == 0 or data_start + data_length > file_size:
        raise ChunkMapError("chunk map data lies outside the file")
    if read_at(map_position + _HEADER.size, 1) in (b"", b"\0"):
        raise ChunkMapError("chunk map chunk has no name")
    data = read_at(data_start, data_length)
    if len(data) != data_length:
        raise ChunkMapError("chunk map data could not be read")
    return _parse_entries(data)


def _frame_chunk(
    read_at: ReadAt, position: int, name: bytes, size: int, file_size: int, strict: bool
) -> Optional[int]:
    """Offset of the first pixel byte of the frame chunk at `position`, or
    None. `strict` also asks the header to carry `name`, the map's size (when
    known) and a data area inside the file."""
    header = _header(read_at, position, file_size)
    if header is None:
        return None
    name_area, data_length = header
    offset = position + _HEADER.size + name_area + FRAME_PREFIX_SIZE
    if not strict:
        return offset
    if name_area < len(name) or data_length < FRAME_PREFIX_SIZE:
        return None
    if position + _HEADER.size + name_area + data_length > file_size:
        return None
    if 0 <= size != data_length:
        return None
    stored = read_at(position + _HEADER.size, min(name_area, len(name) + 1))
    if stored[: len(name)] != name or stored[len(name) :] not in (b"", b"\0"):
        return None
    return offset


def _search_frame(
    read_at: ReadAt, position: int, name: bytes, size: int, file_size: int, window: int
) -> Optional[int]:
    """The frame chunk at its mapped position, else on the nearest of the
    `window` pages before or after it that holds it."""
    offset = _frame_chunk(read_at, position, name, size, file_size, True)
    for step in range(1, max(window, 0) + 1):
        if offset is not None:
            break
        for candidate in (position + step * PAGE_SIZE, position - step * PAGE_SIZE):
            offset = _frame_chunk(read_at, candidate, name, size, file_size, True)
            if offset is not None:
                break
    return offset


def read_new_chunkmap(
    file: BinaryIO, validate_frames: bool = False, search_window: int = 100
) -> Tuple[Union[FrameMap, ValidatedFrames], MetaMap]:
    """Frame map and meta map of an open Qx5 file (opened "rb").

    The frame map takes each sequence index to the file offset of its first
    pixel byte; frames whose chunk header is unreadable are left out (the
    reader then gives a zero frame). The meta map takes every other chunk's
    name, without its "!", to its header position (for ``read_chunk``). Both
    are ordered by position in the file.

    With `validate_frames`, each frame chunk must also carry its own name,
    the size the map gives and a data area inside the file; one that does
    not is looked for on up to `search_window` pages either side of its
    mapped position. The first value is then {"good": frame map, "bad":
    sorted sequence indexes not found}.
    """
    read_at = _read_at_function(file)
    file_size = _file_size(file)
    entries = sorted(_load_entries(read_at, file_size).items(), key=lambda item: item[1][0])

    frames: FrameMap = {}
    bad: List[int] = []
    metas: MetaMap = {}
    for name, (position, size) in entries:
        match = _FRAME_NAME.fullmatch(name)
        if match is not None and int(match.group(1)) <= _MAX_SEQUENCE:
            seq = int(match.group(1))
            if validate_frames:
                offset = _search_frame(read_at, position, name, size, file_size, search_window)
            else:
                offset = _frame_chunk(read_at, position, name, size, file_size, False)
            if offset is None:
                bad.append(seq)
            else:
                frames[seq] = offset
        else:
            metas[name[:-1].decode("utf-8", "surrogateescape")] = position
    if validate_frames:
        return {"good": frames, "bad": sorted(bad)}, metas
    return frames, metas


def read_chunk(file: BinaryIO, position: int) -> bytes:
    """The data of the chunk whose header is at `position` (a meta map value)."""
    if not isinstance(position, int):
        raise TypeError(f"chunk position must be an int, not {type(position).__name__}")
    read_at = _read_at_function(file)
    file_size = _file_size(file)
    header = _header(read_at, position, file_size)
    if header is None:
        raise ChunkMapError(f"no chunk header at position {position}")
    name_area, data_length = header
    start = position + _HEADER.size + name_area
    if start + data_length > file_size:
        raise ChunkMapError(f"chunk at position {position} extends past the end of the file")
    data = read_at(start, data_length)
    if len(data) != data_length:
        raise ChunkMapError(f"chunk at position {position} could not be read")
    return data
