"""TIFF files against an independent reader: files the library wrote, read
with tifffile, and files tifffile wrote, read with QX5Reader through the
library. Colour frames are blue, green, red in the library and red, green,
blue in the files."""

from __future__ import annotations

import os
import struct
import subprocess
import zlib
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


def test_every_write_depth_reads_back_as_written(library_files) -> None:
    """Every depth, sample type and component count the export case wrote
    (the others it saw refused): tifffile and QX5Reader read the samples
    written. Regression: 12-bit samples were written under BitsPerSample 12,
    and read back as other values."""
    listing = (library_files / "depths.txt").read_text().split("\n")
    written = [line.split() for line in listing if line]
    assert {(int(bits), int(f)) for _, bits, _, f in written} == {(8, 0), (16, 0), (32, 0), (32, 1)}
    for name, bits, components, is_float in written:
        dtype = "f4" if is_float == "1" else f"u{int(bits) // 8}"
        want = pattern(9, 5, int(components), dtype)
        if int(components) == 3:
            want = want[..., ::-1]  # the file holds red, green, blue
        with tifffile.TiffFile(library_files / name) as tif:
            page = tif.pages[0]
            assert (page.bitspersample, page.samplesperpixel) == (int(bits), int(components)), name
            data = page.asarray().reshape(want.shape)
        np.testing.assert_array_equal(data, want, err_msg=name)
        with QX5Reader(library_files / name, read_using_sdk=True) as reader:
            frame = samples_of(reader._read_image(0), dtype)
        np.testing.assert_array_equal(frame[..., ::-1] if int(components) == 3 else frame, want, err_msg=name)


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


# --- Files of the layouts and damage tifffile does not write ---------------------------


def raw_tiff(entries: dict[int, tuple[int, list[int]]], strips: list[bytes]) -> bytes:
    """A classic little-endian TIFF of one directory: the header, the
    directory at offset 8 (entries of type 3 SHORT or 4 LONG), values that do
    not fit an entry, then the strips back to back."""
    entries = dict(entries)
    entries[273] = (4, [0] * len(strips))  # StripOffsets, filled in below
    entries[279] = (4, [len(s) for s in strips])
    tags = sorted(entries)
    extra = 8 + 2 + 12 * len(tags) + 4
    directory, values, offsets_at = b"", b"", 0
    for tag in tags:
        kind, items = entries[tag]
        size = 2 if kind == 3 else 4
        packed = b"".join(item.to_bytes(size, "little") for item in items)
        if len(packed) <= 4:
            if tag == 273:
                offsets_at = 8 + 2 + len(directory) + 8
            field = packed.ljust(4, b"\0")
        else:
            if tag == 273:
                offsets_at = extra + len(values)
            field = struct.pack("<I", extra + len(values))
            values += packed + b"\0" * (len(packed) % 2)
        directory += struct.pack("<HHI", tag, kind, len(items)) + field
    image = bytearray(b"II*\0" + struct.pack("<IH", 8, len(tags)) + directory + b"\0\0\0\0" + values)
    for k, strip in enumerate(strips):
        image[offsets_at + 4 * k : offsets_at + 4 * k + 4] = struct.pack("<I", len(image))
        image += strip
    return bytes(image)


def grey_tiff(bits: int, compression: int = 1, more: dict | None = None, encode=None) -> bytes:
    """16 x 8 grey samples of `bits` bits in two strips of four rows."""
    entries = {256: (4, [16]), 257: (4, [8]), 258: (3, [bits]), 259: (3, [compression]), 262: (3, [1]),
               277: (3, [1]), 278: (4, [4])}
    entries.update(more or {})
    strip_bytes = (16 * bits + 7) // 8 * 4
    strips = [bytes((i * 7 + k * 31 + (i >> 5)) & 0xFF for i in range(strip_bytes)) for k in range(2)]
    return raw_tiff(entries, [encode(s) if encode else s for s in strips])


def strip_offsets(image: bytes, count: int, zero: int | None = None) -> bytes:
    """A raw_tiff image whose StripOffsets keep their first `count` entries,
    with entry `zero` (when given) set to 0."""
    out = bytearray(image)
    (entries,) = struct.unpack_from("<H", out, 8)
    for i in range(entries):
        at = 10 + 12 * i
        tag, _, _, values = struct.unpack_from("<HHII", out, at)
        if tag == 273:
            if zero is not None:
                struct.pack_into("<I", out, values + 4 * zero, 0)
            struct.pack_into("<I", out, at + 4, count)
    return bytes(out)


def flipped_deflate(strip: bytes) -> bytes:
    z = bytearray(zlib.compress(strip))
    for i in range(2, len(z), 3):
        z[i] ^= 0xFF
    return bytes(z)


UNDECODABLE = {
    "compression_9999": grey_tiff(8, 9999),
    "compression_34712": grey_tiff(8, 34712),
    "truncated_pixels": grey_tiff(16)[:-100],
    "deflate_flipped_bytes": grey_tiff(8, 8, encode=flipped_deflate),
    "grey_9_bit": grey_tiff(9),
    "palette_1_bit": raw_tiff(
        {256: (4, [16]), 257: (4, [8]), 258: (3, [1]), 259: (3, [1]), 262: (3, [3]), 277: (3, [1]),
         278: (4, [8]), 320: (3, [0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF])},
        [bytes(range(16))],
    ),
    "float_16_bit": grey_tiff(16, more={339: (3, [3])}),
    # Regression: the file's header came out as the strip's pixels.
    "strip_offset_0": strip_offsets(grey_tiff(8), 2, zero=1),
    "strip_offsets_short_of_the_strips": strip_offsets(grey_tiff(8), 1),
}

ROADS = [{}, {"read_using_sdk": True}]


@pytest.mark.parametrize("road", ROADS, ids=["default", "library"])
@pytest.mark.parametrize("name", sorted(UNDECODABLE))
def test_undecodable_frame_raises(tmp_path: Path, name: str, road: dict) -> None:
    """Regression: these frames came back as zeros (or zeros where the damage was)."""
    path = tmp_path / f"{name}.tif"
    path.write_bytes(UNDECODABLE[name])
    with QX5Reader(path, **road) as reader:
        with pytest.raises(RuntimeError, match="^Error retrieving image data: TOV_ERR_FAIL$"):
            reader._read_image(0)


@pytest.mark.parametrize("sample_format", [3, 1], ids=["float", "unsigned"])
def test_64_bit_samples_are_refused_at_open(tmp_path: Path, sample_format: int) -> None:
    """Regression: each row's first half came back as float32 words (floats), or
    the frame as zeros with success (unsigned)."""
    path = tmp_path / "wide.tif"
    path.write_bytes(grey_tiff(64, more={339: (3, [sample_format])}))
    with pytest.raises(OSError, match="^Could not open file: "):
        QX5Reader(path, read_using_sdk=True)


def signed_by_pillow(path: Path) -> None:
    from PIL import Image  # Debian's Pillow; mode "I" is signed 32-bit

    Image.fromarray(np.array([[-1, 0, 7], [2, -3, 1]], dtype="i4"), mode="I").save(path)


@pytest.mark.parametrize(
    "write",
    [
        lambda path: tifffile.imwrite(path, np.array([[-1, 0], [5, -7]], dtype="i1")),
        lambda path: tifffile.imwrite(path, np.array([[-1, 0], [5, -7]], dtype="i2"), tile=(16, 16)),
        lambda path: tifffile.imwrite(path, np.array([[-1, 0], [5, -7]], dtype="i4"), compression="zlib"),
        signed_by_pillow,
    ],
    ids=["int8", "int16-tiles", "int32-deflate", "pillow-mode-I"],
)
def test_signed_samples_are_refused_at_open(tmp_path: Path, write) -> None:
    """Regression: -1 came back as 255, 65535 or 4294967295, typed unsigned."""
    path = tmp_path / "signed.tif"
    write(path)
    with tifffile.TiffFile(path) as tif:
        assert tif.pages[0].sampleformat == tifffile.SAMPLEFORMAT.INT
    for road in ROADS:
        with pytest.raises(OSError, match="^Could not open file: "):
            QX5Reader(path, **road)


@pytest.mark.parametrize("road", ROADS, ids=["default", "library"])
@pytest.mark.parametrize(
    "bits, more, dtype, kind",
    [
        (32, {339: (3, [1])}, "u4", "unsigned"),
        (32, {}, "u4", "unsigned"),
        (32, {339: (3, [3])}, "f4", "float"),
    ],
    ids=["u32", "u32-without-sample-format", "f32"],
)
def test_sample_type_is_the_files_sample_format(tmp_path: Path, road: dict, bits, more, dtype, kind) -> None:
    """Regression: unsigned 32-bit files were reported as floats."""
    path = tmp_path / "grey32.tif"
    path.write_bytes(grey_tiff(bits, more=more))
    with QX5Reader(path, **road) as reader:
        assert reader.attributes.pixelDataType == kind
        assert reader._metadata()["channels"][0]["volume"]["componentDataType"] == kind
        frame = reader._read_image(0)
    np.testing.assert_array_equal(samples_of(frame, dtype)[..., 0].view("u4"), tifffile.imread(path).view("u4"))


@pytest.mark.parametrize("road", ROADS, ids=["default", "library"])
def test_palette_of_8_bit_colour_map(tmp_path: Path, road: dict) -> None:
    """Regression: a colour map whose entries all lie below 256 came out black."""
    indexes = (np.arange(12 * 10).reshape(10, 12) % 256).astype("u1")
    colours = np.stack([np.arange(256), 255 - np.arange(256), np.arange(256) // 2]).astype("u2")
    path = tmp_path / "palette.tif"
    tifffile.imwrite(path, indexes, photometric="palette", colormap=colours)
    with QX5Reader(path, **road) as reader:
        frame = reader._read_image(0)
    want = colours.T[indexes].astype("u1")  # red, green, blue per pixel, 8-bit values
    np.testing.assert_array_equal(frame, want[..., ::-1])


@pytest.mark.parametrize("road", ROADS, ids=["default", "library"])
@pytest.mark.parametrize("planar", ["contig", "separate"])
def test_colour_pages_of_a_frame_in_colour_order(tmp_path: Path, road: dict, planar: str) -> None:
    """Regression: two RGB pages per frame came out as B0, B1, G0, G1, R0, R1
    (contiguous pages) or in red, green, blue order (separate planes)."""
    tags = [(65328, "d", 1, 2.0, False), (65330, "B", 4, b"\0\0\0\0", False)]  # two pages a frame
    pages = [((np.arange(6 * 5 * 3).reshape(6, 5, 3) + 100 * p) % 256).astype("u1") for p in range(2)]
    path = tmp_path / "pages.tif"
    with tifffile.TiffWriter(path) as tw:
        for page in pages:
            data = np.ascontiguousarray(np.moveaxis(page, -1, 0)) if planar == "separate" else page
            tw.write(data, photometric="rgb", planarconfig=planar, extratags=tags, metadata=None)
    with QX5Reader(path, **road) as reader:
        frame = reader._read_image(0)
    np.testing.assert_array_equal(frame, np.concatenate([p[..., ::-1] for p in pages], axis=-1))
