"""QX5Reader under faults: a Qx5 file read whole (every document, every frame)
on each road of the reader, in a forked child per run with one condition:
the Nth call of a kind failed or cut short through the preloaded fault shim
(eio, short, alloc), few descriptors left (fds) or a busy signal timer
(signal). The parent, unarmed, checks each run: no crash, no hang (the
build's hang deadline, TOV_HANG_DEADLINE_SECONDS), no descriptor left open,
the file unchanged, and every value either the unfailed run's or an
exception that reports a failure (see ACCEPTED); under the
signal timer and with a short transfer (which is no error) every run must
succeed. A terminate after a failed allocation of the JSON library's value
destructor is left out and counted apart, and so is a failed allocation of
numpy's own that numpy then crashes on or answers with SystemError: the
driver's rules (fault_driver leftout LOG STATUS, over the shim's notes in the
child's log).

    qx5reader_sweep.py FAULT_DRIVER SWEEP [--budget N] [--least-fds K]

FAULT_DRIVER writes the fixtures (fault_driver fixture py.qx5raw DIR). The
shim is found in the process with ctypes (dlsym over the whole process), so
run this with the shim in LD_PRELOAD; without it the shim sweeps skip.
Prints one line per run that went wrong and a summary grouped by what went
wrong; exits 1 when anything did."""

from __future__ import annotations

import builtins
import ctypes
import gc
import hashlib
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from qx5._sdk.latest import QX5Reader

# The build's one hang deadline (tests/support/HangDeadline.h), which ctest
# passes to every test.
DEADLINE_SECONDS = float(os.environ["TOV_HANG_DEADLINE_SECONDS"])
# The exceptions a failed system call or allocation may come out as: the C
# interface's outcome (Tov_FileGetLastError) names both, which the module
# raises as OSError and MemoryError, and a failure the library met as other
# trouble (a frame it then finds damaged) as its RuntimeError; an allocation
# that fails in the module or the interpreter is a MemoryError. Anything else
# (IndexError, TypeError, ZeroDivisionError...) is the fault taken for data.
ACCEPTED = {"OSError": (OSError, RuntimeError), "MemoryError": (MemoryError, RuntimeError, OSError)}
TRANSFERS = ("pread", "pwrite", "read", "write", "sendfile", "copy_file_range")

# (name, fixture of the C++ driver, reader options): the memory-map road of a
# raw file, the library road of the same file, and a lossless file, which
# always takes the library road.
OPERATIONS = (
    ("py.raw.map", "py.qx5raw", {}),
    ("py.raw.library", "py.qx5raw", {"read_using_sdk": True}),
    ("py.lossless", "py.qx5lossless", {}),
)


class Shim:
    def __init__(self) -> None:
        process = ctypes.CDLL(None)
        try:
            self.arm_function = process.faultshim_arm
            self.disarm_function = process.faultshim_disarm
            self.counts_function = process.faultshim_counts
            self.hold_function = process.faultshim_hold
            self.notes_function = process.faultshim_notes
            self.loaded = True
        except AttributeError:
            self.loaded = False
            return
        self.arm_function.argtypes = [ctypes.c_char_p]
        self.counts_function.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        self.hold_function.argtypes = [ctypes.c_int]
        self.notes_function.argtypes = [ctypes.c_int]

    def arm(self, spec: str) -> bool:
        return self.loaded and self.arm_function(spec.encode()) == 0

    def disarm(self) -> bool:
        return self.loaded and self.disarm_function() != 0

    def hold(self, on: bool) -> None:
        if self.loaded:
            self.hold_function(1 if on else 0)

    def notes(self, fd: int) -> None:
        """What the injected fault hit, written to fd at the fault (faultshim.c)."""
        if self.loaded:
            self.notes_function(fd)

    def counts(self) -> Dict[str, int]:
        if not self.loaded:
            return {}
        text = ctypes.create_string_buffer(1024)
        self.counts_function(text, len(text))
        return {k: int(v) for k, v in (item.split("=") for item in text.value.decode().split())}


SHIM = Shim()


def digest(value: object) -> str:
    data = value if isinstance(value, bytes) else repr(value).encode()
    return f"{len(data)}:{hashlib.blake2b(data, digest_size=8).hexdigest()}"


def without_file_time(frame_metadata: object) -> object:
    """A file without a stored start time dates its frames by its status
    change time, which every copy of the fixture renews: left out."""
    if isinstance(frame_metadata, dict):
        for channel in frame_metadata.get("channels", []):
            if isinstance(channel, dict) and isinstance(channel.get("time"), dict):
                channel["time"].pop("absoluteJulianDayNumber", None)
    return frame_metadata


def read_whole(path: str, options: dict) -> List[Tuple[str, str]]:
    """Every document and frame of the file; a value that raised is
    "ERR <type>: <text>". Recording holds the shim, so that only the
    reader's own work is counted."""
    answer: List[Tuple[str, str]] = []

    def put(key: str, call: Callable[[], object]) -> Optional[object]:
        try:
            value = call()
        except BaseException as e:  # every exception is an answer to judge
            SHIM.hold(True)
            answer.append((key, f"ERR {type(e).__name__}: {e}".replace("\n", " ")))
            SHIM.hold(False)
            return None
        SHIM.hold(True)
        answer.append((key, digest(value)))
        SHIM.hold(False)
        return value

    reader = put("open", lambda: QX5Reader(path, **options))
    if reader is None:
        return answer
    count = put("seq_count", reader._seq_count)
    put("attributes", lambda: reader.attributes)
    put("metadata", reader.metadata)
    put("experiment", reader.experiment)
    put("text_info", reader.text_info)
    put("channel_names", reader.channel_names)
    put("time_stamps", reader.time_stamps)
    put("coord_info", reader._coord_info)
    for seq in range(count if isinstance(count, int) else 0):
        put(f"frame_metadata {seq}", lambda: without_file_time(reader._frame_metadata(seq)))
        put(f"frame {seq}", lambda: np.ascontiguousarray(reader._read_image(seq)).tobytes())
    put("close", reader.close)
    return answer


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd")) - 1  # less the listing's own


def on_tick(signum, frame) -> None:
    pass


def child(path: str, options: dict, condition: dict, out: int) -> None:
    """The run itself, in the forked child; writes its answer and exits."""
    lines: List[str] = []
    try:
        before = open_descriptors()
        if condition.get("fds") is not None:
            limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            highest = max(map(int, os.listdir("/proc/self/fd")))  # the listing's own is free again
            resource.setrlimit(resource.RLIMIT_NOFILE, (highest + condition["fds"], limit))
        if condition.get("signal"):
            signal.signal(signal.SIGALRM, on_tick)
            signal.siginterrupt(signal.SIGALRM, True)  # no SA_RESTART
            signal.setitimer(signal.ITIMER_REAL, 50e-6, 50e-6)
        spec = condition.get("spec")
        SHIM.notes(2)
        if spec and not SHIM.arm(spec):
            os._exit(121)
        answer = read_whole(path, options)
        fired = SHIM.disarm() if spec else False
        if condition.get("signal"):
            signal.setitimer(signal.ITIMER_REAL, 0, 0)
        if condition.get("fds") is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        after = open_descriptors()
        collected = after
        if after != before:
            gc.collect()
            collected = open_descriptors()
        lines = [f"answer\t{k}\t{v}" for k, v in answer]
        lines += [f"fds\t{before}\t{after}\t{collected}", f"fired\t{int(fired)}"]
        lines += ["counts\t" + " ".join(f"{k}={v}" for k, v in SHIM.counts().items()), "end"]
        os.write(out, ("\n".join(lines) + "\n").encode())
    finally:
        os._exit(0)


def trial(path: str, options: dict, condition: dict, log: str) -> dict:
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        with open(log, "wb") as f:
            os.dup2(f.fileno(), 1)
            os.dup2(f.fileno(), 2)
        child(path, options, condition, write_end)
    os.close(write_end)
    data = b""
    deadline = time.monotonic() + DEADLINE_SECONDS
    hung = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            hung = True
            break
        ready, _, _ = select.select([read_end], [], [], left)
        if not ready:
            hung = True
            break
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        data += chunk
    os.close(read_end)
    if hung:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    result = {"answer": [], "hung": hung, "status": status, "ended": False, "fired": False, "counts": {}}
    for line in data.decode(errors="replace").splitlines():
        fields = line.split("\t")
        if fields[0] == "answer" and len(fields) == 3:
            result["answer"].append((fields[1], fields[2]))
        elif fields[0] == "fds":
            result["fds"] = (int(fields[1]), int(fields[2]), int(fields[3]))
        elif fields[0] == "fired":
            result["fired"] = fields[1] == "1"
        elif fields[0] == "counts":
            result["counts"] = {k: int(v) for k, v in (i.split("=") for i in fields[1].split())}
        elif fields[0] == "end":
            result["ended"] = True
    return result


def death_note(log: str) -> str:
    try:
        with open(log, errors="replace") as f:
            text = f.read()
    except OSError:
        return ""
    marks = ("Fatal Python error", "ERROR: AddressSanitizer", "runtime error:", "terminate called", "Traceback")
    return " / ".join(line for line in text.splitlines() if any(m in line for m in marks))[:300]


def left_out(driver: str, log: str, status: int, system_error: bool) -> Optional[str]:
    """Why the net leaves out a run whose allocation failed, or None: the
    driver's rules, read from the shim's notes in the log (the JSON library's
    value destructor's own failed allocation, then the terminate; numpy's
    own, then a crash in numpy or a SystemError)."""
    run = subprocess.run([driver, "leftout", log, str(status)] + (["--system-error"] if system_error else []),
                         stdout=subprocess.PIPE, text=True)
    return run.stdout.strip() if run.returncode == 0 else None


def judge(result: dict, reference: List[Tuple[str, str]], condition: dict, log: str,
          driver: str) -> Tuple[str, List[str]]:
    problems: List[str] = []
    if result["hung"]:
        return "hang", [f"hang: no answer in {DEADLINE_SECONDS:g} s"]
    status = result["status"]
    spec = condition.get("spec") or ""
    system_error = any(value.startswith("ERR SystemError") for _, value in result["answer"])
    if spec.startswith("alloc:") and (os.WIFSIGNALED(status) or system_error):
        reason = left_out(driver, log, status, system_error)
        if reason:
            return "left out: " + reason, []
    if os.WIFSIGNALED(status) or not result["ended"]:
        what = f"crash: signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"crash: exit {status >> 8}"
        note = death_note(log)
        return "crash", [what + (": " + note if note else "")]
    want = dict(reference)
    expected = "MemoryError" if spec.startswith("alloc") else "OSError"
    errors = []
    wrong = []
    for key, value in result["answer"]:
        if value.startswith("ERR") and want.get(key) != value:
            errors.append(key + ": " + value)
            kind = value[4:].split(":")[0]
            builtin = getattr(builtins, kind, None)
            if not (isinstance(builtin, type) and issubclass(builtin, ACCEPTED[expected])):
                problems.append(f"error of another kind: {key} raised {kind} for a failed "
                                f"{'allocation' if expected == 'MemoryError' else 'system call'}")
        elif key not in want or want[key] != value:
            wrong.append(re.sub(r"\d+", "#", key))
    if wrong:
        problems.append(("wrong answer before the error: " if errors else "wrong answer: ") + ", ".join(dict.fromkeys(wrong)))
    if not errors and len(result["answer"]) < len(reference):
        problems.append("answer stops early without an error")
    before, after, collected = result.get("fds", (0, 0, 0))
    if collected != before:
        problems.append(f"descriptors leaked: {before} open before, {collected} after")
    elif after != before:
        problems.append(f"descriptors held until garbage collection: {before} open before, {after} after")
    outcome = "failure (" + errors[0] + ")" if errors else "success"
    if condition.get("signal") and errors:
        problems.append("failed under the signal timer: " + outcome)
    if spec.endswith(":short") and errors:  # a short transfer is no error: the rest must be asked for
        problems.append("failed on a short transfer: " + outcome)
    return outcome, problems


def sample(count: int, budget: int) -> List[int]:
    if count <= budget:
        return list(range(1, count + 1))
    head = budget // 2
    rest = budget - head
    return sorted(set(list(range(1, head + 1)) + [head + (count - head) * k // rest for k in range(1, rest + 1)]))


def main() -> int:
    args = sys.argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    driver, sweep = args[0], args[1]
    budget = int(args[args.index("--budget") + 1]) if "--budget" in args else 2000
    least_fds = int(args[args.index("--least-fds") + 1]) if "--least-fds" in args else 0
    shim_sweep = sweep in ("eio", "short", "alloc")
    if shim_sweep and not SHIM.loaded:
        print("SKIP: the fault shim is not preloaded (LD_PRELOAD=libtov_faultshim.so), nothing to sweep")
        return 0
    status = 0
    groups: Dict[str, List[str]] = {}
    work = tempfile.mkdtemp(prefix="faultnet-py-")
    try:
        for name, fixture, options in OPERATIONS:
            fixture_dir = os.path.join(work, "fixture-" + name)
            subprocess.run([driver, "fixture", fixture, fixture_dir], check=True)
            source = os.path.join(fixture_dir, "a", "in.qx5")
            path = os.path.join(work, "in.qx5")
            shutil.copyfile(source, path)
            with open(path, "rb") as f:
                original = f.read()
            log = os.path.join(work, "child.log")
            ref = trial(path, options, {"spec": "count"} if SHIM.loaded else {}, log)
            if not ref["ended"] or any(v.startswith("ERR") for _, v in ref["answer"]):
                print(f"FAIL {name}: the unfailed run did not succeed: {ref['answer'][-1:]} {death_note(log)}")
                status = 1
                continue
            reference = ref["answer"]
            conditions: List[dict] = []
            if shim_sweep:
                for kind, count in ref["counts"].items():
                    if (kind == "alloc") != (sweep == "alloc") or (sweep == "short" and kind not in TRANSFERS):
                        continue
                    what = ":short" if sweep == "short" else ":EIO" if sweep == "eio" else ""
                    conditions += [{"spec": f"{kind}:{n}{what}"} for n in sample(count, budget)]
            elif sweep == "fds":
                conditions = [{"fds": k} for k in range(least_fds, 9)]
            elif sweep == "signal":
                conditions = [{"signal": True} for _ in range(3)]
            else:
                print(f"unknown sweep {sweep}", file=sys.stderr)
                return 2
            bad = 0
            left = 0
            reason = ""
            for condition in conditions:
                label = condition.get("spec") or ("signal" if condition.get("signal") else f"fds={condition.get('fds')}")
                result = trial(path, options, condition, log)
                outcome, problems = judge(result, reference, condition, log, driver)
                if outcome.startswith("left out: "):
                    left += 1
                    reason = outcome[len("left out: "):]
                with open(path, "rb") as f:
                    if f.read() != original:
                        problems.append("the file changed")
                        shutil.copyfile(source, path)
                if problems:
                    bad += 1
                    if bad <= 40:
                        print(f"FAIL {name} {label}: {outcome}; " + "; ".join(problems))
                    kind = label.split(":")[0] if shim_sweep else ""
                    for p in dict.fromkeys(re.sub(r"[0-9]+", "#", p)[:220] for p in problems):
                        groups.setdefault(f"{name} {kind}: {p}", []).append(label)
            counts = " ".join(f"{k}={v}" for k, v in ref["counts"].items())
            print(f"{name} {sweep}: {len(conditions)} runs, {bad} went wrong (calls: {counts})")
            if left:
                print(f"  {left} runs left out: {reason}")
            status = status or (1 if bad else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if groups:
        print("\nWhat went wrong, grouped (conditions: the first few):")
        for shape, labels in sorted(groups.items()):
            more = " ..." if len(labels) > 8 else ""
            print(f"  {shape}  [{len(labels)} runs: {' '.join(labels[:8])}{more}]")
    return status


if __name__ == "__main__":
    sys.exit(main())
