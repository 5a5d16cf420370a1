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

from qx5._sdk.latest import QX5Reader

READERS = 8
ROUNDS = 60  # reads per reader thread, at least
CYCLES = 8  # closes and reopens

# What a read of a reader that is closed, or being closed or opened, raises.
CLOSED = (
    (IndexError, "out of range (sequence count: 0)"),
    (ValueError, "Attempt to read from closed qx5 file"),
    (ValueError, "Attempt to get frame_metadata from closed qx5 file"),
    (ValueError, "mmap closed or invalid"),
)


def closed_read(error: BaseException) -> bool:
    return any(isinstance(error, kind) and text in str(error) for kind, text in CLOSED)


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
    started = time.monotonic()
    closer.start()
    for thread in threads:
        thread.start()
    closer.join(timeout=120)
    for thread in threads:
        thread.join(timeout=120)
    assert not closer.is_alive() and not any(t.is_alive() for t in threads), "a thread hangs"
    assert time.monotonic() - started < 120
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
    """With a switch interval far longer than the reads, a thread that keeps
    the interpreter lock through them leaves a thread waiting for it no turn
    at all; the reader lets it go for each read and decode, and the waiting
    thread runs meanwhile (once the system wakes it: a few tries)."""
    path = files.custom("--width", "1024", "--height", "1024", "--time", "4", "--z", "1", "--channels", "1",
                        "--lossless", "--noise")
    reader = QX5Reader(path)
    reader._read_image(0)
    stop = threading.Event()
    ticks = [0]

    def count() -> None:
        while not stop.is_set():
            ticks[0] += 1

    interval = sys.getswitchinterval()
    counter = threading.Thread(target=count)
    sys.setswitchinterval(0.25)
    during = []
    try:
        counter.start()
        while ticks[0] == 0:
            time.sleep(0.001)
        for _ in range(5):
            time.sleep(0.001)  # the counter has the lock again, and gives it back
            before = ticks[0]
            for seq in range(4):
                reader._read_image(seq)
            during.append(ticks[0] - before)
            if during[-1] > 0:
                break
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        counter.join()
        reader.close()
    assert max(during) > 0, during
