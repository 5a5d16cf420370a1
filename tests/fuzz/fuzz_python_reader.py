"""Fuzz target of the Python package: damaged Qx5 files read on both roads
of QX5Reader (the library, read_using_sdk=True, and the default road: the
package's own chunk-map reader and the memory map for an uncompressed
file), a mutation driver of its own (no coverage feedback).

Each input is read in a child (forked from this process, which has the
package imported) under an address-space limit and a deadline: open, every
document, the first frames, the last one and every frame the map holds,
time stamps, custom data and the metadata chunks. The child fails the input
when it dies of a signal, does not finish within the deadline, takes more
than the budget of resident memory above what it started with (or meets
the address-space limit: MemoryError), raises SystemError (the extension
returned without its error set) or reports an unraisable exception, or when
the roads disagree on a frame: a frame the map road finds must be the
library's pixels, and one it leaves out one the library refuses.

Mutations, as damage reaches a user: bytes flipped, boundary values written
(at random places and into chunk headers and map entries), files cut, chunk
headers doubled or dropped, map entries pointed elsewhere, pieces of
another seed spliced in. A mutant whose answers (which calls failed, and
how) no input before it gave is kept and mutated further.

  fuzz_python_reader.py fuzz SECONDS CORPUS ARTIFACTS SEEDS... [-flag=value...]
      mutate the inputs of SEEDS (folders) for SECONDS; mutants with new
      answers go to CORPUS, failing ones to ARTIFACTS<hash>. Flags, as
      libFuzzer's: -timeout=S (the deadline, default 20), -rss_limit_mb=M
      (the budget, default 256), -seed=N, -runs=N (at most N mutants); the
      other flags of libFuzzer are ignored
  fuzz_python_reader.py replay FILE|FOLDER...   read each input; exit 1 on a failure
  fuzz_python_reader.py seeds FOLDER   write the stored seeds (QX5_FIXTURE_WRITER
      names tests/python's fixture writer)

The package comes from PYTHONPATH (a build's python folder).
"""

from __future__ import annotations

import hashlib
import os
import random
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np

from qx5._chunkmap import CHUNK_MAGIC, PAGE_SIZE
from qx5._sdk.latest import QX5Reader

# What one input may cost its child: the C++ readers' budget for a file
# that claims more than it holds.
BUDGET_MB = 256
# Address space the child may add to what it starts with: a claim taken on
# the file's word meets it as MemoryError instead of taking the machine.
ADDRESS_SPACE = 1 << 30
# How long a child may take before it is called hung: generous, far above
# the milliseconds an input takes.
DEADLINE = 20.0
# Frames read from the start of the file's sequence, besides the last one
# and every frame the map holds.
FIRST_FRAMES = 16
# The inputs never grow past this (chunks sit on 4096-byte pages).
MAX_LENGTH = 1 << 17

# ----------------------------------------------------------------------------------------------
# The child: one input read on both roads


def _touch(value: object) -> object:
    """A frame's digest (which reads every sample), or the value itself."""
    if isinstance(value, np.ndarray):
        return hashlib.sha1(np.ascontiguousarray(value).tobytes()).hexdigest()
    return value


def _answer(call: Callable[[], object]) -> Tuple[str, object]:
    """("ok", value) or ("raised", "Type: text"); SystemError and MemoryError pass."""
    try:
        return "ok", _touch(call())
    except (SystemError, MemoryError):
        raise
    except Exception as error:  # a damaged file may be refused in any way but those
        return "raised", f"{type(error).__name__}: {str(error)[:200]}"


# A frame as (height, width, components), None where refused, and whether
# it is a view of the file (the map road's zero frame is an array of its own).
Frames = Dict[int, Tuple[Optional[np.ndarray], bool]]


def _frames(reader: QX5Reader, indexes: Iterable[int]) -> Frames:
    got: Frames = {}
    for seq in indexes:
        try:
            frame = reader._read_image(seq)
            copy = np.array(frame)
        except (SystemError, MemoryError):
            raise
        except Exception:
            got[seq] = None, False
            continue
        if copy.ndim >= 2:
            copy = copy.reshape(copy.shape[0], copy.shape[1], -1)
        got[seq] = copy, frame.base is not None
    return got


def _read_road(path: str, options: Dict[str, object], answers: List[Tuple[str, str, object]]) -> Optional[dict]:
    """Everything of one road, its answers appended; what the roads are
    compared by, or None when the file does not open on it."""
    road = "library" if options else "default"
    try:
        reader = QX5Reader(path, **options)
    except (SystemError, MemoryError):
        raise
    except Exception as error:
        answers.append((road, "open", f"{type(error).__name__}: {str(error)[:200]}"))
        return None
    with reader:
        for name in ("_attributes", "_metadata", "_experiment", "text_info", "_description", "_coord_info",
                     "channel_names", "voxel_size", "experiment", "metadata", "time_stamps", "_custom_data",
                     "_coord_size", "_seq_count"):
            answers.append((road, name, _answer(getattr(reader, name))))
        answers.append((road, "_strides", _answer(lambda: reader._strides)))
        for key in list(reader._meta_map)[:64]:
            answers.append((road, "chunk", _answer(lambda: reader._get_meta_chunk(key))))
        count = reader._seq_count()
        indexes = set(range(min(count, FIRST_FRAMES))) | {count - 1, count, -1}
        mapped = not reader._read_using_sdk
        if mapped:
            indexes |= set(reader._frame_map)
        for seq in sorted(indexes):
            if 0 <= seq < count:
                answers.append((road, "frame_metadata", _answer(lambda: reader._frame_metadata(seq))))
                answers.append((road, "coords", _answer(lambda: reader._coords_from_seq_index(seq))))
        frames = _frames(reader, sorted(indexes))
        answers.append((road, "frames", [(seq, frame is not None, view) for seq, (frame, view) in frames.items()]))
        significant = _answer(lambda: reader.attributes.bitsPerComponentSignificant)[1]
        return {"frames": frames, "mapped": mapped, "count": count, "metadata": _answer(reader._metadata),
                "significant": significant if isinstance(significant, int) else None}


def _masked(frame: np.ndarray, significant: Optional[int]) -> np.ndarray:
    """The samples as the library gives them: 16-bit ones of 9 to 15
    significant bits cut to those (the map's view does not mask)."""
    if frame.dtype != np.uint16 or significant is None or not 9 <= significant <= 15:
        return frame
    return frame & np.uint16((1 << significant) - 1)


def _disagreements(library: Optional[dict], default: Optional[dict]) -> List[str]:
    """Frames the two roads answer differently: a frame the map road shows
    from the file must be the library's pixels; one it does not (refused,
    or its zero frame), one the library refuses. The library refuses every
    frame of a file whose metadata document it cannot make (it takes the
    channels from it) or whose attributes give no significant bits, or a
    count of them it takes for no geometry (above 2^31 - 1), which the map
    road needs neither of."""
    if library is None or default is None or not default["mapped"]:
        return []
    found = []
    refuses_all = library["metadata"] == ("ok", {}) or not 0 < (library["significant"] or 0) < 2**31
    for seq in sorted(set(library["frames"]) & set(default["frames"])):
        if not 0 <= seq < min(library["count"], default["count"]):
            continue
        (want, _), (got, viewed) = library["frames"][seq], default["frames"][seq]
        if not viewed:
            if want is not None:
                found.append(f"frame {seq}: the library reads it, the map road shows no frame of the file")
        elif want is None:
            if not refuses_all:
                found.append(f"frame {seq}: the map road shows it, the library refuses it")
        elif want.shape != got.shape or want.dtype != got.dtype or not np.array_equal(
            want, _masked(got, default["significant"])
        ):
            found.append(f"frame {seq}: the roads give other pixels")
    return found


def exercise(path: str) -> Tuple[List[str], List[Tuple[str, str, object]]]:
    """The problems the input shows (none: passed) and the answers of every call."""
    answers: List[Tuple[str, str, object]] = []
    library = _read_road(path, {"read_using_sdk": True}, answers)
    default = _read_road(path, {}, answers)
    return _disagreements(library, default), answers


def _status(name: str) -> Optional[int]:
    """A kB figure of /proc/self/status (VmHWM, VmRSS), None without one."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _address_space() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()


def _child(path: str, budget_mb: int, out: int) -> None:
    """The forked child's work: limits, the exercise, its verdict on `out`."""
    sys.unraisablehook = lambda hook: _report(out, f"unraisable {hook.exc_type.__name__}: {hook.exc_value}")
    limit = _address_space() + ADDRESS_SPACE
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    # The peak resident set starts again from the present one.
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        start = _status("VmRSS") or 0
    except OSError:
        start = _status("VmHWM") or 0
    try:
        problems, answers = exercise(path)
    except (SystemError, MemoryError) as error:
        _report(out, f"{type(error).__name__}: {error}")
    peak = (_status("VmHWM") or start) - start
    if peak > budget_mb * 1024:
        problems.append(f"cost over the bound: {peak // 1024} MB resident above the start")
    _report(out, "\n".join(problems), signature(answers))


def signature(answers: List[Tuple[str, str, object]]) -> str:
    """What kind of answer each call gave (its value left out, an error's
    numbers too), so that inputs that take another road through the reader
    differ, and inputs that differ only in values do not."""
    kinds = []
    for road, call, answer in answers:
        if isinstance(answer, tuple):
            answer = answer[0] if answer[0] == "ok" else answer[1]
        elif isinstance(answer, list):  # frames: (read, view) by index, runs of equal ones as one
            answer = sorted({(read, view) for _, read, view in answer})
        kinds.append((road, call, re.sub(r"[0-9]+", "#", str(answer))))
    return hashlib.sha1(repr(sorted(set(kinds))).encode()).hexdigest()


def _report(out: int, problems: str, signature: str = "") -> None:
    os.write(out, f"{signature}\n{problems}".encode("utf-8", "replace"))
    os.close(out)
    os._exit(0)


class Verdict:
    """A child's verdict: `failure` (None: passed) and the signature of its answers."""

    def __init__(self, failure: Optional[str], signature: str = "") -> None:
        self.failure = failure
        self.signature = signature


def run_child(path: str, deadline: float = DEADLINE, budget_mb: int = BUDGET_MB) -> Verdict:
    """Reads `path` in a forked child under the limits; its verdict."""
    sys.stdout.flush()
    sys.stderr.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            _child(path, budget_mb, write_end)
        finally:
            os._exit(70)
    os.close(write_end)
    received = b""
    ends = time.monotonic() + deadline
    hung = False
    with os.fdopen(read_end, "rb", buffering=0) as reader:
        while True:
            left = ends - time.monotonic()
            if left <= 0:
                hung = True
                break
            ready, _, _ = select.select([reader], [], [], left)
            if ready:
                piece = reader.read(1 << 16)
                if not piece:
                    break
                received += piece
    if hung:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    if hung:
        return Verdict(f"hang: no answer within {deadline:g} s")
    if os.WIFSIGNALED(status):
        return Verdict(f"killed by signal {os.WTERMSIG(status)}")
    if os.WEXITSTATUS(status) != 0 or not received:
        return Verdict(f"child ended with status {os.WEXITSTATUS(status)} without a verdict")
    signature, _, problems = received.decode("utf-8", "replace").partition("\n")
    return Verdict(problems or None, signature)


# ----------------------------------------------------------------------------------------------
# Mutations

_BOUNDARIES = (0, 1, 2, 3, 7, 8, 15, 16, 255, 4095, 4096, 4097, 65535, 65536, 2**23, 2**24, 2**28, 2**31 - 1,
               2**31, 2**32 - 1, 2**32, 2**62, 2**63 - 1, 2**63, 2**64 - 1)
_FORMATS = ("<B", "<H", "<I", "<Q", ">I")  # written unsigned, the value cut to the size


def _headers(data: bytes) -> List[int]:
    """Positions of chunk headers: the page starts that hold the chunk magic."""
    magic = struct.pack("<I", CHUNK_MAGIC)
    found, at = [], data.find(magic)
    while at >= 0:
        found.append(at)
        at = data.find(magic, at + 1)
    return found


def _map_entries(data: bytes) -> List[int]:
    """Offsets of the position and size pairs of the map's entries (none
    when the locator names no map)."""
    if len(data) < 40:
        return []
    position = struct.unpack_from("<q", data, len(data) - 8)[0]
    if not 0 <= position <= len(data) - 56:
        return []
    name_area = struct.unpack_from("<I", data, position + 4)[0]
    cursor, pairs = position + 16 + name_area, []
    while len(pairs) < 4096:
        bang = data.find(b"!", cursor, len(data) - 40)
        if bang < 0 or bang + 17 > len(data) - 40:
            break
        pairs.append(bang + 1)
        cursor = bang + 17
    return pairs


def _write(data: bytearray, at: int, fmt: str, value: int) -> None:
    size = struct.calcsize(fmt)
    if 0 <= at <= len(data) - size:
        struct.pack_into(fmt.upper(), data, at, value & ((1 << (8 * size)) - 1))


def _offset(data: bytearray, rng: random.Random) -> int:
    """A place to damage: mostly one near a byte that is not zero (chunks
    sit on pages, whose padding says nothing)."""
    if rng.random() < 0.3:
        return rng.randrange(len(data))
    filled = np.flatnonzero(np.frombuffer(data, np.uint8))
    if len(filled) == 0:
        return rng.randrange(len(data))
    return min(max(int(filled[rng.randrange(len(filled))]) + rng.randrange(-8, 9), 0), len(data) - 1)


def _flip(data: bytearray, rng: random.Random, seeds: Sequence[bytes]) -> None:
    for _ in range(rng.choice((1, 1, 2, 4, 16))):
        at = _offset(data, rng)
        data[at] ^= 1 << rng.randrange(8) if rng.random() < 0.7 else rng.randrange(1, 256)


def _boundary(data: bytearray, rng: random.Random, seeds: Sequence[bytes]) -> None:
    headers = _headers(bytes(data))
    at = _offset(data, rng)
    if headers and rng.random() < 0.5:
        at = rng.choice(headers) + rng.choice((4, 8, 16, 16 + rng.randrange(64), 16 + rng.randrange(4096)))
    value = rng.choice(_BOUNDARIES) + rng.choice((0, 0, 0, -1, 1))
    _write(data, at, rng.choice(_FORMATS), value)


def _cut(data: bytearray, rng: random.Random, seeds: Sequence[bytes]) -> None:
    if rng.random() < 0.5:
        at = rng.randrange(len(data))
    else:
        at = rng.randrange(0, len(data), PAGE_SIZE) + rng.choice((-41, -40, -1, 0, 1, 16, 17, 40))
    del data[max(at, 0) :]


def _double_header(data: bytearray, rng: random.Random, seeds: Sequence[bytes]) -> None:
    headers = _headers(bytes(data))
    if not headers:
        return
    source = rng.choice(headers)
    piece = bytes(data[source : source + rng.choice((16, 32, 64, 512))])
    target = rng.choice(headers + [rng.randrange(0, len(data), PAGE_SIZE)])
    data[target : target + len(piece)] = piece
    del data[MAX_LENGTH:]


def _drop_header(data: bytearray, rng: random.Random, seeds: Sequence[bytes]) -> None:
    headers = _headers(bytes(data))
    if headers:
        at = rng.choice(headers)
        end = min(at + rng.choice((4, 16)), len(data))
        data[at:end] = bytes(end - at)


def _point_entry(data: bytearray, rng: random.Random, seeds: Sequence[bytes]) -> None:
    entries = _map_entries(bytes(data))
    if not entries:
        return
    at = rng.choice(entries)
    headers = _headers(bytes(data)) or [0]
    position = rng.choice(headers + [rng.randrange(len(data)), len(data), -1, 2**62])
    _write(data, at, "<q", position)
    if rng.random() < 0.5:
        _write(data, at + 8, "<q", rng.choice((-1, 0, 7, 8, 4096, len(data), 2**62)))


def _splice(data: bytearray, rng: random.Random, seeds: Sequence[bytes]) -> None:
    other = rng.choice(seeds)
    if not other:
        return
    start = rng.randrange(len(other))
    piece = other[start : start + rng.randrange(1, 4096)]
    at = rng.randrange(len(data))
    data[at : at + len(piece)] = piece
    del data[MAX_LENGTH:]


MUTATIONS = (_flip, _flip, _boundary, _boundary, _boundary, _cut, _double_header, _drop_header, _point_entry,
             _point_entry, _splice)


def mutate(data: bytes, rng: random.Random, seeds: Sequence[bytes]) -> bytes:
    out = bytearray(data)
    for _ in range(rng.choice((1, 1, 1, 2, 3))):
        if not out:
            break
        rng.choice(MUTATIONS)(out, rng, seeds)
    return bytes(out)


# ----------------------------------------------------------------------------------------------
# The commands


def _inputs(places: Iterable[str]) -> List[Path]:
    found: List[Path] = []
    for place in places:
        path = Path(place)
        found.extend(sorted(p for p in path.iterdir() if p.is_file()) if path.is_dir() else [path])
    return found


def replay(places: Sequence[str], deadline: float = DEADLINE) -> int:
    failed = 0
    for path in _inputs(places):
        verdict = run_child(str(path), deadline)
        if verdict.failure is not None:
            failed += 1
            print(f"{path}: {verdict.failure}", flush=True)
    print(f"replayed {len(_inputs(places))} inputs, {failed} failed", flush=True)
    return 1 if failed else 0


def _flags(arguments: Sequence[str]) -> Tuple[List[str], Dict[str, float]]:
    plain, flags = [], {"timeout": DEADLINE, "rss_limit_mb": BUDGET_MB, "seed": 0, "runs": -1}
    for argument in arguments:
        if argument.startswith("-") and "=" in argument:
            name, _, value = argument[1:].partition("=")
            if name in flags:
                flags[name] = float(value)
            else:  # one of libFuzzer's that a mutation driver has no use for
                print(f"flag {argument} ignored (this target takes {', '.join('-' + f for f in flags)})")
        else:
            plain.append(argument)
    return plain, flags


def fuzz(arguments: Sequence[str]) -> int:
    plain, flags = _flags(arguments)
    if len(plain) < 4:
        raise SystemExit(__doc__)
    seconds, corpus, artifacts, seed_places = float(plain[0]), Path(plain[1]), plain[2], plain[3:]
    corpus.mkdir(parents=True, exist_ok=True)
    Path(artifacts).parent.mkdir(parents=True, exist_ok=True)
    rng = random.Random(int(flags["seed"]) or None)
    pool = [p.read_bytes() for p in _inputs([*seed_places, str(corpus)])]
    pool = [data for data in pool if data]
    if not pool:
        raise SystemExit("no seeds")
    seeds = list(pool)
    seen = set()
    runs = failures = 0
    ends = time.monotonic() + seconds
    with tempfile.TemporaryDirectory() as folder:
        target = os.path.join(folder, "input.qx5")
        while time.monotonic() < ends and runs != flags["runs"]:
            data = mutate(rng.choice(pool), rng, seeds)
            with open(target, "wb") as out:
                out.write(data)
            verdict = run_child(target, flags["timeout"], int(flags["rss_limit_mb"]))
            runs += 1
            name = hashlib.sha1(data).hexdigest()
            if verdict.failure is not None:
                failures += 1
                Path(f"{artifacts}{name}.qx5").write_bytes(data)
                print(f"failure ({verdict.failure}): {artifacts}{name}.qx5", flush=True)
            elif verdict.signature not in seen:
                seen.add(verdict.signature)
                pool.append(data)
                (corpus / f"{name}.qx5").write_bytes(data)
            if runs % 500 == 0:
                print(f"#{runs} inputs, {len(seen)} answers, corpus {len(pool)}, failures {failures}", flush=True)
    print(f"done: {runs} inputs, {len(seen)} answers, corpus {len(pool)}, failures {failures}", flush=True)
    return 1 if failures else 0


# The stored seeds: small files of the fixture writer, the issue of each
# in its name. A missing frame or a short one of a claimed huge size, a huge
# lossless frame, millions of claimed frames, and plain files to mutate.
_GEOMETRY = ("--width", "4", "--height", "3", "--channels", "1", "--z", "1")
SEEDS = {
    "raw-16bit.qx5": ("--width", "5", "--height", "3", "--channels", "2", "--time", "2", "--z", "2"),
    "raw-8bit-dropped-frame.qx5": (*_GEOMETRY, "--time", "3", "--bits-in-memory", "8", "--bits", "8",
                                   "--drop-frame", "1"),
    "raw-short-frame.qx5": (*_GEOMETRY, "--time", "3", "--short-frame", "1", "10"),
    "raw-custom-data.qx5": (*_GEOMETRY, "--time", "2", "--chunk", "CustomDataVar|Settings!",
                            '<?xml version="1.0" encoding="UTF-8"?><variant version="1.0">'
                            '<settings runtype="CZxListVariant"><gain runtype="zx_int32" value="-3"/>'
                            '<label runtype="CZxStringW" value="a&#x000a;b"/></settings></variant>'),
    "lossless.qx5": (*_GEOMETRY, "--time", "2", "--lossless"),
    "claims-2to28-rows.qx5": (*_GEOMETRY, "--time", "2", "--no-frames", "--attribute", "uiHeight_u32",
                              str(2**28)),
    "claims-a-lossless-frame-of-width-1811939332.qx5": (*_GEOMETRY, "--time", "1", "--lossless", "--no-frames",
                                                        "--attribute", "uiWidth_u32", "1811939332", "--chunk",
                                                        "ImageDataSeq|0!", "a stream far too short"),
    "claims-2to23-time-points.qx5": (*_GEOMETRY, "--time", str(2**23), "--stored-frames", "1", "--drop-chunk",
                                     "ImageMetadataSeqLV|0!"),
}


def write_seeds(folder: str) -> int:
    writer = os.environ.get("QX5_FIXTURE_WRITER")
    if not writer:
        raise SystemExit("QX5_FIXTURE_WRITER must name tests/python's fixture writer")
    Path(folder).mkdir(parents=True, exist_ok=True)
    for name, args in SEEDS.items():
        subprocess.run([writer, os.path.join(folder, name), *args], check=True)
    return 0


def main(argv: Sequence[str]) -> int:
    if len(argv) >= 2 and argv[0] == "replay":
        return replay(argv[1:])
    if len(argv) == 2 and argv[0] == "seeds":
        return write_seeds(argv[1])
    if len(argv) >= 2 and argv[0] == "fuzz":
        return fuzz(argv[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
