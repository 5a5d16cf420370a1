"""QX5Reader refuses a path that is not a regular file at once: a FIFO
without a writer, a socket, /dev/null and /dev/zero (through links), a
folder and a dangling link, under a Qx5 and a TIFF name, on every road. The
reader's own opens of the path (the memory map, the chunk map, metadata
chunks) refuse one that takes the name after the library opened the file.
Opening a FIFO blocked for ever, holding the interpreter lock, so every case
runs in a forked child, killed when it has not answered by a deadline far
above any honest answer on a loaded machine (a hang never answers)."""

from __future__ import annotations

import errno
import os
import signal
import select
import socket
from pathlib import Path
from typing import Callable

import pytest

from qx5._sdk.latest import QX5Reader


DEADLINE = 60.0


def fifo(path: Path) -> None:
    os.mkfifo(path)


def bound_socket(path: Path) -> None:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(str(path))


KINDS: dict[str, Callable[[Path], None]] = {
    "fifo": fifo,
    "socket": bound_socket,
    "/dev/null": lambda p: p.symlink_to("/dev/null"),
    "/dev/zero": lambda p: p.symlink_to("/dev/zero"),
    "folder": lambda p: p.mkdir(),
    "dangling link": lambda p: p.symlink_to(p.with_name("nowhere")),
}


def answer_in_child(call: Callable[[], str]) -> str:
    """call()'s answer (a short text) from a forked child; "hung" when it has
    not answered within the deadline, "crashed" when it died."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            try:
                answer = call()
            except BaseException as error:  # noqa: B036 (everything is an answer here)
                answer = f"{type(error).__name__}: {error}"
            os.write(write_end, answer.encode()[:4000])
        finally:
            os._exit(0)
    os.close(write_end)
    ready = False
    try:
        with os.fdopen(read_end, "rb") as out:
            handle = os.pidfd_open(pid)
            try:
                ready = bool(select.select([handle], [], [], DEADLINE)[0])
            finally:
                os.close(handle)
            text = out.read().decode() if ready else ""
    finally:
        if not ready:  # a hang, or the parent failed first
            os.kill(pid, signal.SIGKILL)
        status = os.waitpid(pid, 0)[1]
    if not ready:
        return "hung"
    return text if os.waitstatus_to_exitcode(status) == 0 else "crashed"


def opened(path: Path, read_using_sdk) -> str:
    with QX5Reader(str(path), read_using_sdk=read_using_sdk):
        return "opened"


@pytest.mark.parametrize("read_using_sdk", [True, None, False], ids=["library", "default", "memory map"])
@pytest.mark.parametrize("name", ["f.qx5", "f.tif"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_reader_refuses_at_once(tmp_path: Path, kind: str, name: str, read_using_sdk) -> None:
    path = tmp_path / name
    KINDS[kind](path)
    answer = answer_in_child(lambda: opened(path, read_using_sdk))
    # The errno's own subclass, where Python has one: EISDIR for a folder.
    kind_of_error = "IsADirectoryError" if kind == "folder" else "OSError"
    assert answer == f"{kind_of_error}: Could not open file: {path}"


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_readers_own_opens_refuse_a_name_taken_after_the_library_opened(files, tmp_path: Path,
                                                                            kind: str) -> None:
    path = tmp_path / "f.qx5"
    path.write_bytes(files.example().read_bytes())

    def read_a_metadata_chunk_of_the_replaced_file() -> str:
        with QX5Reader(str(path), read_using_sdk=False) as reader:
            path.unlink()
            KINDS[kind](path)
            reader._get_meta_chunk(key="ImageAttributesLV")
            return "read"

    answer = answer_in_child(read_a_metadata_chunk_of_the_replaced_file)
    # The library's rule looks at the name before it opens anything: a
    # socket or a dangling link is refused as what it is, never opened.
    if kind == "folder":
        assert answer == f"IsADirectoryError: [Errno {errno.EISDIR}] Not a regular file: '{path}'"
    else:
        assert answer == f"OSError: [Errno {errno.ENOTSUP}] Not a regular file: '{path}'", answer
