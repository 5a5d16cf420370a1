"""QX5Reader lifecycle: module namespace, construction and the choice of
frame path, open/close, context manager, properties, pickling, and the
handle a reader gives back when it is destroyed without close()."""

from __future__ import annotations

import copy
import errno
import gc
import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import tifffile

from qx5._sdk import latest
from qx5._sdk.latest import PicWrapper, QX5Reader


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_module_namespace() -> None:
    assert len(latest.TOV_ERR_CODE) == 20
    assert latest.TOV_ERR_CODE[0] == "TOV_OK"
    assert latest.TOV_ERR_CODE[-9] == "TOV_ERR_FAIL"
    assert latest.TOV_ERR_CODE[-19] == "TOV_ERR_VERSION"
    assert list(latest.TOV_ERR_CODE) == list(range(0, -20, -1))
    assert latest.__test__ == {}
    assert QX5Reader.__module__ == "qx5._sdk.latest" and QX5Reader.__name__ == "QX5Reader"
    assert latest.structures.__name__ == "qx5.structures"
    assert latest.read_new_chunkmap.__module__ == "qx5._chunkmap"
    assert latest.np.__name__ == "numpy" and latest.Path is Path
    assert sys.modules["qx5._sdk.latest"] is latest


def test_second_import_gives_the_same_module() -> None:
    import importlib

    assert importlib.import_module("qx5._sdk.latest") is latest
    spec = importlib.util.find_spec("qx5._sdk.latest")
    assert importlib.util.module_from_spec(spec) is latest


def test_a_second_interpreter_is_refused() -> None:
    script = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import qx5._sdk.latest
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import qx5._sdk.latest")
        except interpreters.RunFailedError as e:
            print(e)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in (
        result.stdout
    )


@pytest.mark.parametrize("name", ["missing.qx5", "frames.tif", "set.json", "noextension"])
def test_files_that_cannot_be_opened(tmp_path: Path, name: str) -> None:
    path = tmp_path / name
    with pytest.raises(OSError) as error:
        QX5Reader(path)
    assert str(error.value) == f"Could not open file: {path}"


def open_failure_in_child(path, unreadable: bool, read_using_sdk) -> tuple:
    """(type name, errno, text) of the failed QX5Reader(path), made in a forked
    child: a file of mode 0200 is opened by its owner, who is not root (root
    reads every file)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        answer = ("no failure", None, "")
        try:
            if unreadable:
                os.chmod(path, 0o200)
                if os.geteuid() == 0:
                    nobody = 65534
                    os.chown(path, nobody, nobody)
                    os.chmod(Path(path).parent, 0o711)
                    os.setgid(nobody)
                    os.setuid(nobody)
            QX5Reader(path, read_using_sdk=read_using_sdk).close()
        except OSError as error:
            answer = (type(error).__name__, error.errno, str(error))
        finally:
            os.write(write_end, repr(answer).encode())
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as out:
        answer = out.read()
    os.waitpid(pid, 0)
    return eval(answer)  # noqa: S307 (a tuple of the child's own making)


@pytest.mark.parametrize("read_using_sdk", [None, True, False], ids=["default", "library", "memory map"])
@pytest.mark.parametrize("as_path", [False, True], ids=["str", "Path"])
@pytest.mark.parametrize("name", ["f.qx5", "f.tif"])
@pytest.mark.parametrize(
    "unreadable, code, kind",
    [(False, errno.ENOENT, "FileNotFoundError"), (True, errno.EACCES, "PermissionError")],
    ids=["missing", "mode 0200"],
)
def test_a_failed_open_says_why(files, tmp_path: Path, name: str, as_path: bool, read_using_sdk,
                                unreadable: bool, code: int, kind: str) -> None:
    path = tmp_path / name
    if unreadable:
        if name.endswith(".tif"):
            tifffile.imwrite(path, np.zeros((4, 6), np.uint16))
        else:
            path.write_bytes(files.example().read_bytes())
    given = path if as_path else str(path)
    assert open_failure_in_child(given, unreadable, read_using_sdk) == (kind, code, f"Could not open file: {path}")


def test_a_file_that_is_not_qx5(tmp_path: Path) -> None:
    path = tmp_path / "text.qx5"
    path.write_bytes(b"not a container" * 500)
    with pytest.raises(OSError, match="^Could not open file: "):
        QX5Reader(str(path))


def test_a_nul_inside_the_path_is_refused_not_cut(files) -> None:
    # Cut at the NUL, the path would name the fixture itself.
    with pytest.raises(OSError, match="^Could not open file: "):
        QX5Reader(str(files.example()) + "\0ignored")


@pytest.mark.parametrize(
    "arg, compressed, through_library",
    [
        (None, False, False),
        (None, True, True),
        (False, False, False),
        (True, False, True),
        (True, True, True),
        (1, False, True),
        (0, True, False),  # only False itself is refused: 0 reads compressed data through the map
        ("", False, False),
    ],
)
def test_frame_path_choice(files, arg, compressed: bool, through_library: bool) -> None:
    path = files.example("--lossless") if compressed else files.example()
    reader = QX5Reader(path, read_using_sdk=arg)
    try:
        assert reader._read_using_sdk == (arg if arg is not None else compressed)
        assert reader._read_image == (reader._read_image_with_sdk if through_library else reader._read_image_from_memmap)
        if through_library:
            assert reader._frame_map == {} and reader._meta_map == {}
        else:
            assert sorted(reader._frame_map) == list(range(6))
            assert "ImageAttributesLV" in reader._meta_map
    finally:
        reader.close()


def test_compressed_file_with_read_using_sdk_false(files) -> None:
    before = open_descriptors()
    with pytest.raises(ValueError) as error:
        QX5Reader(files.example("--lossless"), read_using_sdk=False)
    assert str(error.value) == "Cannot read compressed qx5 files with `read_using_sdk=False`"
    gc.collect()
    assert open_descriptors() == before


def test_validate_frames_stores_the_good_frames(files) -> None:
    with QX5Reader(files.example(), validate_frames=True, search_window=2) as reader:
        assert sorted(reader._frame_map) == list(range(6))
        assert QX5Reader(files.example())._frame_map == reader._frame_map


def test_open_close_and_reopen(files) -> None:
    reader = QX5Reader(str(files.example()))
    frames = dict(reader._frame_map)
    reader.open()  # already open: nothing changes
    first = reader._read_image(2).copy()
    reader.close()
    reader.close()  # already closed
    with pytest.raises(ValueError, match="^Attempt to read from closed qx5 file$"):
        reader._read_image(2)
    reader.open()
    assert reader._frame_map == frames
    assert (reader._read_image(2) == first).all()
    reader.close()


def test_with_block_closes_also_when_it_raises(files) -> None:
    with pytest.raises(KeyError):
        with QX5Reader(files.example()) as reader:
            assert reader._seq_count() == 6
            raise KeyError("inside")
    assert reader._seq_count() == 0
    with pytest.raises(TypeError):
        reader.__exit__(None, None, None, extra=1)


def test_properties_check_their_types(files) -> None:
    reader = QX5Reader(files.example(), read_using_sdk=True)
    with pytest.raises(TypeError) as error:
        reader.path = 5
    assert str(error.value) == "Expected unicode, got int"
    with pytest.raises(TypeError) as error:
        reader._frame_map = [1]
    assert str(error.value) == "Expected dict, got list"
    with pytest.raises(TypeError, match="^Expected dict, got str$"):
        reader._meta_map = "x"
    reader._read_image = print
    assert reader._read_image is print
    del reader._read_image
    assert reader._read_image is None
    reader._frame_map = None
    assert reader._frame_map is None
    del reader.path
    assert reader.path is None
    reader.close()
    with pytest.raises(TypeError):
        reader.open()


def test_pickling_is_refused(files) -> None:
    with QX5Reader(files.example(), read_using_sdk=True) as reader:
        for attempt in (pickle.dumps, copy.copy, copy.deepcopy, lambda r: r.__setstate__({})):
            with pytest.raises(TypeError) as error:
                attempt(reader)
            assert str(error.value) == "no default __reduce__ due to non-trivial __cinit__"
        picture = PicWrapper()
        with pytest.raises(TypeError) as error:
            pickle.dumps(picture)
        assert str(error.value) == "self.finalizer,self.pic cannot be converted to a Python object for pickling"


def test_constructor_arguments(files) -> None:
    path = files.example()
    QX5Reader(path, False, 5, True).close()
    with pytest.raises(TypeError, match="__cinit__"):
        QX5Reader()
    with pytest.raises(TypeError, match="__cinit__"):
        QX5Reader(path, False, 5, True, 1)
    with pytest.raises(TypeError, match="__cinit__"):
        QX5Reader(path, unknown=1)


# Regression: a reader dropped without close(), or one whose construction
# failed after open(), kept its handle and the file descriptor behind it.
def test_readers_never_closed_give_their_handle_back(files) -> None:
    path = files.example()
    gc.collect()
    before = open_descriptors()
    for _ in range(20):
        QX5Reader(path, read_using_sdk=True)
        QX5Reader(path)
    gc.collect()
    assert open_descriptors() == before

    class FailsAfterOpen(QX5Reader):
        @property
        def attributes(self):
            raise LookupError("after open")

    for _ in range(20):
        with pytest.raises(LookupError):
            FailsAfterOpen(path)
    gc.collect()
    assert open_descriptors() == before


def test_subclass_overrides_are_used_by_the_readers_own_calls(files, monkeypatch) -> None:
    calls = []

    class Traced(QX5Reader):
        def open(self):
            calls.append("open")
            return super().open()

        def close(self):
            calls.append("close")
            return super().close()

        def _seq_count(self):
            return 2

    with Traced(files.example(), read_using_sdk=True) as reader:
        assert reader.time_stamps() == [0.0, 100.0]
        with pytest.raises(IndexError) as error:
            reader._read_image(2)
        assert str(error.value) == "Sequence 2 out of range (sequence count: 2)"
    assert calls == ["open", "open", "close"]

    class BadCount(QX5Reader):
        def _seq_count(self):
            return "many"

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report.exc_type))
    with BadCount(files.example(), read_using_sdk=True) as reader:
        assert reader.time_stamps() == []
    assert seen == [TypeError]


@pytest.mark.parametrize("failure", [OSError(5, "Input/output error"), MemoryError(), ValueError("no")])
@pytest.mark.parametrize("method", ["_seq_count", "_coord_size"])
def test_an_overrides_failure_is_unraisable_and_reads_0(files, monkeypatch, method: str, failure) -> None:
    """Only the reader's own implementation's failures reach its caller."""

    def failing(self):
        raise failure

    Failing = type("Failing", (QX5Reader,), {method: failing})
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report.exc_value))
    with Failing(files.example(), read_using_sdk=True) as reader:
        if method == "_seq_count":
            assert reader.time_stamps() == []
            with pytest.raises(IndexError, match=r"^Sequence 0 out of range \(sequence count: 0\)$"):
                reader._read_image(0)
        else:
            assert reader._coord_info() == [] and reader._coords_from_seq_index(0) == ()
            assert reader._seq_index_from_coords((0, 0)) == -1
    assert seen and all(report is failure for report in seen)


def test_record_schemas_are_registered_in_the_module_process() -> None:
    """The legacy record schemas register from a static initialiser of libtov;
    the extension's link must keep it, or version-2 records lose their defaults."""
    import ctypes
    import os

    import qx5._sdk.latest as latest

    # The extension already loaded libtov: dlopen by soname returns that copy.
    lib = ctypes.CDLL("libtov.so.0", mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    assert latest is not None
    count = ctypes.c_int.in_dll(lib, "_ZN9TovLegacy25countOfRegisteredRuntypesE")
    assert count.value == 56
