"""A QX5Reader opened before fork, with nothing read yet, then read by the
parent and three children at once, each in a shuffled order of its own, 50
rounds of a fresh reader and fresh children: every process gets the frame
metadata and frames a reader opened separately gives, on both roads (the
library and the memory map). The processes shared the
open file's position, so reads failed with TOV_ERR_FAIL, frame metadata came
back wrong and TIFF strips held other pixels."""

from __future__ import annotations

import os
import random
import signal
import time
from pathlib import Path
from typing import List, Tuple

import numpy as np
import pytest
import tifffile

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


def wait(pid: int, deadline: float) -> int:
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.001)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return -1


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
        with QX5Reader(str(path), read_using_sdk=read_using_sdk) as shared:  # nothing read before the fork
            children = []
            for child in range(CHILDREN):
                pid = os.fork()
                if pid == 0:
                    code = 2
                    try:
                        os.read(start, 1)
                        code = min(mismatches(shared, expected, 1000 * round + child), 100)
                    finally:
                        os._exit(code)
                children.append(pid)
            os.write(go, b"x" * CHILDREN)
            in_parent = mismatches(shared, expected, 1000 * round + 999)
            deadline = time.monotonic() + 60
            codes = [wait(pid, deadline) for pid in children]
        os.close(start)
        os.close(go)
        assert in_parent == 0, f"round {round}: wrong answers in the parent"
        assert codes == [0] * CHILDREN, f"round {round}: wrong answers (or none) in the children"
