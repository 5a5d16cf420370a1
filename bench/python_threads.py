"""Frames of one file read from several Python threads, against one thread
in the same run (best of several rounds; higher speed-ups are better):

  shared reader   32 lossless 1024 x 1024 16-bit frames of noise (12 random
                  bits a sample) read by 4 threads
                  that share one QX5Reader, each thread a quarter of the
                  frames, against one thread reading all of them
                  (target >= 3 where 4 cores are free)
  own readers     the same frames read by 4 threads with a reader each
                  (target >= 3 where 4 cores are free)

The reader lets go of the interpreter lock while a frame is read and
decoded, so the threads decode side by side; the speed-ups cannot pass the
number of free cores. What the machine allows in the same run is the
baseline: zlib.decompress of the same streams (which lets go of the lock
too), 4 threads against one.

    python3 bench/python_threads.py [BUILD_DIR]    (default build/release)

BUILD_DIR must hold the built package (python/) and the test fixture writer
(tests/python/qx5_fixture_writer).
"""

from __future__ import annotations

import os
import sys
import tempfile
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
sys.path.insert(0, str(BUILD / "python"))

from python_reader import WRITER, best, frame_offsets, write  # noqa: E402  (the same timer and fixture writer)
from qx5._sdk.latest import QX5Reader  # noqa: E402

FRAMES = 32
THREADS = 4
ROUNDS = 7


def main() -> None:
    if not WRITER.exists():
        sys.exit(f"{WRITER} not found: build the tests in {BUILD} first")
    with tempfile.TemporaryDirectory() as folder:
        path = write(Path(folder) / "lossless.qx5", "--width", "1024", "--height", "1024", "--channels", "1",
                     "--time", str(FRAMES), "--z", "1", "--lossless", "--noise")
        shares = [range(k, FRAMES, THREADS) for k in range(THREADS)]
        data = path.read_bytes()
        streams = []
        for seq, offset in sorted(frame_offsets(path).items()):
            d = zlib.decompressobj()
            d.decompress(data[offset : offset + 4 * 1024 * 1024 * 2])
            streams.append(data[offset : offset + 4 * 1024 * 1024 * 2][: -len(d.unused_data) or None])
        del data
        with QX5Reader(path) as shared, ThreadPoolExecutor(THREADS) as pool:
            assert shared._read_using_sdk

            def one_thread() -> None:
                for seq in range(FRAMES):
                    shared._read_image(seq)

            def read_share(reader: QX5Reader, share: range) -> None:
                for seq in share:
                    reader._read_image(seq)

            def shared_reader() -> None:
                list(pool.map(lambda share: read_share(shared, share), shares))

            readers = [QX5Reader(path) for _ in range(THREADS)]
            try:

                def own_readers() -> None:
                    list(pool.map(read_share, readers, shares))

                def inflate(share: range) -> None:
                    for seq in share:
                        zlib.decompress(streams[seq])

                shared_reader(), own_readers()  # the pool's threads started, their buffers made
                single = best(one_thread, ROUNDS)
                together = best(shared_reader, ROUNDS)
                apart = best(own_readers, ROUNDS)
                zlib_single = best(lambda: inflate(range(FRAMES)), ROUNDS)
                zlib_threads = best(lambda: list(pool.map(inflate, shares)), ROUNDS)
            finally:
                for reader in readers:
                    reader.close()
    cores = len(os.sched_getaffinity(0))
    load = os.getloadavg()[0]
    print(f"one thread: {FRAMES} lossless 1024 x 1024 16-bit frames {single * 1e3:9.2f} ms "
          f"({cores} cores, load average {load:.1f})")
    for name, measured in (("4 threads, one shared reader", together), ("4 threads, a reader each", apart)):
        print(f"{name:<34} {measured * 1e3:9.2f} ms  speed-up {single / measured:6.2f}  (target >= 3)")
    print(f"{'  zlib.decompress, 4 threads':<34} {zlib_threads * 1e3:9.2f} ms  speed-up "
          f"{zlib_single / zlib_threads:6.2f}  (what the machine allows; one thread {zlib_single * 1e3:.2f} ms)")


if __name__ == "__main__":
    main()
