"""One QX5Reader used from 8 threads at once while another thread closes and
reopens it, on every frame road: each read gives the frame a reader of its
own gives, or fails as a read of a closed reader fails; nothing crashes,
hangs or mixes frames. The reader lets go of the interpreter lock while a
frame is read and decoded through the library, so such reads run side by
side."""

from __future__ import annotations

import random
import sys
import threading
import time
from pathlib import Path
from typing import Callable, List

import numpy as np
import pytest
import tifffile

from conftest import HANG_DEADLINE
from qx5._sdk.latest import QX5Reader

READERS = 8
ROUNDS = 60  # reads per reader thread, at least
CYCLES = 8  # closes and reopens

# What a read of a reader that is closed, or being closed or opened, raises.
CLOSED = (
    "Attempt to read from closed qx5 file",
    "Attempt to get frame_metadata from closed qx5 file",
)


def closed_read(error: BaseException) -> bool:
    return type(error) is ValueError and str(error) in CLOSED


def tiff(folder: Path) -> Path:
    path = folder / "strips.tif"
    data = (np.arange(6 * 48 * 64, dtype=np.uint32) * 2654435761 >> 16).astype(np.uint16).reshape(6, 48, 64)
    tifffile.imwrite(path, data[0], rowsperstrip=8)
    return path


ROADS: dict[str, Callable] = {
    "lossless": lambda files, folder: (files.custom("--width", "256", "--height", "128", "--lossless"), None),
    "raw_through_the_library": lambda files, folder: (files.example(), True),
    "raw_memory_map": lambda files, folder: (files.example(), None),
    "tiff": lambda files, folder: (tiff(folder), None),
}


@pytest.mark.parametrize("road", sorted(ROADS))
def test_eight_threads_read_one_reader_while_another_closes_and_reopens_it(files, tmp_path: Path, road) -> None:
    path, read_using_sdk = ROADS[road](files, tmp_path)
    with QX5Reader(path, read_using_sdk=read_using_sdk) as own:
        count = own._seq_count()
        expected = [own._read_image(seq).copy() for seq in range(count)]
        metadata = [own.frame_metadata(seq) for seq in range(count)]
    shared = QX5Reader(path, read_using_sdk=read_using_sdk)
    done = threading.Event()
    wrong: List[str] = []
    unexpected: List[BaseException] = []
    served = [0] * READERS

    def read(k: int) -> None:
        order = random.Random(k)
        try:
            rounds = 0
            while rounds < ROUNDS or not done.is_set():
                rounds += 1
                seq = order.randrange(count)
                try:
                    frame = np.array(shared._read_image(seq))  # no view holds the map long
                    same = frame.shape == expected[seq].shape and np.array_equal(frame, expected[seq])
                    del frame  # a map view would hold the map open
                    if not same:
                        wrong.append(f"frame {seq}")
                    served[k] += 1
                    document = shared.frame_metadata(seq)
                    if document and document != metadata[seq]:
                        wrong.append(f"frame metadata {seq}")
                except Exception as error:  # noqa: BLE001 - sorted below
                    if not closed_read(error):
                        unexpected.append(error)
        except BaseException as error:  # noqa: BLE001
            unexpected.append(error)

    reopened = 0

    def close_and_reopen() -> None:
        nonlocal reopened
        try:
            while reopened < CYCLES:
                try:
                    shared.close()
                except BufferError:  # a reader thread holds a map view: again
                    continue
                time.sleep(0.0005)
                shared.open()
                reopened += 1
                time.sleep(0.001)
        except BaseException as error:  # noqa: BLE001
            unexpected.append(error)
        finally:
            done.set()  # the readers go on a little, on an open reader

    threads = [threading.Thread(target=read, args=(k,)) for k in range(READERS)]
    closer = threading.Thread(target=close_and_reopen)
    closer.start()
    for thread in threads:
        thread.start()
    closer.join(timeout=2 * HANG_DEADLINE)
    for thread in threads:
        thread.join(timeout=2 * HANG_DEADLINE)
    assert not closer.is_alive() and not any(t.is_alive() for t in threads), "a thread hangs"
    assert unexpected == []
    assert wrong == []
    assert reopened == CYCLES
    assert sum(served) > 0
    shared.close()
    # Left open, the reader reads every frame again.
    with QX5Reader(path, read_using_sdk=read_using_sdk) as again:
        for seq in range(count):
            np.testing.assert_array_equal(again._read_image(seq), expected[seq])


def test_the_interpreter_lock_is_let_go_while_a_frame_is_read(files) -> None:
    """A thread that waits for the interpreter lock gets it only when the
    reading thread lets it go: with a switch interval far longer than the
    test, the reader's thread never lets it go on its own between
    bytecodes, so a turn that the waiting thread sees while a read is under
    way was given by the read. The reads go on until the waiting thread has
    had such a turn, within a deadline that only a read holding the lock
    throughout reaches."""
    path = files.custom("--width", "1024", "--height", "1024", "--time", "4", "--z", "1", "--channels", "1",
                        "--lossless", "--noise")
    reader = QX5Reader(path)
    reader._read_image(0)
    wake = threading.Event()
    stop = threading.Event()
    reading = [False]
    turns: List[bool] = []  # whether a read was under way at each turn

    def wait_for_turns() -> None:
        while not stop.is_set():
            wake.wait()  # lets go of the lock; woken, it waits for the lock again
            wake.clear()
            turns.append(reading[0])

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    waiter = threading.Thread(target=wait_for_turns)
    try:
        waiter.start()
        deadline = time.monotonic() + HANG_DEADLINE
        seq = 0
        while not any(turns) and time.monotonic() < deadline:
            wake.set()
            reading[0] = True  # nothing between here and the read lets the lock go
            reader._read_image(seq)
            reading[0] = False
            seq = (seq + 1) % 4
    finally:
        reading[0] = False
        stop.set()
        wake.set()
        waiter.join(HANG_DEADLINE)
        sys.setswitchinterval(interval)
        reader.close()
    assert any(turns), "no other thread ran while a frame was read"


# ---------------------------------------------------------------------------
# Reads while another thread closes the reader, gives it another path and
# opens it again. Regression: a read in the window of a reopen called the
# reader's frame reader while it was None (TypeError), or met the maps of
# neither file.

REOPEN_READERS = 6
REOPEN_CYCLES = 16
REOPEN_FILES: dict[str, Callable] = {
    "raw": lambda files, folder: files.example(),
    "lossless": lambda files, folder: files.custom("--width", "40", "--height", "30", "--lossless"),
    "tiff": lambda files, folder: tiff(folder),
}
PAIRS = [(a, b) for a in sorted(REOPEN_FILES) for b in sorted(REOPEN_FILES) if a != b]


def pixels(frame) -> np.ndarray:
    """A frame of either road as (height, width, samples): the memory map's
    channel and component axes are the library's one component axis."""
    frame = np.array(frame)
    return frame.reshape(frame.shape[0], frame.shape[1], -1)


@pytest.mark.parametrize("read_using_sdk", [None, True], ids=["default", "library"])
@pytest.mark.parametrize("first,second", PAIRS, ids=[f"{a}-{b}" for a, b in PAIRS])
def test_reads_during_a_reopen_on_another_path_give_a_frame_or_the_closed_error(
    files, tmp_path: Path, first: str, second: str, read_using_sdk
) -> None:
    paths = [str(REOPEN_FILES[name](files, tmp_path)) for name in (first, second)]
    frames = []
    for path in paths:
        with QX5Reader(path, read_using_sdk=read_using_sdk) as own:
            frames.append([pixels(own._read_image(seq)) for seq in range(own._seq_count())])
    count = min(len(frames[0]), len(frames[1]))
    shared = QX5Reader(paths[0], read_using_sdk=read_using_sdk)
    done = threading.Event()
    wrong: List[str] = []
    closed = [0]

    def read(k: int) -> None:
        seq = k % count
        while not done.is_set():
            seq = (seq + 1) % count
            try:
                frame = pixels(shared._read_image(seq))  # a copy: no view holds the map
            except ValueError as error:
                if str(error) == "Attempt to read from closed qx5 file":
                    closed[0] += 1
                else:
                    wrong.append(f"{type(error).__name__}: {error}")
                continue
            except Exception as error:  # noqa: BLE001 - every other error is wrong
                wrong.append(f"{type(error).__name__}: {error}")
                continue
            if not any(f[seq].shape == frame.shape and np.array_equal(f[seq], frame) for f in frames):
                wrong.append(f"frame {seq} of neither file")

    def reopen() -> None:
        try:
            for cycle in range(REOPEN_CYCLES):
                while True:
                    try:
                        shared.close()
                        break
                    except BufferError:  # a reading thread holds a view for a moment
                        pass
                shared.path = paths[(cycle + 1) % 2]
                shared.open()
        except BaseException as error:  # noqa: BLE001
            wrong.append(f"reopen: {type(error).__name__}: {error}")
        finally:
            done.set()

    threads = [threading.Thread(target=read, args=(k,)) for k in range(REOPEN_READERS)]
    threads.append(threading.Thread(target=reopen))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(2 * HANG_DEADLINE)
    assert not any(thread.is_alive() for thread in threads), "a thread hangs"
    shared.close()
    assert wrong == [], f"{len(wrong)} wrong reads, the first: {wrong[:5]}"
