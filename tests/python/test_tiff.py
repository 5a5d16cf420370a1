"""TIFF files against an independent reader: files the library wrote, read
with tifffile, and files tifffile wrote, read with QX5Reader through the
library. Colour frames are blue, green, red in the library and red, green,
blue in the files."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import tifffile

from qx5._sdk.latest import QX5Reader


def pattern(width: int, height: int, components: int, dtype: str) -> np.ndarray:
    """The samples test_tiff's export case writes, shape (height, width, components)."""
    y, x, c = np.meshgrid(np.arange(height), np.arange(width), np.arange(components), indexing="ij")
    if np.dtype(dtype).kind == "f":
        return (x + y / 2 + c).astype(dtype)
    bits = np.dtype(dtype).itemsize * 8
    return ((x * 7 + y * 131 + c * 50021) & ((1 << bits) - 1)).astype(dtype)


def samples_of(frame: np.ndarray, dtype: str) -> np.ndarray:
    """The reader hands out float frames as 32-bit words: view them as floats."""
    return frame.view(dtype) if np.dtype(dtype).kind == "f" else frame


@pytest.fixture(scope="module")
def library_files(tmp_path_factory: pytest.TempPathFactory) -> Path:
    build = os.environ.get("QX5_BUILD_DIR")
    tool = Path(build or "") / "tests" / "test_tiff"
    if not build or not tool.exists():
        pytest.fail("QX5_BUILD_DIR must name a build with tests/test_tiff (run the tests through ctest)")
    folder = tmp_path_factory.mktemp("library")
    subprocess.run(
        [str(tool), "--gtest_filter=TiffExport.*", "--gtest_brief=1"],
        env={**os.environ, "TOV_TIFF_EXPORT_DIR": str(folder)},
        check=True,
        capture_output=True,
    )
    return folder


@pytest.mark.parametrize(
    "name, width, height, components, dtype, compression, tiled",
    [
        ("grey8.tif", 37, 11, 1, "u1", 1, False),
        ("grey16_tiles.tif", 37, 21, 1, "u2", 1, True),
        ("grey16_lzw.tif", 40, 9, 1, "u2", 5, False),
        ("rgb8.tif", 13, 7, 3, "u1", 1, False),
        ("rgb16_tiles_lzw.tif", 35, 20, 3, "u2", 5, True),
        ("float32.tif", 9, 5, 1, "f4", 1, False),
    ],
)
def test_library_files_read_by_tifffile(library_files, name, width, height, components, dtype, compression, tiled):
    with tifffile.TiffFile(library_files / name) as tif:
        page = tif.pages[0]
        assert page.compression == compression
        assert page.is_tiled == tiled
        if components == 3:
            assert page.photometric == tifffile.PHOTOMETRIC.RGB
        # tifffile decodes LZW only with imagecodecs, which Debian 12 lacks.
        data = page.asarray() if compression == 1 else None
    want = pattern(width, height, components, dtype)
    if components == 3:
        want = want[..., ::-1]  # the file holds red, green, blue
    else:
        want = want[..., 0]
    if data is not None:
        np.testing.assert_array_equal(data, want)
    with QX5Reader(library_files / name, read_using_sdk=True) as reader:
        frame = samples_of(reader._read_image(0), dtype)
        np.testing.assert_array_equal(frame[..., ::-1] if components == 3 else frame[..., 0], want)



def gradient(shape, dtype: str) -> np.ndarray:
    values = np.arange(int(np.prod(shape)), dtype=np.uint64).reshape(shape)
    values = values * 40503 + (values // 7)
    if np.dtype(dtype).kind == "f":
        return (values % 1000).astype(dtype) / 4
    return (values & np.uint64(np.iinfo(dtype).max)).astype(dtype)


@pytest.mark.parametrize(
    "shape, dtype, options",
    [
        ((48, 64), "u1", {}),
        ((48, 65), "u2", {}),
        ((33, 50), "u2", {"tile": (16, 16)}),
        ((20, 30), "u2", {"compression": "zlib", "rowsperstrip": 7}),
        ((20, 30), "u4", {}),
        ((20, 31), "f4", {}),
        ((21, 17, 3), "u1", {"photometric": "rgb"}),
        ((21, 17, 3), "u2", {"photometric": "rgb", "tile": (16, 16)}),
        ((3, 21, 17), "u1", {"photometric": "rgb", "planarconfig": "separate"}),
        ((21, 17), "bool", {}),
    ],
    ids=["u8", "u16-odd-width", "u16-tiles", "u16-zlib-strips", "u32", "f32", "rgb8", "rgb16-tiles", "rgb8-planar", "bilevel"],
)
def test_tifffile_files_read_through_the_library(tmp_path: Path, shape, dtype, options) -> None:
    path = tmp_path / "written.tif"
    data = gradient(shape, "u1") % 2 == 1 if dtype == "bool" else gradient(shape, dtype)
    tifffile.imwrite(path, data, **options)
    if options.get("planarconfig") == "separate":
        data = np.moveaxis(data, 0, -1)
    with QX5Reader(path, read_using_sdk=True) as reader:
        frame = samples_of(reader._read_image(0), "u1" if dtype == "bool" else dtype)
        assert reader._seq_count() == 1
        if data.ndim == 3:
            want = data[..., ::-1]  # read as blue, green, red
        elif dtype == "bool":
            # tifffile stores bilevel images as MinIsWhite: True is black.
            want = np.where(data, 0, 255).astype("u1")[..., None]
        else:
            want = data[..., None]
        assert frame.shape == want.shape
        np.testing.assert_array_equal(frame, want)
        assert reader.attributes.widthPx == want.shape[1]
        assert reader.attributes.heightPx == want.shape[0]
