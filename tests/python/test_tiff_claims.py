"""Small TIFF files whose directories claim frames their stored bytes cannot
fill, read through QX5Reader (both of its roads reach the C interface): a
generated grid of codecs and layouts (one strip, many strips, tiles,
separate planes), each opened and its read refused with TOV_ERR_FAIL, for
the claim of its first strip or tile as the C++ device names it, and, in
one process for the whole grid, under 100 MB of peak memory. Regression: a
1 kB deflate file claiming 100000 x 100000 pixels took 41 s and 9.5 GB, and
QX5Reader did not answer within a minute. Frames of one value compressed to
their codec's bound still read."""

from __future__ import annotations

import io
import json
import os
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import tifffile

from conftest import HANG_DEADLINE
from qx5._sdk.latest import QX5Reader
from test_tiff import raw_tiff

HUGE = 100_000

# Every codec libtiff decodes here, as (compression, bits, samples, photometric).
CODECS = {
    "none": (1, 8, 1, 1),
    "lzw": (5, 8, 1, 1),
    "packbits": (32773, 8, 1, 1),
    "deflate": (32946, 8, 1, 1),
    "adobe_deflate": (8, 8, 1, 1),
    "pixarlog": (32909, 8, 1, 1),
    "jpeg": (7, 8, 1, 1),
    "jpeg_ycbcr": (7, 8, 3, 6),
    "old_jpeg": (6, 8, 1, 1),
    "ccitt_rle": (2, 1, 1, 0),
    "ccitt_rlew": (32771, 1, 1, 0),
    "ccitt_fax3": (3, 1, 1, 0),
    "ccitt_fax4": (4, 1, 1, 0),
    "jbig": (34661, 1, 1, 0),
    "next": (32766, 2, 1, 1),
    "thunderscan": (32809, 4, 1, 1),
    "sgilog": (34676, 16, 1, 32844),
    "sgilog24": (34677, 8, 3, 32845),
    "lzma": (34925, 8, 1, 1),
    "zstd": (50000, 8, 1, 1),
    "webp": (50001, 8, 3, 2),
    "lerc": (34887, 8, 1, 1),
}


def pieces(count: int, size: int) -> list[bytes]:
    return [bytes((i * 37 + 11) & 0xFF for i in range(size))] * count


def claim(codec: str, width: int, height: int, rows_per_strip: int, strips: list[bytes], more=None) -> bytes:
    compression, bits, samples, photometric = CODECS[codec]
    entries = {256: (4, [width]), 257: (4, [height]), 258: (3, [bits] * samples), 259: (3, [compression]),
               262: (3, [photometric]), 277: (3, [samples]), 278: (4, [rows_per_strip])}
    entries.update(more or {})
    return raw_tiff(entries, strips)


def patch_tags(image: bytes, values: dict[int, int]) -> bytes:
    """A little-endian classic TIFF whose entries of these tags (in every
    directory) hold one LONG value each."""
    out = bytearray(image)
    (at,) = struct.unpack_from("<I", out, 4)
    while at:
        (count,) = struct.unpack_from("<H", out, at)
        for i in range(count):
            entry = at + 2 + 12 * i
            (tag,) = struct.unpack_from("<H", out, entry)
            if tag in values:
                struct.pack_into("<HII", out, entry + 2, 4, 1, values[tag])
        (at,) = struct.unpack_from("<I", out, at + 2 + 12 * count)
    return bytes(out)


def tiled(claims: dict[int, int]) -> bytes:
    data = io.BytesIO()
    tifffile.imwrite(data, np.arange(512 * 512, dtype=np.uint8).reshape(512, 512), tile=(16, 16),
                     compression="zlib")
    return patch_tags(data.getvalue(), claims)


STRIP_REFUSAL = "TIFF strip stores too few bytes for its rows (at row 0, column 0)"
TILE_REFUSAL = "TIFF tile stores too few bytes for its rows (at row 0, column 0)"


def refusal(name: str) -> str:
    """What refuses a claim of the grid: its first strip's or tile's."""
    return TILE_REFUSAL if name.startswith("tiles_") else STRIP_REFUSAL


def claims() -> dict[str, bytes]:
    grid = {f"{codec}_one_strip": claim(codec, HUGE, HUGE, HUGE, pieces(1, 1024)) for codec in CODECS}
    for codec in ("none", "deflate"):
        grid[f"{codec}_60000_strips"] = claim(codec, 60000, 60000, 1, pieces(60000, 8),
                                              {258: (3, [16])})
    grid["wide"] = claim("deflate", 1 << 31, 4, 4, pieces(1, 100))
    grid["tall"] = claim("deflate", 16, 1 << 30, 1 << 30, pieces(1, 100))
    # 32 x 32 tiles of 16 x 16 pixels as tiles of 2048 x 2048, and as tiles of 65536 x 65536.
    grid["tiles_of_2048"] = tiled({256: 1 << 16, 257: 1 << 16, 322: 2048, 323: 2048})
    grid["tiles_of_65536"] = tiled({256: 1 << 21, 257: 1 << 21, 322: 1 << 16, 323: 1 << 16})
    compression, _, _, _ = CODECS["deflate"]
    grid["separate_planes"] = raw_tiff(
        {256: (4, [HUGE]), 257: (4, [HUGE]), 258: (3, [8, 8, 8]), 259: (3, [compression]), 262: (3, [2]),
         277: (3, [3]), 278: (4, [HUGE]), 284: (3, [2])},
        pieces(3, 1024),
    )
    return grid


# One process reads the whole grid and reports each read's seconds and
# outcome, and how far its peak resident memory rose above its resident
# memory before the grid (the kernel's high-water mark set back first, where
# it can be; else the peak of the process so far).
CHILD = textwrap.dedent(
    """
    import json, sys, time
    from qx5._sdk.latest import QX5Reader

    def kb(key):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith(key + ":"))

    paths, road = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        pass
    before = kb("VmRSS")
    report = {}
    for path in paths:
        start = time.monotonic()
        try:
            with QX5Reader(path, **road) as reader:
                reader._read_image(0)
            outcome = "read"
        except (RuntimeError, OSError) as error:
            outcome = str(error)
        report[path] = (time.monotonic() - start, outcome)
    print(json.dumps({"reads": report, "growth_mb": (kb("VmHWM") - before) / 1024}))
    """
)

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("road", [{}, {"read_using_sdk": True}], ids=["default", "library"])
def test_claimed_frames_are_refused_at_once(tmp_path: Path, road: dict) -> None:
    paths = {}
    for name, image in claims().items():
        assert len(image) < 1 << 20, name
        paths[name] = tmp_path / f"{name}.tif"
        paths[name].write_bytes(image)
    done = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps([str(p) for p in paths.values()]), json.dumps(road)],
        capture_output=True, text=True, timeout=5 * HANG_DEADLINE, check=True,
    )
    report = json.loads(done.stdout)
    for name, path in paths.items():
        seconds, outcome = report["reads"][str(path)]
        # Opened, and the read refused.
        assert outcome == "Error retrieving image data: TOV_ERR_FAIL", (name, outcome)
        # A deadline far above any honest answer on a loaded machine: it only
        # catches a walk of the claimed frame (the regression's 41 s).
        assert seconds < 30.0, name
    if not SANITIZED:
        assert report["growth_mb"] < 100, report["growth_mb"]
    # Why, as the C++ device beside the C interface says it.
    tool = os.environ.get("QX5_TIFF_FRAME_READER")
    if not tool or not os.path.exists(tool):
        pytest.fail("QX5_TIFF_FRAME_READER must name the built tool (run the tests through ctest)")
    listing = tmp_path / "files.txt"
    listing.write_text("".join(f"{path}\n" for path in paths.values()))
    subprocess.run([tool, str(listing)], check=True, timeout=5 * HANG_DEADLINE)
    for name, path in paths.items():
        error = Path(f"{path}.error")
        assert error.exists(), f"{name}: the C++ device read the claimed frame"
        assert error.read_text() == refusal(name), name


def packbits_zeros(rows: int, width: int) -> bytes:
    """Rows of `width` zeros (a multiple of 128) in runs of 128: two bytes
    for 128, the most PackBits gives."""
    return b"\x81\x00" * (rows * width // 128)


@pytest.mark.parametrize("road", [{}, {"read_using_sdk": True}], ids=["default", "library"])
@pytest.mark.parametrize("codec", ["zlib", "lzma", "packbits"])
def test_frames_of_one_value_at_the_codecs_bound_read(tmp_path: Path, codec: str, road: dict) -> None:
    path = tmp_path / f"{codec}.tif"
    if codec == "packbits":
        path.write_bytes(claim("packbits", 1024, 512, 512, [packbits_zeros(512, 1024)]))
        want = np.zeros((512, 1024), np.uint8)
    else:
        want = np.zeros((2048, 4096), np.uint16)
        tifffile.imwrite(path, want, compression=(codec, 9) if codec == "zlib" else codec, rowsperstrip=2048)
    with tifffile.TiffFile(path) as tiff:
        (stored,) = tiff.pages[0].databytecounts
    # One strip near what the codec can do: 64:1 PackBits' most, zlib within
    # 1% of its 1032:1.
    assert want.nbytes >= stored * {"packbits": 64, "zlib": 1020, "lzma": 5000}[codec]
    with QX5Reader(path, **road) as reader:
        np.testing.assert_array_equal(np.asarray(reader._read_image(0)).reshape(want.shape), want)
