"""Opens of the Python reader on its default (memory-map) road, against the
library road (read_using_sdk=True) in the same run (lower ratios are better):

  small open    QX5Reader(path), attributes, one frame_metadata and close of
                a small raw file (six 64 x 48 frames), medians of
                alternating rounds of both roads, in the process's processor
                time (neither road starts a thread for it, and a busy
                machine's waits stay out of the figure) (target <= 2)
  large open    QX5Reader(path) of a 100,000-frame 16 x 16 raw file (414 MB),
                best of several rounds, against the library road (no target:
                the chunk map is read by the package on top of the library's
                open) and the package's chunk-map read alone
  peak memory   the most memory the large open holds above what the process
                held before it (the peak resident set, reset before the open),
                in a fresh process for each road; then what the process
                still holds after the reader is closed and collected, and
                after four opens and closes. The memory-map road keeps an index of every frame
                (its offset); the line "index" gives its size. Target: the
                memory-map road's peak within the library road's plus the
                index, plus 10 percent

    python3 bench/python_open.py [BUILD_DIR]    (a build folder as for python_reader.py)
"""

from __future__ import annotations

import gc
import json
import pickle
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path
from typing import Callable, Dict

# The build folder (its package on the path), the timer and the fixture writer of python_reader.py.
from python_reader import BUILD, WRITER, best, report, write
from qx5._chunkmap import read_new_chunkmap  # noqa: E402
from qx5._sdk.latest import QX5Reader  # noqa: E402

SMALL_OPENS = 200
SMALL_ROUNDS = 15


def small_open(path: Path, through_library: bool) -> Callable[[], None]:
    options = {"read_using_sdk": True} if through_library else {}

    def run() -> None:
        for _ in range(SMALL_OPENS):
            reader = QX5Reader(path, **options)
            reader.attributes
            reader.frame_metadata(0)
            reader.close()

    return run


def bench_small(path: Path) -> None:
    roads = {False: small_open(path, False), True: small_open(path, True)}
    for run in roads.values():
        run()  # warm
    times: Dict[bool, list] = {False: [], True: []}
    for _ in range(SMALL_ROUNDS):
        for road, run in roads.items():
            start = time.process_time()
            run()
            times[road].append((time.process_time() - start) / SMALL_OPENS)
    measured, baseline = statistics.median(times[False]), statistics.median(times[True])
    report("small open: memory map / library", measured, baseline, "target <= 2", measured / baseline)


def bench_large(path: Path) -> None:
    QX5Reader(path).close()  # the file in the page cache
    measured = best(lambda: QX5Reader(path).close())
    baseline = best(lambda: QX5Reader(path, read_using_sdk=True).close())
    with open(path, "rb") as f:
        chunk_map = best(lambda: read_new_chunkmap(f, frame_size=16 * 16 * 2))
    report("large open: 100k frames", measured, baseline, "against the library road, no target", measured / baseline)
    report("  read_new_chunkmap alone", chunk_map, baseline, "no target", chunk_map / baseline)


def _status() -> Dict[str, int]:
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, value = line.split(":", 1)
            if value.strip().endswith("kB"):
                fields[key] = int(value.split()[0]) * 1024
    return fields


def child(path: str, warm: str, through_library: bool) -> None:
    """One road's memory in this (fresh) process, printed as JSON."""
    options = {"read_using_sdk": True} if through_library else {}
    QX5Reader(warm, **options).close()  # imports and first-use caches out of the figure
    before = _status()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident set starts again from here
    reader = QX5Reader(path, **options)
    peak = _status()["VmHWM"] - before["VmRSS"]
    index = 0
    if not through_library:
        tracemalloc.start()
        frames = pickle.loads(pickle.dumps(reader._frame_map))  # a copy of the index, keys and values too
        index = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        del frames
    reader.close()
    del reader
    # A reader is freed by the cycle collector (its bound frame reader
    # refers to it): what stays after a collection is what the process keeps.
    gc.collect()
    closed = _status()["RssAnon"] - before["RssAnon"]
    for _ in range(3):
        QX5Reader(path, **options).close()
    gc.collect()
    four = _status()["RssAnon"] - before["RssAnon"]
    print(json.dumps({"peak": peak, "index": index, "closed": closed, "four": four}))


def bench_memory(path: Path, warm: Path) -> None:
    figures = {}
    for through_library in (True, False):
        command = [sys.executable, __file__, str(BUILD), "--child", str(path), str(warm), str(int(through_library))]
        done = subprocess.run(command, check=True, capture_output=True, text=True)
        figures[through_library] = json.loads(done.stdout)
    mib = 1 << 20
    library, mapped = figures[True], figures[False]
    for name, figure in (("library road", library), ("memory-map road", mapped)):
        print(
            f"peak memory, {name:<16} +{figure['peak'] / mib:7.1f} MiB   after close +{figure['closed'] / mib:6.1f} MiB"
            f"   after four opens +{figure['four'] / mib:6.1f} MiB"
        )
    allowed = library["peak"] + mapped["index"]
    print(f"  index of 100k frames {mapped['index'] / mib:7.1f} MiB")
    print(
        f"peak memory: memory map / (library + index) ratio {mapped['peak'] / allowed:6.3f}  (target <= 1.1)"
    )


def main() -> None:
    if len(sys.argv) > 2 and sys.argv[2] == "--child":
        child(sys.argv[3], sys.argv[4], sys.argv[5] == "1")
        return
    if not WRITER.exists():
        sys.exit(f"{WRITER} not found: build the tests in {BUILD} first")
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        small = write(root / "small.qx5", "--width", "64", "--height", "48", "--channels", "1", "--time", "6", "--z", "1")
        bench_small(small)
        large = write(root / "100k.qx5", "--width", "16", "--height", "16", "--channels", "1", "--z", "1", "--time", "100000")
        bench_large(large)
        bench_memory(large, small)


if __name__ == "__main__":
    main()
