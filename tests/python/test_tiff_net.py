"""A generated grid of TIFF files, each read on two roads: QX5Reader (the C
interface) and the C++ device (tiff_frame_reader, strict reads). Each road
gives the file's samples as tifffile decodes them, in the library's frame
storage, or refuses the file with an error; no case succeeds with other
pixels.

tifffile writes what it can here (8-, 16- and 32-bit samples and floats,
bilevel, grey, RGB, CMYK and palette pages, no compression or deflate with
and without predictor, strips and tiles with edge tiles, Orientation, both
byte orders, several pages). Depths it cannot pack and the LZW and PackBits
codecs it cannot encode come from a small writer below; tifffile then checks
the samples where it can decode them (PackBits, bilevel), and the source
array is the reference otherwise.

The library's frame storage: samples in 8, 16 or 32 bits; samples below 8
bits moved to the top of their byte with the freed bits set; MinIsWhite
turned into MinIsBlack; colour as blue, green, red (a fourth sample
dropped); palettes expanded; CMYK through libtiff's RGBA conversion. Every
layout in the file's stored row order, whatever its Orientation says."""

from __future__ import annotations

import itertools
import os
import struct
import subprocess
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import numpy as np
import pytest
import tifffile

from qx5._sdk.latest import QX5Reader

WIDTH, HEIGHT = 37, 21  # 16 x 16 tiles leave edge tiles on both sides


@dataclass(frozen=True)
class Case:
    writer: str  # "tifffile" or "raw"
    kind: str  # "grey", "minisblack2" (grey with an extra sample), "miniswhite", "rgb", "rgba", "cmyk", "palette"
    bits: int
    sample: str = "u"  # "u" unsigned, "i" signed, "f" float
    planar: str = "contig"
    compression: str = "none"  # "none", "deflate", "lzw", "packbits"
    predictor: bool = False
    layout: str = "strips"  # "strips" (5 rows), "strip" (one strip), "tiles" (16 x 16)
    orientation: int = 1
    byteorder: str = "<"
    pages: int = 1

    @property
    def name(self) -> str:
        return "-".join(
            str(part)
            for part in (
                self.writer, self.kind, f"{self.sample}{self.bits}", self.planar, self.compression,
                "pred" if self.predictor else "", self.layout, f"o{self.orientation}",
                "le" if self.byteorder == "<" else "be", f"p{self.pages}",
            )
            if part != ""
        )

    @property
    def samples(self) -> int:
        return {"minisblack2": 2, "rgb": 3, "rgba": 4, "cmyk": 4}.get(self.kind, 1)

    @property
    def refusal(self) -> Optional[str]:
        """Why the library must refuse the file, None when it reads it."""
        if self.sample == "i":
            return "signed integer samples are not supported"
        if self.sample == "f" and self.bits != 32:
            return "floating-point samples"
        if self.bits not in (1, 2, 4, 6, 8, 10, 12, 14, 16, 24, 32):
            return "unexpected bits per sample"
        if self.kind == "cmyk" and self.planar == "separate" and self.layout == "tiles" and self.compression == "none":
            # libtiff's RGBA reader asks for the tile of all four planes at once.
            return "Invalid tile byte count"
        return None

    @property
    def reader_refusal(self) -> Optional[str]:
        """Why QX5Reader alone refuses the frame: numpy has no 24-bit type."""
        return "Unexpected bits per component: 24" if self.bits == 24 else self.refusal


def grid() -> List[Case]:
    cases: List[Case] = []
    layouts = ["strips", "strip", "tiles"]
    # What tifffile writes: every layout and codec for each sample layout;
    # orientations, byte orders and several pages across them, and every
    # orientation for the colour pages libtiff's RGBA interface reads.
    kinds = [
        ("grey", 8, "u"), ("grey", 16, "u"), ("grey", 32, "u"), ("grey", 32, "f"), ("grey", 1, "u"),
        ("minisblack2", 16, "u"), ("miniswhite", 8, "u"), ("miniswhite", 16, "u"), ("rgb", 8, "u"),
        ("rgb", 16, "u"), ("rgba", 8, "u"), ("cmyk", 8, "u"), ("palette", 8, "u"), ("palette", 16, "u"),
    ]
    codecs = [("none", False), ("deflate", False), ("deflate", True)]
    for n, ((kind, bits, sample), (compression, predictor), layout) in enumerate(
        itertools.product(kinds, codecs, layouts)
    ):
        if (predictor and sample == "f") or (bits == 1 and compression != "none"):
            continue  # tifffile here has no float predictor and compresses no bilevel page
        planars = ["contig", "separate"] if kind in ("minisblack2", "rgb", "rgba", "cmyk") else ["contig"]
        orientations = (1, 4, 2) if kind == "cmyk" else ((1, 4, 2)[n % 3],)
        for planar, orientation in itertools.product(planars, orientations):
            cases.append(
                Case("tifffile", kind, bits, sample, planar, compression, predictor, layout, orientation,
                     "<>"[n % 2], 1 + 2 * (n % 4 == 0))
            )
    # Samples tifffile writes and the library refuses.
    for bits, sample in ((8, "i"), (16, "i"), (32, "i"), (16, "f"), (64, "f")):
        for layout in ("strips", "tiles"):
            cases.append(Case("tifffile", "grey", bits, sample, layout=layout))
    # Every depth from 1 to 32 bits, in the codecs tifffile cannot encode.
    raw_kinds, raw_codecs = ("grey", "rgb", "miniswhite"), ("none", "lzw", "packbits")
    for bits, n in itertools.product(range(1, 33), range(3)):
        cases.append(Case("raw", raw_kinds[(bits + n) % 3], bits, compression=raw_codecs[n],
                          layout=("strips", "tiles")[(bits + n) % 2], byteorder="<>"[bits % 2]))
    return cases


CASES = grid()


# --- Sample data ---------------------------------------------------------------------------


def source(case: Case) -> np.ndarray:
    """The samples of page 0, shape (height, width, samples), deterministic."""
    rng = np.random.default_rng(zlib.crc32(case.name.encode()))
    shape = (HEIGHT, WIDTH, case.samples)
    if case.sample == "f":
        return rng.uniform(-1000, 1000, shape).astype(f"f{case.bits // 8}")
    top = 1 << min(case.bits, 63)
    values = rng.integers(0, top, shape, dtype=np.uint64)
    if case.sample == "i":
        return (values.astype(np.int64) - top // 2).astype(f"i{case.bits // 8}")
    return values.astype(storage_dtype(case.bits))


def storage_dtype(bits: int) -> str:
    return "u1" if bits <= 8 else "u2" if bits <= 16 else "u4" if bits <= 32 else "u8"


def colormap(bits: int) -> np.ndarray:
    k = np.arange(1 << bits, dtype=np.uint64)
    return np.stack([(k * 40503) & 0xFFFF, (k * 9973 + 17) & 0xFFFF, 0xFFFF - (k * 257 & 0xFFFF)]).astype("u2")


# --- Writers -------------------------------------------------------------------------------


def write_tifffile(path: Path, case: Case, data: np.ndarray) -> None:
    photometric = {"grey": "minisblack", "minisblack2": "minisblack", "miniswhite": "miniswhite",
                   "rgb": "rgb", "rgba": "rgb", "cmyk": "separated", "palette": "palette"}[case.kind]
    page = data[..., 0] if case.samples == 1 else data
    if case.bits == 1:
        page = page.astype(bool)
    options: Dict[str, object] = {"photometric": photometric, "metadata": None, "byteorder": case.byteorder}
    if case.samples > 1:
        options["planarconfig"] = case.planar
        if case.planar == "separate":
            page = np.ascontiguousarray(np.moveaxis(page, -1, 0))
    if case.kind == "rgba":
        options["extrasamples"] = ["unassalpha"]
    if case.kind == "minisblack2":
        options["extrasamples"] = ["unspecified"]
    if case.kind == "palette":
        options["colormap"] = colormap(case.bits)
    if case.compression == "deflate":
        options["compression"] = "zlib"
        options["predictor"] = case.predictor
    if case.layout == "tiles":
        options["tile"] = (16, 16)
    else:
        options["rowsperstrip"] = 5 if case.layout == "strips" else HEIGHT
    options["extratags"] = [(274, "H", 1, case.orientation, False)]
    with tifffile.TiffWriter(path, byteorder=case.byteorder) as tw:
        options.pop("byteorder")
        for p in range(case.pages):
            tw.write(page if p == 0 else (page ^ page.dtype.type(p) if page.dtype.kind != "f" else page + p),
                     **options)


def pack_row(values: np.ndarray, bits: int, byteorder: str) -> bytes:
    """Samples of 16, 24 and 32 bits in the file's byte order, others most
    significant bit first with the row padded to a byte."""
    if bits in (16, 24, 32):
        return b"".join(int(v).to_bytes(bits // 8, "little" if byteorder == "<" else "big") for v in values.tolist())
    if bits == 8:
        return values.astype("u1").tobytes()
    acc = 0
    for v in values.tolist():
        acc = (acc << bits) | int(v)
    total = len(values) * bits
    pad = -total % 8
    return (acc << pad).to_bytes((total + pad) // 8, "big")


def packbits(data: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 128 and data[i + run] == data[i]:
            run += 1
        if run >= 3:
            out += bytes([257 - run, data[i]])
            i += run
            continue
        start = i
        while i < len(data) and i - start < 128 and not (i + 2 < len(data) and data[i] == data[i + 1] == data[i + 2]):
            i += 1
        out += bytes([i - start - 1]) + data[start:i]
    return bytes(out)


def lzw(data: bytes) -> bytes:
    """TIFF's LZW: codes most significant bit first, 9 to 12 bits wide, a
    clear code when the table is full."""
    out, acc, have = bytearray(), 0, 0

    def put(code: int, width: int) -> None:
        nonlocal acc, have
        acc = (acc << width) | code
        have += width
        while have >= 8:
            have -= 8
            out.append((acc >> have) & 0xFF)

    def fresh() -> Dict[bytes, int]:
        return {bytes([i]): i for i in range(256)}

    table, free, width = fresh(), 258, 9
    put(256, width)
    word = b""
    for byte in data:
        longer = word + bytes([byte])
        if not word or longer in table:
            word = longer
            continue
        put(table[word], width)
        if free > 4093:
            put(256, width)
            table, free, width = fresh(), 258, 9
        else:
            table[longer] = free
            free += 1
            if free == 1 << width and width < 12:
                width += 1
        word = bytes([byte])
    if word:
        put(table[word], width)
    put(257, width)
    if have:
        out.append((acc << (8 - have)) & 0xFF)
    return bytes(out)


def write_raw(path: Path, case: Case, data: np.ndarray) -> None:
    """One directory of any depth; strips or 16 x 16 tiles of packed rows."""
    e = case.byteorder
    photometric = {"grey": 1, "miniswhite": 0, "rgb": 2}[case.kind]
    codec = {"none": 1, "lzw": 5, "packbits": 32773}[case.compression]
    encode = {"none": bytes, "lzw": lzw, "packbits": packbits}[case.compression]
    if case.layout == "tiles":
        pieces = []
        for y in range(0, HEIGHT, 16):
            for x in range(0, WIDTH, 16):
                tile = np.zeros((16, 16, case.samples), data.dtype)
                part = data[y : y + 16, x : x + 16]
                tile[: part.shape[0], : part.shape[1]] = part
                pieces.append(b"".join(pack_row(row.reshape(-1), case.bits, e) for row in tile))
        geometry = {322: (4, [16]), 323: (4, [16])}
        offsets_tag, counts_tag = 324, 325
    else:
        rows = 5 if case.layout == "strips" else HEIGHT
        pieces = [b"".join(pack_row(row.reshape(-1), case.bits, e) for row in data[y : y + rows])
                  for y in range(0, HEIGHT, rows)]
        geometry = {278: (4, [rows])}
        offsets_tag, counts_tag = 273, 279
    pieces = [encode(p) for p in pieces]
    entries = {256: (4, [WIDTH]), 257: (4, [HEIGHT]), 258: (3, [case.bits] * case.samples), 259: (3, [codec]),
               262: (3, [photometric]), 277: (3, [case.samples]), 284: (3, [1]), **geometry,
               offsets_tag: (4, [0] * len(pieces)), counts_tag: (4, [len(p) for p in pieces])}
    tags = sorted(entries)
    header = (b"II*\0" if e == "<" else b"MM\0*") + struct.pack(e + "I", 8)
    after = 8 + 2 + 12 * len(tags) + 4
    directory, values = b"", b""
    places: Dict[int, int] = {}
    for tag in tags:
        kind, items = entries[tag]
        packed = b"".join(struct.pack(e + ("H" if kind == 3 else "I"), v) for v in items)
        if len(packed) <= 4:
            places[tag] = 8 + 2 + len(directory) + 8
            field = packed.ljust(4, b"\0")
        else:
            places[tag] = after + len(values)
            field = struct.pack(e + "I", after + len(values))
            values += packed + b"\0" * (len(packed) % 2)
        directory += struct.pack(e + "HHI", tag, kind, len(items)) + field
    image = bytearray(header + struct.pack(e + "H", len(tags)) + directory + b"\0\0\0\0" + values)
    for k, piece in enumerate(pieces):
        image[places[offsets_tag] + 4 * k : places[offsets_tag] + 4 * k + 4] = struct.pack(e + "I", len(image))
        image += piece
    path.write_bytes(bytes(image))


# --- The frame the library must give -------------------------------------------------------


def tifffile_samples(path: Path, case: Case) -> Optional[np.ndarray]:
    """Page 0 as tifffile decodes it, shape (height, width, samples); None
    where tifffile here lacks the codec or the depth."""
    try:
        with tifffile.TiffFile(path) as tif:
            page = tif.pages[0]
            data = page.asarray()
    except (NotImplementedError, KeyError, ValueError):
        return None
    if case.samples == 1:
        return data.reshape(HEIGHT, WIDTH, 1)
    if case.planar == "separate":
        data = np.moveaxis(data, 0, -1)
    return data.reshape(HEIGHT, WIDTH, case.samples)


def storage(case: Case, samples: np.ndarray) -> np.ndarray:
    """The frame of the library for the file's samples."""
    if case.sample == "f":
        return samples.view("u4")
    bits = case.bits
    values = samples.astype(np.uint64)
    if case.kind == "miniswhite":
        values = ((1 << bits) - 1) - values
    if case.kind == "cmyk":
        c, m, y, k = (values[..., i].astype(np.int64) for i in range(4))
        black = 255 - k
        rgb = [black * (255 - c) // 255, black * (255 - m) // 255, black * (255 - y) // 255]
        return np.stack(rgb[::-1], axis=-1).astype("u1")
    if case.kind == "palette":
        table = colormap(bits).T.astype(np.uint64)  # red, green, blue per entry
        eight_bit = bool((table < 256).all())
        colours = table[values[..., 0]]
        if bits <= 8 and not eight_bit:
            colours >>= 8
        return colours[..., ::-1].astype(storage_dtype(bits))
    if bits == 1:
        values = np.where(values != 0, 0xFF, 0)
    elif bits < 8:
        values = (values << (8 - bits)) | ((1 << (8 - bits)) - 1)
    if case.kind in ("rgb", "rgba"):
        values = values[..., 2::-1]
    return values.astype(storage_dtype(bits))


def written(tmp: Path) -> Dict[str, Tuple[Path, np.ndarray]]:
    files: Dict[str, Tuple[Path, np.ndarray]] = {}
    for case in CASES:
        path = tmp / f"{case.name}.tif"
        data = source(case)
        (write_tifffile if case.writer == "tifffile" else write_raw)(path, case, data)
        files[case.name] = (path, data)
    return files


@pytest.fixture(scope="module")
def net(tmp_path_factory: pytest.TempPathFactory) -> Dict[str, Tuple[Path, np.ndarray]]:
    tool = os.environ.get("QX5_TIFF_FRAME_READER")
    if not tool or not os.path.exists(tool):
        pytest.fail("QX5_TIFF_FRAME_READER must name the built tool (run the tests through ctest)")
    folder = tmp_path_factory.mktemp("net")
    files = written(folder)
    listing = folder / "files.txt"
    listing.write_text("".join(f"{path}\n" for path, _ in files.values()))
    subprocess.run([tool, str(listing)], check=True)
    return files


def through_reader(path: Path) -> Tuple[Optional[np.ndarray], Optional[str]]:
    try:
        with QX5Reader(path, read_using_sdk=True) as reader:
            assert reader._seq_count() == 1
            return reader._read_image(0), None
    except (OSError, RuntimeError, ValueError) as error:
        return None, str(error)


def through_device(path: Path, like: np.ndarray) -> Tuple[Optional[np.ndarray], Optional[str]]:
    error = Path(f"{path}.error")
    if error.exists():
        return None, error.read_text()
    raw = np.frombuffer(Path(f"{path}.frame").read_bytes(), like.dtype)
    return raw.reshape(like.shape), None


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_both_roads_give_the_files_samples_or_refuse(net, case: Case) -> None:
    path, data = net[case.name]
    frame, reader_error = through_reader(path)
    if case.reader_refusal is not None:
        assert frame is None, "the reader gave a frame of a file it cannot read"
        assert reader_error, "the reader refused without a text"
    if case.refusal is not None:
        device_frame, device_error = through_device(path, np.zeros(0, "u1"))
        assert device_frame is None and device_error, "the device gave a frame of a file it cannot read"
        assert case.refusal in device_error
        return
    decoded = tifffile_samples(path, case)
    if decoded is not None:
        np.testing.assert_array_equal(decoded, data.astype(decoded.dtype), err_msg="the fixture itself")
    want = storage(case, data)
    if case.reader_refusal is None:
        assert reader_error is None, reader_error
        assert frame.shape == want.shape
        np.testing.assert_array_equal(frame.view(want.dtype), want, err_msg="QX5Reader")
    device_frame, device_error = through_device(path, want)
    assert device_error is None, device_error
    np.testing.assert_array_equal(device_frame, want, err_msg="C++ device")
