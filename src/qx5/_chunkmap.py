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
(frame chunks "ImageDataSeq|<n>!" hold an 8-byte prefix before the pixels;
n is a sequence index up to 2**31 - 1, and a larger number names no frame)
and the header position of every other chunk, keyed by its name without the
closing "!". A frame is taken only from a chunk whose own header names a
frame chunk (equal frames may share one), so no other chunk's data is ever
read as pixels. Given the bytes of a whole frame, it leaves out every frame
whose data area, as the header and the map's size both give it, cannot hold
them (an acquisition cut short), so that nothing after such a chunk is ever
read as its pixels. Every length read from the file is checked against the
bytes that are really there; a file whose map cannot be read raises
ChunkMapError. A file whose last 40 bytes locate no map (an update stopped
before its new map was whole) is read at the newest whole map before them,
as the library reads it.

A file of many frames is read without Python work per frame: the map's
entries are split with numpy, and the frame-chunk headers are gathered
(headers that lie close together with one read of the stretch that holds
them) and checked as arrays, a batch of frames at a time. Each header the
checks do not pass (a damaged one, a moved frame) is read again on its own
and judged as before. What the open holds beyond its answer and the map is
bounded whatever the file: its reads (of a large map's data too) share one
buffer of _PIECE bytes, however many threads read (_READERS), and the
checks' arrays cover _BATCH frames at a time. The arrays of a size that
grows with the frames (the map's data and entries, the order of the frames,
their offsets) are scratch arrays in memory of their own, which goes back to
the system when they are dropped, before and while the answer is built: the
C allocator would keep memory freed in pieces of that size for the process,
where the answer's objects, made after, could not use it. A small map (a
file of a few frames) is walked entry by entry instead: numpy's cost per
call would outweigh the work.
"""

from __future__ import annotations

import mmap
import os
import re
import struct
from concurrent.futures import ThreadPoolExecutor
from typing import BinaryIO, Callable, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np

PAGE_SIZE = 4096
CHUNK_MAGIC = 0x0ABECEDA
MAP_NAME = b"QX5 CHUNK MAP SIGNATURE 0000001!"
FRAME_PREFIX_SIZE = 8

_HEADER = struct.Struct("<IIQ")
_LOCATOR = struct.Struct("<32sq")
_ENTRY_TAIL = struct.Struct("<qq")
# The library names frame n "ImageDataSeq|" + n in decimal without leading zeros + "!".
_FRAME_NAME = re.compile(rb"ImageDataSeq\|(0|[1-9][0-9]{0,9})!")
# A sequence index the reader can hold: it keeps frame indexes as 32-bit
# signed integers. A larger number in a frame name names no frame.
_MAX_SEQUENCE = 2**31 - 1
_MAX_DATA_LENGTH = 2**64 - 1
_FRAME_PREFIX = b"ImageDataSeq|"
# A frame name holds at most ten digits.
_FRAME_NAME_MAX = len(_FRAME_PREFIX) + 10 + 1
# Headers at most this many bytes apart are read with the bytes between them
# (copying a page costs less than a call into the system).
_NEAR = 2 * PAGE_SIZE
# The most bytes the reads of one open hold at once: one buffer, made by the
# calling thread at the open's first read of a stretch and used for each one
# after it (its readers share it), so that neither the open nor a thread's
# pool of the C allocator keeps more.
_PIECE = 1 << 20
# Stretches of more than _PARALLEL_BYTES in a batch are shared among _READERS
# threads. One reader: a batch's stretches (_BATCH headers at most _NEAR
# apart) are copied out of the page cache in a few milliseconds, which the
# threads' start and their turns at the interpreter lock outweigh.
_PARALLEL_BYTES = 32 << 20
_READERS = 1
# Frames whose headers are read and checked as arrays at a time: the checks'
# arrays take a few hundred bytes a frame.
_BATCH = 4096
# A map of at most this many entries (counted by their "!") is walked entry
# by entry: numpy's cost per call would outweigh the work.
_FEW = 64
# Arrays of at least this many bytes (a few thousand frames' worth) are
# made in memory of their own (see _scratch).
_SCRATCH_LEAST = 64 << 10
_HEADER_DTYPE = np.dtype([("magic", "<u4"), ("name_area", "<u4"), ("data_length", "<u8")])

FrameMap = Dict[int, int]
MetaMap = Dict[str, int]
ValidatedFrames = Dict[str, Union[FrameMap, List[int]]]
ReadAt = Callable[[int, int], bytes]


class ChunkMapError(ValueError):
    """The file holds no readable Qx5 chunk map, or a chunk lies outside it."""


# Arrays are compared with np.equal and np.not_equal, never == and !=: numpy
# answers a failed elementwise == (out of memory) with the scalar False
# instead of raising, which would read as "no chunk here".


def _descriptor(file: BinaryIO) -> int:
    """The file's descriptor, or -1 for a file object without one (in memory)."""
    try:
        return file.fileno()
    except (AttributeError, OSError, ValueError):
        return -1


def _read_all(read: ReadAt, offset: int, count: int) -> bytes:
    """The `count` bytes at `offset`, fewer only where the file ends: a read
    may hand back part of what was asked (a signal, a network file system),
    and the rest is asked for again until the bytes are there or a read
    returns nothing."""
    pieces, got = [], 0
    while got < count:
        piece = read(offset + got, count - got)
        if not piece:
            break
        pieces.append(piece)
        got += len(piece)
    return pieces[0] if len(pieces) == 1 else b"".join(pieces)


def _pread_all(fd: int, count: int, offset: int) -> bytes:
    return _read_all(lambda at, left: os.pread(fd, left, at), offset, count)


def _preadv_all(fd: int, view: np.ndarray, offset: int) -> int:
    """Fills `view` from `offset` as _read_all does; the bytes filled."""
    got = 0
    while got < len(view):
        done = os.preadv(fd, [view[got:]], offset + got)
        if done == 0:
            break
        got += done
    return got


def _read_at_function(file: BinaryIO) -> ReadAt:
    """Random access without moving a file object's buffer around when the
    file has a descriptor; seek and read otherwise (in-memory files)."""
    fd = _descriptor(file)
    if fd >= 0 and hasattr(os, "pread"):
        return lambda offset, count: _pread_all(fd, count, offset)

    def read_once(offset: int, count: int) -> bytes:
        file.seek(offset)
        return file.read(count)

    return lambda offset, count: _read_all(read_once, offset, count)


def _file_size(file: BinaryIO) -> int:
    return file.seek(0, os.SEEK_END)


def _header(read_at: ReadAt, position: int, file_size: int) -> Optional[Tuple[int, int]]:
    """(name-area length, data length) of a valid chunk header, else None."""
    found = _header_and_name(read_at, position, file_size, 0)
    return None if found is None else found[:2]


def _header_and_name(
    read_at: ReadAt, position: int, file_size: int, most: int
) -> Optional[Tuple[int, int, bytes]]:
    """_header's answer and the first `most` bytes of the name area (fewer
    where the area or the file ends), read together."""
    if position < 0 or position + _HEADER.size > file_size:
        return None
    raw = read_at(position, _HEADER.size + most)
    if len(raw) < _HEADER.size:
        return None
    magic, name_area, data_length = _HEADER.unpack_from(raw)
    if magic != CHUNK_MAGIC or name_area == 0:
        return None
    return name_area, data_length, raw[_HEADER.size : _HEADER.size + min(name_area, most)]


def _is_frame_name(name: bytes) -> bool:
    """Whether `name` (a header's name, up to its first NUL) names a frame chunk."""
    match = _FRAME_NAME.fullmatch(name)
    return match is not None and int(match.group(1)) <= _MAX_SEQUENCE


def _carry_frame_names(stored: np.ndarray, name_area: np.ndarray) -> np.ndarray:
    """Per row of `stored` (the _FRAME_NAME_MAX + 1 bytes after a chunk
    header whose name area is `name_area` bytes), whether the name the header
    carries, up to its first NUL, is a frame chunk's name: _is_frame_name
    over arrays."""
    p = len(_FRAME_PREFIX)
    good = np.equal(stored[:, :p], np.frombuffer(_FRAME_PREFIX, np.uint8)).all(axis=1)
    tail = stored[:, p:_FRAME_NAME_MAX]  # up to ten digits, then "!"
    bang = np.equal(tail, ord("!"))
    good &= bang.any(axis=1)
    digits = np.argmax(bang, axis=1)
    good &= digits >= 1
    # Bytes below "0" wrap round to large values. The arrays of a byte or a
    # flag per name byte are all the checks make.
    figures = tail - np.uint8(ord("0"))
    before = np.arange(tail.shape[1]) < digits[:, None]
    good &= ~(before & (figures > 9)).any(axis=1)
    good &= np.equal(digits, 1) | np.not_equal(figures[:, 0], 0)
    # Nine digits or fewer are below _MAX_SEQUENCE; ten are worked out.
    ten = np.flatnonzero(good & np.equal(digits, 10))
    if len(ten):
        values = figures[ten, :10].astype(np.int64) @ (10 ** np.arange(9, -1, -1, dtype=np.int64))
        good[ten] &= values <= _MAX_SEQUENCE
    length = p + digits + 1
    good &= name_area >= length
    good &= np.equal(name_area, length) | np.equal(stored[np.arange(len(stored)), length], 0)
    return good


def _rows(source: np.ndarray, starts: np.ndarray, width: int) -> np.ndarray:
    """The `width` bytes at each of `starts` (all inside `source`) as rows of a new array."""
    if len(starts) == 0:
        return np.zeros((0, width), np.uint8)
    return np.lib.stride_tricks.sliding_window_view(source, width)[starts]


def _scratch(count: int, dtype: Union[type, np.dtype]) -> np.ndarray:
    """An uninitialised array of `count` items for a step of the open. One of
    _SCRATCH_LEAST bytes or more lies in memory of its own, which the system
    takes back as soon as the array and its views are dropped: the C
    allocator would keep freed memory of this size for itself, and the
    answer's objects, made after, could not use it, so that it would count
    on top of them."""
    dtype = np.dtype(dtype)
    size = count * dtype.itemsize
    if size >= _SCRATCH_LEAST and hasattr(mmap, "MAP_PRIVATE"):
        try:
            area = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | getattr(mmap, "MAP_POPULATE", 0))
        except OSError:
            pass  # no mapping now: the allocator's memory, as for a small array
        else:
            return np.frombuffer(area, dtype, count)
    return np.empty(count, dtype)


def _give_back(array: np.ndarray, count: int) -> None:
    """Hands the memory of the first `count` items of `array`, when it is a
    scratch array of its own memory, back to the system, whole pages of it:
    items that are not read again."""
    owner = array.base
    area = owner.obj if isinstance(owner, memoryview) else None
    if isinstance(area, mmap.mmap) and hasattr(mmap, "MADV_DONTNEED"):
        length = min(count, len(array)) * array.itemsize // mmap.PAGESIZE * mmap.PAGESIZE
        if length > 0:
            area.madvise(mmap.MADV_DONTNEED, 0, length)


def _where(values: np.ndarray, test: Callable[[np.ndarray], np.ndarray], overlap: int = 0) -> np.ndarray:
    """np.flatnonzero(test(values)) for a `test` that judges each item, or
    each item with the `overlap` after it (np.diff: 1), as a scratch array;
    `test` is made of _BATCH items at a time, twice (once to count), so that
    no array the size of all the items is made but the answer (of a batch or
    fewer, once)."""
    count = max(len(values) - overlap, 0)
    if count <= _BATCH:
        return np.flatnonzero(test(values[: count + overlap]))
    steps = range(0, count, _BATCH)
    part = lambda at: values[at : min(at + _BATCH, count) + overlap]
    total = sum(int(np.count_nonzero(test(part(at)))) for at in steps)
    found = _scratch(total, np.int64)
    filled = 0
    for at in steps:
        some = np.flatnonzero(test(part(at)))
        found[filled : filled + len(some)] = some + at
        filled += len(some)
    return found


def _bangs(data: np.ndarray) -> np.ndarray:
    """The positions of every "!" in `data`, found a step at a time."""
    return _where(data, lambda part: np.equal(part, ord("!")))


def _entry_ends(bangs: np.ndarray) -> np.ndarray:
    """Of the positions of every "!" in the map data, the ones that close an
    entry's name, found as an entry-by-entry walk would: the first "!" of
    the data, then each time the first one after the 16 bytes that follow
    the last. Runs of "!" 17 or more bytes apart are taken whole (all of
    them, in a map without a "!" inside a position or a size, and then the
    answer is `bangs` itself); only a "!" inside a position or a size makes
    the walk step over something."""
    count = len(bangs)
    # The walk goes from the "!" i to the next one unless that one is fewer
    # than 17 bytes after it.
    irregular = _where(bangs, lambda part: np.diff(part) <= _ENTRY_TAIL.size, 1)
    runs = []
    current = 0
    while current < count:
        k = int(np.searchsorted(irregular, current))
        if k == len(irregular):
            runs.append((current, count))
            break
        last = int(irregular[k])
        runs.append((current, last + 1))
        current = int(np.searchsorted(bangs, bangs[last] + 1 + _ENTRY_TAIL.size))
    if runs == [(0, count)]:
        return bangs
    ends = _scratch(sum(last - first for first, last in runs), np.int64)
    filled = 0
    for first, last in runs:
        ends[filled : filled + last - first] = bangs[first:last]
        filled += last - first
    return ends


class _Entries:
    """The map's entries in their stored order, up to its own name or an
    entry cut short: where each name starts and ends (one past its "!"),
    and the position and size stored after it (size -1 when the map gives
    it as unknown). `data` is the map's data (bytes, or an array of bytes);
    `bangs`, the positions of its every "!" when they are found already,
    become the entries' own. The arrays are scratch arrays, made a step at a
    time."""

    def __init__(self, data: Union[bytes, np.ndarray], bangs: Optional[np.ndarray] = None) -> None:
        self.bytes = data if isinstance(data, np.ndarray) else np.frombuffer(data, np.uint8)
        ends = _entry_ends(_bangs(self.bytes) if bangs is None else bangs)
        ends += 1
        del bangs
        # An entry without the 16 bytes of its position and size after its
        # "!" ends the map, and so do all after it.
        count = int(np.searchsorted(ends, len(self.bytes) - _ENTRY_TAIL.size, "right"))
        ends = ends[:count]
        starts = _scratch(count, np.int64)
        starts[:1] = 0
        np.add(ends[: max(count - 1, 0)], _ENTRY_TAIL.size, out=starts[1:])
        for at in range(0, count, _BATCH):
            part = slice(at, min(at + _BATCH, count))
            named = np.flatnonzero(np.equal(ends[part] - starts[part], len(MAP_NAME))) + at
            mapped = [k for k in named.tolist() if self.bytes[starts[k] : ends[k]].tobytes() == MAP_NAME]
            if mapped:
                count = mapped[0]
                break
        self.starts = starts[:count]
        self.ends = ends[:count]
        self.positions = _scratch(count, np.int64)
        self.sizes = _scratch(count, np.int64)
        for at in range(0, count, _BATCH):
            part = slice(at, min(at + _BATCH, count))
            tails = _rows(self.bytes, self.ends[part], _ENTRY_TAIL.size).view("<i8")
            self.positions[part] = tails[:, 0]
            self.sizes[part] = np.where(np.equal(tails[:, 1], tails[:, 0]), -1, tails[:, 1])

    def name(self, k: int) -> bytes:
        return self.bytes[self.starts[k] : self.ends[k]].tobytes()

    def let_go(self) -> None:
        """Drops the map's data and the arrays (for an open of many frames, a
        few tens of bytes a frame), leaving no entries."""
        self.bytes = np.zeros(0, np.uint8)
        self.starts = self.ends = self.positions = self.sizes = np.zeros(0, np.int64)

    def frame_sequences(self) -> np.ndarray:
        """Per entry, the sequence index its name gives as a frame name
        ("ImageDataSeq|", a number up to _MAX_SEQUENCE without leading zeros,
        "!"), else -1."""
        sequences = _scratch(len(self.starts), np.int64)
        sequences.fill(-1)
        longest = _FRAME_NAME_MAX - len(_FRAME_PREFIX) - 1
        for at in range(0, len(self.starts), _BATCH):
            part = slice(at, at + _BATCH)
            digits = self.ends[part] - self.starts[part] - len(_FRAME_PREFIX) - 1
            candidates = np.flatnonzero((digits >= 1) & (digits <= longest))
            self._frame_sequences_of(candidates + at, digits[candidates], sequences)
        return sequences

    def _frame_sequences_of(self, candidates: np.ndarray, count: np.ndarray, sequences: np.ndarray) -> None:
        """frame_sequences for the entries `candidates` (names of the length
        of a frame name, `count` digits between prefix and "!"), into
        `sequences`."""
        # Every entry has 16 bytes after its "!", so the 23 bytes from the
        # start of a frame-sized name lie inside the data.
        head = _rows(self.bytes, self.starts[candidates], _FRAME_NAME_MAX - 1)
        prefixed = np.equal(head[:, : len(_FRAME_PREFIX)], np.frombuffer(_FRAME_PREFIX, np.uint8)).all(axis=1)
        for width in np.unique(count[prefixed]).tolist():
            chosen = np.flatnonzero(prefixed & np.equal(count, width))
            # Bytes below "0" wrap round to large values.
            figures = head[chosen, len(_FRAME_PREFIX) : len(_FRAME_PREFIX) + width] - np.uint8(ord("0"))
            good = (figures <= 9).all(axis=1)
            if width > 1:
                good &= np.not_equal(figures[:, 0], 0)
            values = figures.astype(np.int64) @ (10 ** np.arange(width - 1, -1, -1, dtype=np.int64))
            good &= values <= _MAX_SEQUENCE
            sequences[candidates[chosen[good]]] = values[good]


def _first_by_position(keys: np.ndarray, positions: np.ndarray) -> np.ndarray:
    """Indexes of the first entry of every key (a name stored twice keeps its
    first entry), ordered by position and, at equal positions, stored order."""
    _, first = np.unique(keys, return_index=True)
    first.sort()
    return first[np.argsort(positions[first], kind="stable")]


class _Piece:
    """The read buffer of one open, `size` bytes: made at its first use and
    then used for each of its reads, its readers sharing it. That of an open
    of a large map (`apart`) is a scratch array, given back with the open's
    arrays of every frame; any other comes of the C allocator, whose memory
    an open after it uses again without touching new pages."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.apart = False
        self._buffer: Optional[np.ndarray] = None

    def first(self, count: int) -> np.ndarray:
        """The buffer's first `count` bytes (a buffer of `count` when a read
        of one header needs more than `size`)."""
        if self._buffer is None or len(self._buffer) < count:
            self._buffer = None  # the old buffer goes before the new one is made
            size = max(count, self.size)
            self._buffer = _scratch(size, np.uint8) if self.apart else np.empty(size, np.uint8)
        return self._buffer[:count]

    def let_go(self) -> None:
        """Drops the buffer (a read after makes it again)."""
        self._buffer = None


def _open_piece(file_size: int) -> _Piece:
    """The read buffer of an open of a file of `file_size` bytes: _PIECE bytes, fewer for a smaller file."""
    return _Piece(max(min(_PIECE, file_size), 0))


def _gather(
    file: BinaryIO, file_size: int, starts: np.ndarray, width: int, piece: Optional[_Piece] = None
) -> Optional[np.ndarray]:
    """The `width` bytes at each of `starts` (each with start + width <=
    file_size) as rows; None when the file cannot be read so. Starts that
    lie close together (frames of a page or two) are read in stretches
    through `piece` (a buffer of the open's, a new one when None), the
    others one small read each; an in-memory file is read whole. (Without
    os.preadv every header takes the entry-by-entry road.) (A memory map
    would spare the reads, but a first touch of a mapped page can cost a
    hundred times a small read on a virtual machine that shadows its page
    tables.)"""
    fd = _descriptor(file)
    if fd < 0:
        source = np.frombuffer(_read_at_function(file)(0, file_size), np.uint8)
        return _rows(source, starts, width) if len(source) >= file_size else None
    if not hasattr(os, "preadv"):
        return None
    rows = np.empty((len(starts), width), np.uint8)
    order = np.argsort(starts, kind="stable")
    ordered = starts[order]
    close = np.diff(ordered) <= _NEAR
    # A start with a close neighbour on either side is read with its run.
    near = np.zeros(len(ordered), bool)
    near[1:] |= close
    near[:-1] |= close
    try:
        _read_runs(fd, ordered, np.flatnonzero(near), width, rows, order, piece or _open_piece(file_size))
        far = np.flatnonzero(~near)
        for row, start in zip(order[far].tolist(), ordered[far].tolist()):
            if _preadv_all(fd, rows[row], start) != width:
                return None
    except (OSError, OverflowError, _ShortRead):
        return None
    return rows


class _ShortRead(Exception):
    """The file ended before a run of headers that it held when it was measured."""


def _runs(selected: np.ndarray, width: int, share: int) -> List[Tuple[int, int]]:
    """Index ranges [first, last) of `selected` (sorted starts) read by one
    call each: a stretch ends where two starts are further apart than _NEAR,
    and no read is longer than `share` bytes (nor than `width` bytes when
    `share` is less)."""
    runs = []
    breaks = (np.flatnonzero(np.diff(selected) > _NEAR) + 1).tolist()
    reach = max(share - width, 0)
    first = 0
    for end in breaks + [len(selected)]:
        while first < end:
            last = min(end, int(np.searchsorted(selected, int(selected[first]) + reach, "right")))
            runs.append((first, last))
            first = last
    return runs


def _stretch_bytes(selected: np.ndarray, width: int) -> int:
    """Bytes of every stretch of the file that _runs reads for `selected`."""
    gaps = np.diff(selected)
    near = gaps <= _NEAR
    return int(gaps[near].sum()) + width * (len(gaps) - int(near.sum()) + 1)


def _read_runs(
    fd: int,
    ordered: np.ndarray,
    members: np.ndarray,
    width: int,
    rows: np.ndarray,
    order: np.ndarray,
    piece: _Piece,
) -> None:
    """Fills rows[order[k]] for the starts ordered[k], k in `members`, by
    reading each stretch of the file that holds them (see _runs) into
    `piece`. Stretches of more than _PARALLEL_BYTES in all are shared among
    _READERS threads, each with its share of the piece: os.preadv lets the
    interpreter lock go while the kernel copies."""
    selected = ordered[members]
    if len(selected) == 0:
        return
    readers = 1
    if _stretch_bytes(selected, width) > _PARALLEL_BYTES:
        readers = max(1, min(_READERS, piece.size // max(width, 1)))
    runs = _runs(selected, width, piece.size // readers)
    lengths = np.array([int(selected[last - 1]) - int(selected[first]) + width for first, last in runs])
    readers = min(readers, len(runs))
    # Runs in contiguous groups of about equal bytes, one group a reader.
    cut = np.searchsorted(np.cumsum(lengths), np.arange(1, readers) * (lengths.sum() / readers))
    groups = [g.tolist() for g in np.split(np.arange(len(runs)), cut) if len(g)]
    sizes = [int(lengths[group].max()) for group in groups]
    shares = np.split(piece.first(sum(sizes)), np.cumsum(sizes)[:-1])

    def read(group: List[int], share: np.ndarray) -> None:
        for k in group:
            first, last = runs[k]
            start = int(selected[first])
            view = share[: lengths[k]]
            if _preadv_all(fd, view, start) != lengths[k]:
                raise _ShortRead()
            rows[order[members[first:last]]] = _rows(view, selected[first:last] - start, width)

    if len(groups) == 1:
        read(groups[0], shares[0])
        return
    try:
        with ThreadPoolExecutor(max_workers=len(groups)) as pool:
            reads = [pool.submit(read, group, share) for group, share in zip(groups, shares)]
    except RuntimeError:
        # No new threads now (the interpreter is shutting down): read here,
        # once the threads that did start are done.
        read(list(range(len(runs))), piece.first(max(sizes)))
        return
    for done in reads:
        done.result()


def _least_data(frame_size: Optional[int], strict: bool) -> int:
    """The data length a frame chunk must have: the prefix and the frame's
    bytes when they are known; the prefix alone when validating; else 0."""
    if frame_size is not None:
        # No data length a header can hold exceeds 2**64 - 1 bytes.
        return min(FRAME_PREFIX_SIZE + max(frame_size, 0), _MAX_DATA_LENGTH)
    return FRAME_PREFIX_SIZE if strict else 0


def _frame_offsets(
    file: BinaryIO,
    file_size: int,
    entries: _Entries,
    frames: np.ndarray,
    validate: bool,
    least: int,
    piece: _Piece,
) -> np.ndarray:
    """For the entries `frames`, the offset of the first pixel byte when the
    header at the mapped position passes _frame_chunk's checks (strict when
    validating; a frame chunk's name and a data area of at least `least`
    bytes by both the header and the map), else -1: those are left to the
    entry-by-entry road."""
    # Header, then the name and the byte after it.
    width = _HEADER.size + _FRAME_NAME_MAX + 1
    offsets = _scratch(len(frames), np.int64)
    offsets.fill(-1)
    # A batch of headers at a time, read and checked; an in-memory file,
    # which _gather reads whole, in one.
    step = _BATCH if _descriptor(file) >= 0 else max(len(frames), 1)
    for at in range(0, len(frames), step):
        picked = frames[at : at + step]
        positions = entries.positions[picked]
        inside = np.flatnonzero((positions >= 0) & (positions <= file_size - width))
        if len(inside) == 0:
            continue
        rows = _gather(file, file_size, positions[inside], width, piece)
        if rows is not None:
            checked = _checked_offsets(rows, positions[inside], entries, picked[inside], file_size, validate, least)
            offsets[at + inside] = checked
    return offsets


def _checked_offsets(
    rows: np.ndarray,
    start: np.ndarray,
    entries: _Entries,
    picked: np.ndarray,
    file_size: int,
    validate: bool,
    least: int,
) -> np.ndarray:
    """_frame_offsets for the headers `rows` read at `start`, of the entries
    `picked`: the offsets, -1 where the checks do not pass."""
    header = np.ascontiguousarray(rows[:, : _HEADER.size]).view(_HEADER_DTYPE)[:, 0]
    name_area = header["name_area"].astype(np.int64)
    good = np.equal(header["magic"], CHUNK_MAGIC) & np.not_equal(name_area, 0)
    good &= header["data_length"] >= np.uint64(least)
    size = entries.sizes[picked]
    good &= (size < 0) | (size >= least)
    stored = rows[:, _HEADER.size :]
    good &= _carry_frame_names(stored, name_area)
    if validate:
        length = entries.ends[picked] - entries.starts[picked]
        data_length = header["data_length"]
        room = file_size - start - _HEADER.size - name_area
        good &= name_area >= length
        good &= (room >= 0) & (data_length <= np.maximum(room, 0).astype(np.uint64))
        good &= (size < 0) | np.equal(data_length, np.maximum(size, 0).astype(np.uint64))
        wanted = _rows(entries.bytes, entries.starts[picked], _FRAME_NAME_MAX + 1)
        column = np.arange(_FRAME_NAME_MAX + 1)
        good &= np.where(column < length[:, None], np.equal(stored, wanted), True).all(axis=1)
        good &= np.equal(name_area, length) | np.equal(stored[np.arange(len(stored)), length], 0)
    return np.where(good, start + _HEADER.size + name_area + FRAME_PREFIX_SIZE, -1)


MapData = Union[bytes, np.ndarray]
LoadAt = Callable[[int, int], MapData]


def _map_data_ending_at(
    read_at: ReadAt, end: int, file_size: int, whole: bool, load: Optional[LoadAt] = None
) -> MapData:
    """The data of the map whose locator is the 40 bytes before `end`. Where
    the file ends there, its map chunk is taken as stored files have always
    been read; `whole` asks more of a map found inside the file: it carries
    the map's name, ends at `end`, and its data ends in the same locator, as
    only a map that was stored whole does."""
    if end < _LOCATOR.size:
        raise ChunkMapError("file too short to hold a Qx5 chunk map")
    locator = read_at(end - _LOCATOR.size, _LOCATOR.size)
    if len(locator) != _LOCATOR.size:
        raise ChunkMapError("no Qx5 chunk map locator at the end of the file")
    signature, map_position = _LOCATOR.unpack(locator)
    if signature != MAP_NAME:
        raise ChunkMapError("no Qx5 chunk map locator at the end of the file")
    header = _header_and_name(read_at, map_position, end, len(MAP_NAME) + 1)
    if header is None:
        raise ChunkMapError(f"no chunk header at the chunk map position {map_position}")
    name_area, data_length, name = header
    data_start = map_position + _HEADER.size + name_area
    if data_length == 0 or data_start + data_length > end:
        raise ChunkMapError("chunk map data lies outside the file")
    if name[:1] in (b"", b"\0"):
        raise ChunkMapError("chunk map chunk has no name")
    if whole:
        if name.split(b"\0", 1)[0] != MAP_NAME or data_start + data_length != end or data_length < _LOCATOR.size:
            raise ChunkMapError("no whole chunk map ends here")
    data = (load or read_at)(data_start, data_length)
    if len(data) != data_length:
        raise ChunkMapError("chunk map data could not be read")
    if whole and bytes(memoryview(data)[-_LOCATOR.size :]) != locator:
        raise ChunkMapError("no whole chunk map ends here")
    return data


# Pages read at a time when looking back for a whole map.
_LOOK_BACK_PAGES = 64


def _whole_map_data_before(read_at: ReadAt, file_size: int, load: Optional[LoadAt] = None) -> Optional[MapData]:
    """The data of the newest whole map that ends on a page boundary below
    `file_size`, or None. The file is read backwards, many pages a read; only
    a boundary whose 40 bytes before it begin with the map's name is looked
    at closer."""
    # A map ends no sooner than after the signature's page and its own.
    boundary = (file_size - 1) // PAGE_SIZE * PAGE_SIZE
    while boundary >= 2 * PAGE_SIZE:
        start = max(0, boundary - _LOOK_BACK_PAGES * PAGE_SIZE)
        piece = read_at(start, boundary - start)
        if len(piece) != boundary - start:
            return None
        for end in range(boundary, max(start + _LOCATOR.size, 2 * PAGE_SIZE - 1), -PAGE_SIZE):
            at = end - _LOCATOR.size - start
            if piece[at : at + len(MAP_NAME)] != MAP_NAME:
                continue
            try:
                return _map_data_ending_at(read_at, end, file_size, True, load)
            except ChunkMapError:
                continue
        boundary -= (boundary - start) // PAGE_SIZE * PAGE_SIZE
        if start == 0:
            break
    return None


# Bytes at the end of a file read at once for its locator and its map's
# header: a small map too, and all of a small file.
_TAIL = 64 << 10


def _tail_kept(read_at: ReadAt, file_size: int) -> ReadAt:
    """read_at, answering reads that lie inside the file's last _TAIL bytes
    from one read of them."""
    start = max(file_size - _TAIL, 0)
    tail = read_at(start, file_size - start)
    end = start + len(tail)

    def read(offset: int, count: int) -> bytes:
        if start <= offset and offset + count <= end:
            return tail[offset - start : offset - start + count]
        return read_at(offset, count)

    return read


def _load_map_data(read_at: ReadAt, file_size: int, load: Optional[LoadAt] = None) -> MapData:
    """The map the file's last 40 bytes locate; when they locate none (an
    update that stopped before its new map was whole left chunks, or part of
    its map, after the map it started from), the newest whole map before
    them, which is the file as that update found it: the library's own
    reader takes the same way back."""
    try:
        return _map_data_ending_at(read_at, file_size, file_size, False, load)
    except ChunkMapError:
        found = _whole_map_data_before(read_at, file_size, load)
        if found is None:
            raise
        return found


def _frame_chunk(
    read_at: ReadAt, position: int, name: bytes, size: int, file_size: int, strict: bool, least: int
) -> Optional[int]:
    """Offset of the first pixel byte of the frame chunk at `position`, or
    None. The header must carry a frame chunk's name (this frame's or
    another's: equal frames may share a chunk), and the header and the map's
    size (when known) must both give a data area of at least `least` bytes;
    `strict` also asks it to carry `name`, the map's size and a data area
    inside the file."""
    # A frame's name is no longer than _FRAME_NAME_MAX, so is `name`.
    header = _header_and_name(read_at, position, file_size, _FRAME_NAME_MAX + 1)
    if header is None:
        return None
    name_area, data_length, stored = header
    if data_length < least or 0 <= size < least:
        return None
    if not _is_frame_name(stored.split(b"\0", 1)[0]):
        return None
    offset = position + _HEADER.size + name_area + FRAME_PREFIX_SIZE
    if not strict:
        return offset
    if name_area < len(name):
        return None
    if position + _HEADER.size + name_area + data_length > file_size:
        return None
    if 0 <= size != data_length:
        return None
    stored = stored[: len(name) + 1]
    if stored[: len(name)] != name or stored[len(name) :] not in (b"", b"\0"):
        return None
    return offset


def _search_frame(
    read_at: ReadAt, position: int, name: bytes, size: int, file_size: int, window: int, least: int
) -> Optional[int]:
    """The frame chunk at its mapped position, else on the nearest of the
    `window` pages before or after it that holds it."""
    offset = _frame_chunk(read_at, position, name, size, file_size, True, least)
    for step in range(1, max(window, 0) + 1):
        if offset is not None:
            break
        for candidate in (position + step * PAGE_SIZE, position - step * PAGE_SIZE):
            offset = _frame_chunk(read_at, candidate, name, size, file_size, True, least)
            if offset is not None:
                break
    return offset


def read_new_chunkmap(
    file: BinaryIO, validate_frames: bool = False, search_window: int = 100, frame_size: Optional[int] = None
) -> Tuple[Union[FrameMap, ValidatedFrames], MetaMap]:
    """Frame map and meta map of an open Qx5 file (opened "rb").

    The frame map takes each sequence index to the file offset of its first
    pixel byte; frames whose chunk header is unreadable or names no frame
    chunk, or (given `frame_size`, the bytes of one frame) whose data area,
    by the header or by the map's size, holds fewer than the 8-byte prefix
    and `frame_size` bytes, are left out (the reader then
    answers as for a missing frame). The meta map takes every other chunk's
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
    least = _least_data(frame_size, validate_frames)
    frames, bad, metas = _maps(file, read_at, file_size, validate_frames, search_window, least)
    if validate_frames:
        return {"good": frames, "bad": bad}, metas
    return frames, metas


Maps = Tuple[FrameMap, List[int], MetaMap]


def _one_frame(
    read_at: ReadAt, position: int, name: bytes, size: int, file_size: int, validate: bool, window: int, least: int
) -> Optional[int]:
    """The entry-by-entry road of one frame entry: its first pixel's offset, or None."""
    if validate:
        return _search_frame(read_at, position, name, size, file_size, window, least)
    return _frame_chunk(read_at, position, name, size, file_size, False, least)


def _meta_key(name: bytes) -> str:
    """The meta map's key of the chunk `name` (with its closing "!")."""
    return name[:-1].decode("utf-8", "surrogateescape")


def _map_loader(file: BinaryIO, read_at: ReadAt, piece: _Piece) -> LoadAt:
    """How the open reads its map's data: a map of _SCRATCH_LEAST bytes or
    more, of a file with a descriptor, into a scratch array, through the
    open's piece; any other as read_at reads it. Fewer bytes where the file
    ends, as read_at."""
    fd = _descriptor(file)

    def load(offset: int, count: int) -> MapData:
        if fd < 0 or not hasattr(os, "preadv") or count < _SCRATCH_LEAST:
            return read_at(offset, count)
        data = _scratch(count, np.uint8)
        piece.apart = True
        done = 0
        while done < count:
            view = piece.first(min(piece.size, count - done))
            got = _preadv_all(fd, view, offset + done)
            data[done : done + got] = view[:got]
            done += got
            if got < len(view):
                return data[:done]
        return data

    return load


def _maps(file: BinaryIO, read_at: ReadAt, file_size: int, validate: bool, window: int, least: int) -> Maps:
    """The frame map, the sorted sequence indexes of frames not found, and
    the meta map: of a small map entry by entry, of a larger one as arrays."""
    read_at = _tail_kept(read_at, file_size)
    piece = _open_piece(file_size)
    data = _load_map_data(read_at, file_size, _map_loader(file, read_at, piece))
    if isinstance(data, np.ndarray):
        bangs = _bangs(data)
        if len(bangs) <= _FEW:
            return _walked_maps(read_at, file_size, data.tobytes(), validate, window, least)
        entries = _Entries(data, bangs)
        del bangs
    elif data.count(b"!") <= _FEW:
        return _walked_maps(read_at, file_size, data, validate, window, least)
    else:
        entries = _Entries(data)
    del data  # the entries hold it until _array_maps lets them go
    return _array_maps(file, read_at, file_size, entries, validate, window, least, piece)


def _by_position(sequences: np.ndarray, positions: np.ndarray, framed: np.ndarray) -> Optional[np.ndarray]:
    """The frame entries `framed` (in stored order) in the order of their
    positions, at equal positions in stored order, when they carry distinct
    sequence indexes, as a file the library wrote has them (each is then its
    key's first entry); else None, as when the indexes are spread wider than
    8 a frame (64 Ki at least) or the positions too wide to sort as below. The
    indexes are judged against a table of one byte for each index up to the
    largest; the order comes of sorting, in place, each entry's position
    with its place in `framed` in the low bits: keys that are distinct, so
    that any sort is stable. Every array but the answer's is made _BATCH
    entries at a time or is a scratch array."""
    count = len(framed)
    if count == 0:
        return framed
    steps = range(0, count, _BATCH)
    largest, lowest, highest = -1, None, None
    for at in steps:
        here = positions[framed[at : at + _BATCH]]
        largest = max(largest, int(sequences[framed[at : at + _BATCH]].max()))
        low, high = int(here.min()), int(here.max())
        lowest = low if lowest is None else min(lowest, low)
        highest = high if highest is None else max(highest, high)
    bits = (count - 1).bit_length()
    if largest >= max(8 * count, 1 << 16) or highest - lowest >= 1 << (63 - bits):
        return None
    seen = _scratch(largest + 1, np.bool_)
    seen.fill(False)
    for at in steps:
        seen[sequences[framed[at : at + _BATCH]]] = True
    if sum(int(np.count_nonzero(seen[at : at + _BATCH])) for at in range(0, largest + 1, _BATCH)) != count:
        return None
    del seen
    keys = _scratch(count, np.int64)
    for at in steps:
        part = slice(at, min(at + _BATCH, count))
        keys[part] = positions[framed[part]] - lowest
        keys[part] <<= bits
        keys[part] |= np.arange(part.start, part.stop)
    keys.sort()
    ordered = _scratch(count, np.int64)
    for at in steps:
        part = slice(at, min(at + _BATCH, count))
        np.take(framed, keys[part] & ((1 << bits) - 1), out=ordered[part])
    return ordered


def _array_maps(
    file: BinaryIO,
    read_at: ReadAt,
    file_size: int,
    entries: _Entries,
    validate: bool,
    window: int,
    least: int,
    piece: _Piece,
) -> Maps:
    """_maps of the map's `entries`, as arrays."""
    sequences = entries.frame_sequences()

    framed = _where(sequences, lambda part: part >= 0)
    ordered = _by_position(sequences, entries.positions, framed)
    if ordered is None:
        ordered = framed[_first_by_position(sequences[framed], entries.positions[framed])]
    framed = ordered
    del ordered
    found = _frame_offsets(file, file_size, entries, framed, validate, least, piece)
    # The headers that the arrays did not pass go the entry-by-entry road;
    # keys are distinct, so a sequence left without an offset is left out once.
    bad = []
    for i in _where(found, lambda part: part < 0).tolist():
        k = int(framed[i])
        position, size, name = int(entries.positions[k]), int(entries.sizes[k]), entries.name(k)
        offset = _one_frame(read_at, position, name, size, file_size, validate, window, least)
        if offset is None:
            bad.append(int(sequences[k]))
        else:
            found[i] = offset
    # From here on the entries' keys take their places in `framed`.
    keys = framed
    for at in range(0, len(keys), _BATCH):
        keys[at : at + _BATCH] = sequences[keys[at : at + _BATCH]]

    others = _where(sequences, lambda part: part < 0)
    # Names as keys: the first entry of each, ordered by position.
    unique = {}
    for k in others.tolist():
        unique.setdefault(entries.name(k), k)
    kept = np.fromiter(unique.values(), np.int64, len(unique))
    kept = kept[np.argsort(entries.positions[kept], kind="stable")]
    metas: MetaMap = {_meta_key(entries.name(k)): int(entries.positions[k]) for k in kept.tolist()}

    # The frame map is built once the map's data, its entries and the
    # piece are gone: they were scratch arrays, which the system has back,
    # so that the map's objects take no more than their own memory.
    entries.let_go()
    piece.let_go()
    del sequences, framed, others, unique, kept
    frames: FrameMap = {}
    for at in range(0, len(found), _BATCH):
        offsets = found[at : at + _BATCH]
        kept = offsets >= 0
        frames.update(zip(keys[at : at + _BATCH][kept].tolist(), offsets[kept].tolist()))
        # What the map holds now needs no copy besides.
        _give_back(found, at + _BATCH)
        _give_back(keys, at + _BATCH)
    return frames, sorted(bad), metas


def _walk(data: bytes) -> Iterator[Tuple[bytes, int, int]]:
    """The map's entries as _Entries splits them, one by one: the name with
    its "!", the position, and the size (-1 when unknown)."""
    start = 0
    while True:
        bang = data.find(b"!", start)
        tail = bang + 1
        if bang < 0 or len(data) - tail < _ENTRY_TAIL.size or data[start:tail] == MAP_NAME:
            return
        position, size = _ENTRY_TAIL.unpack_from(data, tail)
        yield data[start:tail], position, -1 if size == position else size
        start = tail + _ENTRY_TAIL.size


def _walked_maps(read_at: ReadAt, file_size: int, data: bytes, validate: bool, window: int, least: int) -> Maps:
    """_array_maps of a small map, entry by entry."""
    frame_entries: Dict[int, Tuple[int, int, bytes]] = {}
    meta_entries: Dict[bytes, int] = {}
    # The first entry of each name; at equal positions, in stored order.
    for name, position, size in _walk(data):
        match = _FRAME_NAME.fullmatch(name)
        sequence = int(match.group(1)) if match else -1
        if 0 <= sequence <= _MAX_SEQUENCE:
            frame_entries.setdefault(sequence, (position, size, name))
        else:
            meta_entries.setdefault(name, position)
    frames: FrameMap = {}
    bad = []
    for sequence, (position, size, name) in sorted(frame_entries.items(), key=lambda item: item[1][0]):
        offset = _one_frame(read_at, position, name, size, file_size, validate, window, least)
        if offset is None:
            bad.append(sequence)
        else:
            frames[sequence] = offset
    metas = {_meta_key(name): position for name, position in sorted(meta_entries.items(), key=lambda item: item[1])}
    return frames, sorted(bad), metas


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
