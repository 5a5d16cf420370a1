"""TIFF files the library writes, read by other readers: a table of layouts
(8-, 16- and 32-bit unsigned and 32-bit float samples, 1 to 5 components,
significant bits below the depth, LZW, tiles, narrow and wide rows, several
pages, each way a frame is written, the TIFF device, the facade and a set's
frames) written by tiff_layout_writer from samples made here, then read

- by libtiff's tiffinfo, which reads every page's samples (-D) and says
  nothing on its standard error,
- by tifffile, which finds the tags the library writes (one ExtraSamples
  value, unspecified, for each sample past the photometric's; a
  MaxSampleValue only where it fits its 16 bits) and the samples written,
  without a warning (LZW pages through an uncompressed copy tiffcp makes:
  tifffile here has no LZW decoder),
- by the library itself, which answers for each file exactly what it answers
  for the file with its ExtraSamples entries taken out, the way files were
  written before: the same documents and the same frame."""

from __future__ import annotations

import json
import logging
import os
import shutil
import struct
import subprocess
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Optional

import numpy as np
import pytest
import tifffile

from qx5._sdk.latest import QX5Reader


@dataclass(frozen=True)
class Layout:
    bits: int = 16
    kind: str = "u"  # "u" unsigned, "f" float
    components: int = 1
    significant: Optional[int] = None  # the depth when None
    lzw: bool = False
    tile: int = 0  # tile side, 0 for strips
    width: int = 17
    height: int = 5
    pages: int = 1
    call: str = "packed"  # "packed", "strip", "tile", "plane"
    road: str = "device"  # "device", "facade", "set" (a set whose frames are one TIFF file each)
    channels: Optional[int] = None  # a metadata document of that many single-component channels

    @property
    def name(self) -> str:
        parts = [f"{self.kind}{self.bits}", f"c{self.components}", f"w{self.width}"]
        if self.significant is not None:
            parts.append(f"sig{self.significant}")
        if self.channels is not None:
            parts.append(f"ch{self.channels}")
        parts += ["lzw"] * self.lzw + [f"tile{self.tile}"] * (self.tile > 0) + [f"p{self.pages}", self.call]
        return "-".join(parts + [self.road] * (self.road != "device"))

    @property
    def sig(self) -> int:
        return self.bits if self.significant is None else self.significant

    @property
    def dtype(self) -> np.dtype:
        return np.dtype("f4" if self.kind == "f" else f"u{self.bits // 8}")

    @property
    def rgb(self) -> bool:
        return self.components == 3 and self.channels is None

    def samples(self, page: int) -> np.ndarray:
        """Page `page`'s samples, shape (height, width, components), below 2^significant."""
        y, x, c = np.meshgrid(np.arange(self.height), np.arange(self.width), np.arange(self.components), indexing="ij")
        if self.kind == "f":
            return (x + y / 2 + c + page / 4).astype(self.dtype)
        values = x * 7 + y * 131 + c * 50021 + page * 1009 + (x * y) * 40503
        return (values & ((1 << self.sig) - 1)).astype(self.dtype)

    def attributes(self) -> Dict[str, Any]:
        return {
            "widthPx": self.width,
            "heightPx": self.height,
            "componentCount": self.components,
            "bitsPerComponentInMemory": self.bits,
            "bitsPerComponentSignificant": self.sig,
            "pixelDataType": "float" if self.kind == "f" else "unsigned",
            "compressionType": "lossless" if self.lzw else "none",
            "tileWidthPx": self.tile,
            "tileHeightPx": self.tile,
        }


def _table() -> list[Layout]:
    rows = [Layout(bits, kind, components) for bits, kind in ((8, "u"), (16, "u"), (32, "u"), (32, "f")) for components in range(1, 6)]
    rows += [
        # Significant bits below the depth: MaxSampleValue where it fits a SHORT, none where it does not.
        Layout(8, components=2, significant=6),
        Layout(16, components=1, significant=12),
        Layout(16, components=4, significant=10),
        Layout(32, components=1, significant=24),
        Layout(32, components=2, significant=17),
        Layout(32, components=1, significant=31),
        # Three components as three channels: grey samples, not RGB.
        Layout(16, components=3, channels=3),
        Layout(8, components=3, channels=3, tile=16, width=37, height=21, call="tile"),
        # LZW, strips and tiles.
        Layout(8, components=3, lzw=True),
        Layout(16, components=4, lzw=True, call="strip"),
        Layout(32, "f", components=2, lzw=True),
        Layout(16, components=2, lzw=True, tile=16, width=37, height=21, call="tile"),
        # Tiles with edge tiles on both sides.
        Layout(16, components=2, tile=16, width=37, height=21, call="tile"),
        Layout(8, components=5, tile=16, width=33, height=17, call="tile"),
        Layout(32, components=1, tile=16, width=37, height=21),
        # Narrow and wide rows.
        Layout(16, components=2, width=1, height=3),
        Layout(8, components=4, width=3, height=3, call="strip"),
        Layout(16, components=2, width=4097, height=2, call="strip"),
        Layout(32, "f", components=5, width=4097, height=2),
        # Several pages, every way of writing a frame.
        Layout(16, components=4, pages=3, call="strip"),
        Layout(8, components=2, pages=2, tile=16, width=37, height=21, call="tile"),
        Layout(32, components=2, pages=3, call="plane"),
        Layout(16, components=1, pages=2, call="plane"),
        # The facade writes through the same device.
        Layout(16, components=4, road="facade"),
        Layout(16, components=3, channels=3, pages=2, road="facade", call="strip"),
        Layout(16, components=3, pages=2, road="facade"),
    ]
    return rows


LAYOUTS = _table()
# A set's frames are TIFF files the set writes through the same device.
SET_LAYOUTS = [
    Layout(16, components=4, pages=2, road="set"),
    Layout(8, components=2, pages=2, road="set", call="strip"),
    Layout(32, "f", components=3, channels=3, pages=2, road="set"),
]


def _tool(variable: str) -> str:
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.fail(f"{variable} must name the built tool (run the tests through ctest)")
    return path


def _libtiff_tool(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is missing (scripts/install-deps.sh installs libtiff-tools)")
    return path


@pytest.fixture(scope="module")
def written(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("written")
    entries = []
    for layout in LAYOUTS + SET_LAYOUTS:
        path = _file(folder, layout)
        path.parent.mkdir(exist_ok=True)
        with open(f"{path}.raw", "wb") as raw:
            for page in range(layout.pages):
                raw.write(layout.samples(page).tobytes())
        entry: Dict[str, Any] = {
            "path": str(path),
            "attributes": layout.attributes(),
            "pages": layout.pages,
            "call": layout.call,
            "road": layout.road,
        }
        if layout.channels is not None:
            channel = {"volume": {"componentCount": 1}}
            entry["metadata"] = {"contents": {"frameCount": 1}, "channels": [channel] * layout.channels}
        entries.append(entry)
    (folder / "list.json").write_text(json.dumps(entries))
    subprocess.run([_tool("QX5_TIFF_LAYOUT_WRITER"), str(folder / "list.json")], check=True)
    return folder


def _file(written: Path, layout: Layout) -> Path:
    return written / layout.name / "set.json" if layout.road == "set" else written / f"{layout.name}.tif"


def _quiet_run(*command: str) -> subprocess.CompletedProcess:
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0 and done.stderr == "", f"{' '.join(command)}: {done.returncode}\n{done.stderr}"
    return done


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda layout: layout.name)
def test_tiffinfo_reads_every_page_without_a_word(written: Path, layout: Layout) -> None:
    """Regression: libtiff warned on every multi-sample grey page that its
    ExtraSamples did not add up to SamplesPerPixel."""
    done = _quiet_run(_libtiff_tool("tiffinfo"), "-D", str(_file(written, layout)))
    assert done.stdout.count("TIFF Directory") == layout.pages


def _max_sample_value(layout: Layout) -> Optional[int]:
    """What MaxSampleValue the file holds: 2^significant - 1 where a SHORT
    holds it, none for floats, 32 significant bits and wider maxima."""
    if layout.kind == "f" or not 0 < layout.sig < 32:
        return None
    value = (1 << layout.sig) - 1
    return value if value <= 0xFFFF else None


def _max_sample_values(page: tifffile.TiffPage) -> Optional[int]:
    """The page's MaxSampleValue (one a sample, all alike), None without one."""
    tag = page.tags.get(281)
    if tag is None:
        return None
    values = set(tag.value) if isinstance(tag.value, tuple) else {tag.value}
    assert len(values) == 1, values
    return values.pop()


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda layout: layout.name)
def test_tifffile_finds_the_tags_and_samples_written(
    written: Path, layout: Layout, tmp_path: Path, caplog: pytest.LogCaptureFixture
) -> None:
    """Regression: MaxSampleValue held 65535 for 17 to 31 significant bits,
    2^significant - 1 cut to 16 bits."""
    path = _file(written, layout)
    pixels = path
    if layout.lzw:
        pixels = tmp_path / "uncompressed.tif"
        _quiet_run(_libtiff_tool("tiffcp"), "-c", "none", str(path), str(pixels))
    extra = () if layout.rgb else (0,) * (layout.components - 1)
    photometric = tifffile.PHOTOMETRIC.RGB if layout.rgb else tifffile.PHOTOMETRIC.MINISBLACK
    with caplog.at_level(logging.WARNING), warnings.catch_warnings():
        warnings.simplefilter("error")
        with tifffile.TiffFile(path) as tif:
            assert len(tif.pages) == layout.pages
            for page in tif.pages:
                assert (page.bitspersample, page.samplesperpixel) == (layout.bits, layout.components)
                assert page.photometric == photometric
                assert tuple(page.extrasamples) == extra
                assert page.compression == (tifffile.COMPRESSION.LZW if layout.lzw else tifffile.COMPRESSION.NONE)
                assert page.is_tiled == (layout.tile > 0)
                assert _max_sample_values(page) == _max_sample_value(layout)
        with tifffile.TiffFile(pixels) as tif:
            for number, page in enumerate(tif.pages):
                want = layout.samples(number)
                if layout.rgb:
                    want = want[..., ::-1]  # the library's blue, green, red are the file's red, green, blue
                np.testing.assert_array_equal(page.asarray().reshape(want.shape), want, err_msg=f"page {number}")
    assert caplog.records == []


@pytest.mark.parametrize("layout", SET_LAYOUTS, ids=lambda layout: layout.name)
def test_set_frames_read_by_tiffinfo_and_tifffile(written: Path, layout: Layout) -> None:
    document = json.loads(_file(written, layout).read_text())
    files = [entry["files"] for entry in document["frames"]]
    assert [len(names) for names in files] == [1] * layout.pages
    for seq, (name,) in enumerate(files):
        path = _file(written, layout).parent / name
        _quiet_run(_libtiff_tool("tiffinfo"), "-D", str(path))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with tifffile.TiffFile(path) as tif:
                page = tif.pages[0]
                assert tuple(page.extrasamples) == (0,) * (layout.components - 1)
                want = layout.samples(seq)
                np.testing.assert_array_equal(page.asarray().reshape(want.shape), want, err_msg=name)


def without_extra_samples(image: bytes) -> bytes:
    """The file as it was written before ExtraSamples: every directory's
    ExtraSamples entry taken out (its values, where they were stored apart,
    stay unreferenced)."""
    data = bytearray(image)
    assert data[:4] == b"II*\0", "a little-endian classic TIFF"
    link = 4
    while True:
        offset = struct.unpack_from("<I", data, link)[0]
        if offset == 0:
            return bytes(data)
        count = struct.unpack_from("<H", data, offset)[0]
        entries = [bytes(data[offset + 2 + 12 * i : offset + 14 + 12 * i]) for i in range(count)]
        kept = [entry for entry in entries if struct.unpack_from("<H", entry)[0] != 338]
        next_offset = data[offset + 2 + 12 * count : offset + 6 + 12 * count]
        rewritten = struct.pack("<H", len(kept)) + b"".join(kept) + next_offset
        data[offset : offset + len(rewritten)] = rewritten
        link = offset + 2 + 12 * len(kept)


def _time_free(document: Any) -> Any:
    """The document without its absolute times, which come from the file's
    change time."""
    if isinstance(document, dict):
        return {k: _time_free(v) for k, v in document.items() if k != "absoluteJulianDayNumber"}
    if isinstance(document, list):
        return [_time_free(v) for v in document]
    return document


def _library_answers(path: Path) -> tuple:
    with QX5Reader(path, read_using_sdk=True) as reader:
        documents = (reader._attributes(), reader._metadata(), reader._frame_metadata(0), reader._experiment())
        return _time_free(documents), reader.channel_names(), reader._seq_count(), np.array(reader._read_image(0))


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda layout: layout.name)
def test_the_library_reads_files_of_either_writing_alike(written: Path, layout: Layout, tmp_path: Path) -> None:
    path = _file(written, layout)
    old = tmp_path / "old.tif"
    old.write_bytes(without_extra_samples(path.read_bytes()))
    with tifffile.TiffFile(old) as tif:
        assert all(not page.extrasamples for page in tif.pages)
    new_answers, old_answers = _library_answers(path), _library_answers(old)
    assert new_answers[:3] == old_answers[:3]
    np.testing.assert_array_equal(new_answers[3], old_answers[3])
    documents, _, count, frame = new_answers
    assert documents[0]["componentCount"] == layout.components
    assert count == 1  # a plain TIFF file is its first page
    want = layout.samples(0)
    if layout.kind == "f":
        frame = frame.view(layout.dtype)
    np.testing.assert_array_equal(frame.reshape(want.shape), want)
