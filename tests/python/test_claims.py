"""Small files that claim more than their bytes can hold cost no more than
their bytes on either road of QX5Reader, and fail the same way on every
machine: each read runs in a child under an address-space limit of 1 GiB
above its start (as the fuzz target's children do), where a size taken on
the file's word would meet MemoryError."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from conftest import HANG_DEADLINE

CHILD = textwrap.dedent(
    """
    import resource, sys
    from qx5._sdk.latest import QX5Reader

    path, sdk, call = sys.argv[1], sys.argv[2] == "library", sys.argv[3]
    with open("/proc/self/statm") as statm:
        limit = int(statm.read().split()[0]) * resource.getpagesize() + (1 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    with QX5Reader(path, read_using_sdk=sdk) as reader:
        try:
            answer = eval(call, {"reader": reader})
            print(f"answered {answer!r}")
        except Exception as error:
            print(f"{type(error).__name__}: {error}")
    """
)

GEOMETRY = ("--width", "4", "--height", "3", "--channels", "1", "--z", "1")
FRAME_REFUSED = "RuntimeError: Error retrieving image data: TOV_ERR_FAIL"

# (name, fixture writer options, road, call, what the child prints)
CASES = [
    # The memory map's zero frame of a frame without its chunk was made at
    # the claimed size: 2 GiB for a file of a few pages.
    ("missing-frame-of-2to28-rows", (*GEOMETRY, "--time", "2", "--no-frames", "--attribute", "uiHeight_u32",
                                     str(2**28)), "default", "reader._read_image(1)", FRAME_REFUSED),
    # The library allocated the picture of a missing frame before it found no chunk.
    ("library-missing-frame-of-2to28-rows", (*GEOMETRY, "--time", "2", "--no-frames", "--attribute",
                                             "uiHeight_u32", str(2**28)), "library", "reader._read_image(1)",
     FRAME_REFUSED),
    # The library allocated the picture at the claimed width before it
    # weighed the claim against the frame's chunk: MemoryError with no text.
    ("lossless-frame-of-width-1811939332", (*GEOMETRY, "--time", "1", "--lossless", "--no-frames", "--attribute",
                                            "uiWidth_u32", "1811939332", "--chunk", "ImageDataSeq|0!",
                                            "a stream far too short"), "library", "reader._read_image(0)",
     FRAME_REFUSED),
    ("lossless-frame-of-width-1811939332-without-chunk", (*GEOMETRY, "--time", "1", "--lossless", "--no-frames",
                                                          "--attribute", "uiWidth_u32", "1811939332"), "library",
     "reader._read_image(0)", FRAME_REFUSED),
    # A raw frame whose chunk holds a few of its claimed rows.
    ("library-short-frame-of-2to28-rows", (*GEOMETRY, "--time", "2", "--no-frames", "--attribute", "uiHeight_u32",
                                           str(2**28), "--chunk", "ImageDataSeq|1!", "a few rows"), "library",
     "reader._read_image(1)", FRAME_REFUSED),
]

# The time stamps of a file of a few pages claiming 2^23 time points (its
# picture record gone, so that every frame has the record's time) took
# 160 s and 320 MB on either road: refused at once.
STAMPS = (*GEOMETRY, "--time", str(2**23), "--stored-frames", "1", "--drop-chunk", "ImageMetadataSeqLV|0!")
for road in ("default", "library"):
    CASES.append((f"time-stamps-of-2to23-claimed-frames-{road}", STAMPS, road, "reader.time_stamps()",
                  "RuntimeError: Error retrieving time stamps: 8388608 frames claimed, more than the file's "
                  "{size} bytes hold"))


def child_answer(path, road: str, call: str) -> str:
    result = subprocess.run([sys.executable, "-c", CHILD, str(path), road, call], capture_output=True, text=True,
                            timeout=HANG_DEADLINE)
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout.strip()


@pytest.mark.parametrize("options, road, call, want", [case[1:] for case in CASES], ids=[c[0] for c in CASES])
def test_a_claim_the_file_cannot_hold_is_refused_at_once(files, options, road, call, want) -> None:
    path = files.custom(*options)
    assert path.stat().st_size < 64 << 10
    assert child_answer(path, road, call) == want.format(size=path.stat().st_size)


# What stays: a missing frame the file can hold is a frame of zeros on the
# memory map, and the time stamps of frames the file holds are answered.
def test_claims_the_file_can_hold_are_answered(files) -> None:
    path = files.custom(*GEOMETRY, "--time", "3", "--drop-frame", "1")
    assert child_answer(path, "default", "reader._read_image(1).shape, bool(reader._read_image(1).any())") == (
        "answered ((3, 4, 1, 1), False)"
    )
    assert child_answer(path, "default", "reader.time_stamps()") == "answered [0.0, 100.0, 200.0]"
