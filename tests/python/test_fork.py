"""A QX5Reader opened before fork, with nothing read yet, then read by the
parent and three children at once, each in a shuffled order of its own, 50
rounds of a fresh reader and fresh children: every process gets the frame
metadata and frames a reader opened separately gives, on both roads (the
library and the memory map). The processes shared the
open file's position, so reads failed with TOV_ERR_FAIL, frame metadata came
back wrong and TIFF strips held other pixels.

Then fork() while 1 to 4 threads of the parent read the reader, and a fork
pool started while a thread pool reads it: every child reads right through
the inherited reader and a fresh one, and closes both. Each child is
bounded by a deadline far above an honest answer; one that passes it hangs
and is killed."""

from __future__ import annotations

import multiprocessing
import os
import random
import select
import shutil
import signal
import subprocess
import threading
import time
from multiprocessing.pool import ThreadPool
from pathlib import Path
from typing import List, Tuple

import numpy as np
import pytest
import tifffile

from conftest import HANG_DEADLINE
from qx5._sdk.latest import QX5Reader

CHILDREN = 3
ROUNDS = 50
GEOMETRY = ("--width", "128", "--height", "64", "--time", "4", "--z", "2")


def tiff_pixels() -> np.ndarray:
    return (np.arange(512 * 512, dtype=np.uint32) * 2654435761 % 65521).astype(np.uint16).reshape(512, 512)


def make(files, tmp_path: Path, name: str) -> Path:
    if name == "raw":
        return files.custom(*GEOMETRY)
    if name == "lossless":
        return files.custom(*GEOMETRY, "--lossless")
    path = tmp_path / f"{name}.tif"
    options = {"rowsperstrip": 8} if name == "striped" else {"tile": (64, 64)}
    tifffile.imwrite(path, tiff_pixels(), photometric="minisblack", metadata=None, **options)
    return path


def answers(reader: QX5Reader) -> Tuple[List[dict], List[np.ndarray]]:
    count = reader._seq_count()
    return ([reader._frame_metadata(seq) for seq in range(count)],
            [np.array(reader._read_image(seq)) for seq in range(count)])


def mismatches(reader: QX5Reader, expected: Tuple[List[dict], List[np.ndarray]], seed: int) -> int:
    """Reads every frame's metadata and pixels once, in an order of the seed's."""
    metadata, frames = expected
    steps = [(kind, seq) for seq in range(len(frames)) for kind in ("metadata", "frame")]
    random.Random(seed).shuffle(steps)
    wrong = 0
    for kind, seq in steps:
        try:
            if kind == "metadata":
                wrong += reader._frame_metadata(seq) != metadata[seq]
            else:
                wrong += not np.array_equal(reader._read_image(seq), frames[seq])
        except Exception:  # a failed read is a wrong answer too
            wrong += 1
    return wrong


# A child that has not ended by then hangs. An honest one takes a few seconds
# at most, even in the sanitizer build on a machine loaded far past its cores;
# it opens and reads through two readers, so it gets two steps' deadline.
DEADLINE = 2 * HANG_DEADLINE


def stacks(pid: int) -> str:
    """Where the threads of a hung child wait: gdb's backtraces, when gdb is
    installed (it runs without the sanitizer runtime the tests may preload)."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return "(no gdb here to show them)"
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    try:
        shown = subprocess.run([gdb, "-nx", "-batch", "-p", str(pid), "-ex", "thread apply all bt"],
                               capture_output=True, text=True, env=env, timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        return "(gdb did not answer)"
    return shown.stdout + shown.stderr


def ended(pid: int, deadline: float) -> int:
    """The child's exit code, or -1 (and the child killed, after its stacks
    are printed for the failure's report) when it has not ended by the
    deadline."""
    handle = os.pidfd_open(pid)
    try:
        ready, _, _ = select.select([handle], [], [], max(0.0, deadline - time.monotonic()))
    finally:
        os.close(handle)
    if not ready:
        print(f"child {pid} hangs; its threads:\n{stacks(pid)}")
        os.kill(pid, signal.SIGKILL)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) if ready else -1


ROADS = [("raw", True), ("raw", None), ("lossless", True), ("striped", True), ("tiled", True)]


@pytest.mark.parametrize("name,read_using_sdk", ROADS, ids=[f"{n}-{'library' if r else 'default'}" for n, r in ROADS])
def test_a_reader_shared_across_fork_reads_right_in_every_process(files, tmp_path: Path, name: str,
                                                                  read_using_sdk) -> None:
    path = make(files, tmp_path, name)
    with QX5Reader(str(path), read_using_sdk=read_using_sdk) as separate:
        expected = answers(separate)
    assert len(expected[1]) >= 1
    for round in range(ROUNDS):
        start, go = os.pipe()  # every process starts reading at once, when the parent writes
        children = []
        try:
            with QX5Reader(str(path), read_using_sdk=read_using_sdk) as shared:  # nothing read before the fork
                for child in range(CHILDREN):
                    pid = os.fork()
                    if pid == 0:
                        code = 2
                        try:
                            os.close(go)  # a parent that fails first ends the wait: no write end is left
                            if os.read(start, 1):
                                code = min(mismatches(shared, expected, 1000 * round + child), 100)
                        finally:
                            os._exit(code)
                    children.append(pid)
                os.write(go, b"x" * CHILDREN)
                in_parent = mismatches(shared, expected, 1000 * round + 999)
                deadline = time.monotonic() + DEADLINE
                codes = [ended(pid, deadline) for pid in children]
                children = []
        finally:
            os.close(start)
            os.close(go)
            for pid in children:  # left by an early exit
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        assert in_parent == 0, f"round {round}: wrong answers in the parent"
        assert codes == [0] * CHILDREN, f"round {round}: wrong answers (or none) in the children"


# ---------------------------------------------------------------------------
# fork() while other threads read the reader. A child inherited the lock of
# a read under way and its count of reads, which no thread of the child ever
# ends: its first read or its close() hung for ever.

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
BESIDE_ROUNDS = 8  # forks per kind and number of reading threads

# The sanitizer runtime of this compiler holds none of its allocator's locks
# across a fork: a child forked while another thread allocates can inherit
# one held and wait for ever in its own first allocation (its stack then ends
# in a lock of the runtime's allocator). The system allocator holds its
# locks across fork, so the tests below run in the normal build, as the C
# interface's do.
beside_allocating_threads = pytest.mark.skipif(
    SANITIZED, reason="AddressSanitizer's allocator is not fork-safe beside threads that allocate")


def private_tag_tiff(tmp_path: Path) -> Path:
    from tiff_private_tags import private_tags

    path = tmp_path / "private.tif"
    pages = (np.arange(4 * 40 * 56, dtype=np.uint32) * 40503 % 65521).astype(np.uint16).reshape(4, 40, 56)
    with tifffile.TiffWriter(path) as tw:
        for page in pages:
            tw.write(page, photometric="minisblack", metadata=None, rowsperstrip=8, extratags=private_tags(4))
    return path


BESIDE = {
    "raw-map": lambda files, tmp_path: (make(files, tmp_path, "raw"), None),
    "raw-library": lambda files, tmp_path: (make(files, tmp_path, "raw"), True),
    "lossless": lambda files, tmp_path: (make(files, tmp_path, "lossless"), None),
    "tiff": lambda files, tmp_path: (make(files, tmp_path, "striped"), None),
    "private-tag-tiff": lambda files, tmp_path: (private_tag_tiff(tmp_path), None),
}


class Readers:
    """Threads that read every frame of one reader, over and over, until
    stopped; a read that fails is counted."""

    def __init__(self, reader: QX5Reader, frames: List[np.ndarray], count: int) -> None:
        self.reader, self.frames = reader, frames
        self.stop = threading.Event()
        self.wrong = 0
        self.threads = [threading.Thread(target=self.run, args=(k,), daemon=True) for k in range(count)]
        for thread in self.threads:
            thread.start()

    def run(self, k: int) -> None:
        seq = k
        while not self.stop.is_set():
            seq = (seq + 1) % len(self.frames)
            try:
                same = np.array_equal(np.array(self.reader._read_image(seq)), self.frames[seq])
            except Exception:  # noqa: BLE001 - a failed read is a wrong one
                same = False
            self.wrong += not same

    def join(self) -> None:
        self.stop.set()
        for thread in self.threads:
            thread.join(DEADLINE)
        assert not any(thread.is_alive() for thread in self.threads), "a reading thread hangs"


def child_reads(shared: QX5Reader, path: Path, read_using_sdk, frames: List[np.ndarray]) -> int:
    """In the child: every frame through the inherited reader and through a
    fresh one, then both closed; 0 when all is right."""
    with QX5Reader(str(path), read_using_sdk=read_using_sdk) as fresh:
        for reader in (shared, fresh):
            for seq, want in enumerate(frames):
                if not np.array_equal(np.array(reader._read_image(seq)), want):
                    return 1
    shared.close()
    return 0


@beside_allocating_threads
@pytest.mark.parametrize("kind", sorted(BESIDE))
def test_fork_while_threads_read_the_reader(files, tmp_path: Path, kind: str) -> None:
    path, read_using_sdk = BESIDE[kind](files, tmp_path)
    with QX5Reader(str(path), read_using_sdk=read_using_sdk) as separate:
        frames = answers(separate)[1]
    failed = []
    for threads in range(1, 5):
        shared = QX5Reader(str(path), read_using_sdk=read_using_sdk)
        readers = Readers(shared, frames, threads)
        children = []
        try:
            for _ in range(BESIDE_ROUNDS if not failed else 0):  # one hang is enough
                pid = os.fork()
                if pid == 0:
                    code = 3
                    try:
                        code = child_reads(shared, path, read_using_sdk, frames)
                    except BaseException:  # noqa: B036 - any error is the child's answer
                        code = 2
                    finally:
                        os._exit(code)
                children.append(pid)
                code = ended(pid, time.monotonic() + DEADLINE)
                children.pop()
                if code != 0:
                    failed.append((threads, "hung" if code == -1 else code))
                    break
        finally:
            for pid in children:  # left by an early exit
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            readers.join()
            shared.close()
        assert readers.wrong == 0, f"{threads} threads: wrong reads in the parent"
    assert failed == [], f"children (reading threads, exit code or hung): {failed}"


def pool_read(seq: int) -> bool:
    return bool(np.array_equal(np.array(_POOL_SHARED[0]._read_image(seq)), _POOL_FRAMES[0][seq]))


_POOL_SHARED: List[QX5Reader] = []
_POOL_FRAMES: List[List[np.ndarray]] = []


@beside_allocating_threads
@pytest.mark.parametrize("kind", ["raw-map", "lossless", "tiff"])
def test_a_fork_pool_started_while_a_thread_pool_reads_the_reader(files, tmp_path: Path, kind: str) -> None:
    path, read_using_sdk = BESIDE[kind](files, tmp_path)
    with QX5Reader(str(path), read_using_sdk=read_using_sdk) as separate:
        frames = answers(separate)[1]
    context = multiprocessing.get_context("fork")
    for _ in range(4):
        shared = QX5Reader(str(path), read_using_sdk=read_using_sdk)
        _POOL_SHARED[:], _POOL_FRAMES[:] = [shared], [frames]
        stop = threading.Event()

        def keep_reading(seq: int) -> bool:
            right = True
            while not stop.is_set():
                right &= pool_read(seq % len(frames))
            return right

        try:
            with ThreadPool(4) as threads:
                reading = threads.map_async(keep_reading, range(4))
                try:
                    with context.Pool(3) as pool:
                        answers_of_pool = pool.map_async(pool_read, list(range(len(frames))) * 3)
                        try:
                            assert all(answers_of_pool.get(DEADLINE)), "a pool worker read a wrong frame"
                        finally:
                            pool.terminate()  # ends hung workers too
                finally:
                    stop.set()  # before the thread pool's end, which waits for its threads
                assert all(reading.get(DEADLINE)), "a thread of the parent read a wrong frame"
        finally:
            stop.set()
            shared.close()
