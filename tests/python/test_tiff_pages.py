"""Every page of a TIFF file with the private tags is read with its own
fields: files of three pages (a time loop of three frames, written by
tifffile with the private tags) that differ, one field at a time, in every
field a frame's decoding depends on, and MinIsWhite pages of every depth,
with and without extra samples. Each frame, read in the order 0, 1, 2, 0 on
one open file through QX5Reader (the C interface) and the C++ device
(tiff_frame_reader, strict reads), gives its own page's samples as tifffile
decodes that page, in the library's frame storage, or is refused: a page
whose fields would shape another frame than the file's attributes describe
(the last page's) is refused naming the field, and MinIsWhite floats are
refused at open.

Where tifffile here cannot decode a page (2-, 4- and 12-bit samples,
several 1-bit samples a pixel) the source array is the reference."""

from __future__ import annotations

import os
import subprocess
import zlib
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import numpy as np
import pytest
import tifffile

from qx5._sdk.latest import QX5Reader
from test_tiff_net import pack_row, storage_dtype
from tiff_private_tags import private_tags

WIDTH, HEIGHT = 37, 21
ORDER = (0, 1, 2, 0)  # frame 0 again after the others: nothing of another page stays


@dataclass(frozen=True)
class Page:
    photometric: str = "minisblack"  # "minisblack", "miniswhite", "rgb", "palette"
    bits: int = 8
    sample: str = "u"  # "u" unsigned, "f" float
    extras: Tuple[str, ...] = ()  # extra samples after the colour ones
    planar: str = "contig"
    compression: str = "none"  # "none", "zlib" or "lzma"
    predictor: bool = False
    rowsperstrip: int = 5
    tile: Tuple[int, ...] = ()  # (rows, columns) of tiles instead of strips
    maxsample: int = 0  # MaxSampleValue unless 0
    colormap: int = 0  # which colour map a palette page has

    @property
    def samples(self) -> int:
        return (3 if self.photometric == "rgb" else 1) + len(self.extras)

    @property
    def packed(self) -> bool:
        """Samples tifffile cannot pack here: written as packed strips."""
        return self.bits not in (8, 16, 32) and not (self.bits == 1 and self.samples == 1)

    def shape(self) -> tuple:
        """What shapes the frame: a page that differs in it is refused. How a
        page stores its pixels (codec, strips or tiles) is its own."""
        significant = self.bits
        if self.bits <= 8:
            significant = 8
        elif self.bits <= 16 and self.maxsample:
            significant = (self.maxsample & ((1 << self.bits) - 1)).bit_length()
        grey = self.photometric in ("minisblack", "miniswhite")
        return (self.bits, self.sample, self.samples, self.planar if self.samples > 1 else "contig",
                grey or self.photometric, significant)


@dataclass(frozen=True)
class Case:
    name: str
    pages: Tuple[Page, Page, Page]
    # Why a page is refused (a text of the C++ device), where it is.
    refusals: Dict[int, str] = field(default_factory=dict)
    open_refusal: Optional[str] = None
    bigtiff: bool = False


# The field a refusal names, for pages differing in each shaping field.
SHAPE_FIELDS = ("BitsPerSample", "SampleFormat", "SamplesPerPixel", "PlanarConfiguration",
                "PhotometricInterpretation", "MaxSampleValue")


def refused_because(page: Page, frame: Page) -> Optional[str]:
    for name, mine, theirs in zip(SHAPE_FIELDS, page.shape(), frame.shape()):
        if mine != theirs:
            return name
    return None


def pair(name: str, a: Page, b: Page) -> List[Case]:
    """Pages a, b, a and a, a, b: the odd page in the middle and as the last
    page, whose fields describe the frames."""
    cases = []
    for where, pages in (("mid", (a, b, a)), ("last", (a, a, b))):
        refusals = {}
        for p, page in enumerate(pages):
            why = refused_because(page, pages[-1])
            if why is not None:
                refusals[p] = f"another sample layout than the file's frames ({why})"
        cases.append(Case(f"{name}-{where}", pages, refusals))
    return cases


def grid() -> List[Case]:
    grey, grey16 = Page(), Page(bits=16)
    alpha = Page(extras=("unassalpha",))
    rgb = Page(photometric="rgb")
    cases: List[Case] = []
    # Colour maps: every page its own.
    for bits in (2, 4, 8, 16):
        palette = Page(photometric="palette", bits=bits)
        cases.append(Case(f"colormap{bits}", tuple(replace(palette, colormap=k) for k in range(3))))
    # Photometric: MinIsWhite and MinIsBlack give the same frame, each page
    # its own; grey with two extra samples is no RGB page.
    cases += pair("white", grey, replace(grey, photometric="miniswhite"))
    cases += pair("white16", replace(grey16, photometric="miniswhite"), grey16)
    cases += pair("rgb-grey", rgb, Page(extras=("unspecified", "unspecified")))
    # Bits and sample format.
    cases += pair("bits8-16", grey, grey16)
    cases += pair("bits16-12", grey16, replace(grey16, bits=12))
    cases += pair("bits1-8", replace(grey, bits=1), grey)
    cases += pair("u32-f32", Page(bits=32), Page(bits=32, sample="f"))
    # Extra samples: their kind changes nothing, their count the frame.
    cases.append(Case("extras-kind", tuple(Page(extras=(e,)) for e in ("unassalpha", "unspecified", "assocalpha"))))
    cases += pair("extras-count", alpha, grey)
    # MaxSampleValue: the significant bits shape the frame, the value itself
    # does not.
    cases += pair("maxsample-bits", replace(grey16, maxsample=4095), grey16)
    cases.append(Case("maxsample-same", tuple(replace(grey16, maxsample=m) for m in (4095, 4000, 4095))))
    # Codec and predictor: each page its own.
    for base in (grey, grey16, rgb):
        cases += pair(f"codec-{base.bits}-{base.photometric}", base, replace(base, compression="zlib"))
        zlibbed = replace(base, compression="zlib")
        cases += pair(f"predictor-{base.bits}-{base.photometric}", zlibbed, replace(zlibbed, predictor=True))
    tiles16 = replace(grey16, tile=(16, 16))
    cases += pair("codec-tiles", replace(tiles16, compression="zlib"), tiles16)
    # Planar configuration.
    cases += pair("planar-rgb", rgb, replace(rgb, planar="separate"))
    cases += pair("planar-alpha", alpha, replace(alpha, planar="separate"))
    # Strip or tile layout: each page its own, in every codec and in BigTIFF.
    cases += pair("rowsperstrip", grey, replace(grey, rowsperstrip=7))
    cases += pair("tiles-strips", replace(grey, tile=(16, 16)), grey)
    cases += pair("tile-size", tiles16, replace(grey16, tile=(32, 32)))
    cases.append(Case("rowsperstrip-whole-1-16", tuple(replace(grey, rowsperstrip=r) for r in (HEIGHT, 1, 16))))
    cases.append(Case("layouts-16", (replace(grey16, rowsperstrip=7), tiles16, replace(grey16, tile=(16, 32)))))
    cases.append(Case("layouts-16-default", (replace(grey16, tile=(16, 32)), tiles16, replace(grey16, rowsperstrip=0))))
    cases.append(Case("layouts-rgb", (replace(rgb, tile=(16, 16)), replace(rgb, rowsperstrip=3), rgb)))
    for last in (replace(grey16, rowsperstrip=5, compression="lzma"), replace(grey16, tile=(32, 32))):
        mixed = (replace(tiles16, compression="zlib"), replace(grey16, rowsperstrip=HEIGHT), last)
        cases.append(Case(f"bigtiff-layouts-{'tiles' if last.tile else 'lzma'}", mixed, bigtiff=True))
    # MinIsWhite at every depth, alone and with extra samples side by side
    # or in planes of their own: only the grey sample is inverted.
    for bits in (1, 2, 4, 8, 16, 32):
        for extras, planar in (((), "contig"), (("unassalpha",), "contig"), (("unassalpha", "unspecified"), "separate")):
            white = Page(photometric="miniswhite", bits=bits, extras=extras, planar=planar)
            black = replace(white, photometric="minisblack")
            cases.append(Case(f"miniswhite{bits}-{len(extras)}-{planar}", (white, black, white)))
    # MinIsWhite floats: a page of them is refused when it is read, and a
    # file whose frames they describe does not open.
    white_float = Page(photometric="miniswhite", bits=32, sample="f")
    black_float = replace(white_float, photometric="minisblack")
    why = "MinIsWhite floating-point samples are not supported"
    cases.append(Case("miniswhite-float-mid", (black_float, white_float, black_float), {1: why}))
    cases.append(Case("miniswhite-float-last", (black_float, black_float, white_float), open_refusal=why))
    return cases


CASES = grid()


# --- Writing ---------------------------------------------------------------------------------


def colormap(page: Page) -> np.ndarray:
    rng = np.random.default_rng(1000 + 17 * page.bits + page.colormap)
    return rng.integers(0, 1 << 16, (3, 1 << page.bits)).astype("u2")


def source(case: Case, index: int) -> np.ndarray:
    """The samples of page `index`, shape (height, width, samples)."""
    page = case.pages[index]
    rng = np.random.default_rng(zlib.crc32(f"{case.name}/{index}".encode()))
    shape = (HEIGHT, WIDTH, page.samples)
    if page.sample == "f":
        return rng.uniform(-1000, 1000, shape).astype("f4")
    return rng.integers(0, 1 << page.bits, shape, dtype=np.uint64).astype(storage_dtype(page.bits))


def write_page(tw: tifffile.TiffWriter, page: Page, data: np.ndarray) -> None:
    tags = private_tags(3)
    options: Dict[str, object] = {"photometric": page.photometric, "metadata": None}
    if page.samples > 1:
        options["planarconfig"] = page.planar
    if page.extras:
        options["extrasamples"] = list(page.extras)
    if page.photometric == "palette":
        table = colormap(page).reshape(-1)
        tags.append((320, "H", len(table), table.tolist(), False))
    if page.maxsample:
        tags.append((281, "H", 1, page.maxsample, False))
    if page.compression != "none":
        options.update(compression=page.compression, predictor=page.predictor)
    if page.tile:
        options["tile"] = page.tile
    elif page.rowsperstrip:
        options["rowsperstrip"] = page.rowsperstrip
    options["extratags"] = tags
    planes = [data] if page.planar == "contig" else [data[..., s : s + 1] for s in range(page.samples)]
    if page.packed:
        # Strips of rows packed most significant bit first, plane by plane.
        strips = [b"".join(pack_row(row.reshape(-1), page.bits, "<") for row in plane[y : y + page.rowsperstrip])
                  for plane in planes for y in range(0, HEIGHT, page.rowsperstrip)]
        shape = data.shape if page.planar == "contig" else (page.samples, HEIGHT, WIDTH)
        tw.write(iter(strips), shape=shape if page.samples > 1 else (HEIGHT, WIDTH), dtype=data.dtype,
                 bitspersample=page.bits, **options)
        return
    array = data.astype(bool) if page.bits == 1 else data
    if page.samples == 1:
        array = array[..., 0]
    elif page.planar == "separate":
        array = np.ascontiguousarray(np.moveaxis(array, -1, 0))
    tw.write(array, **options)


# --- The frame each page must give -----------------------------------------------------------


def decoded(path: Path, index: int, page: Page) -> Optional[np.ndarray]:
    """Page `index` as tifffile decodes it, shape (height, width, samples);
    None where tifffile here cannot."""
    try:
        with tifffile.TiffFile(path) as tif:
            data = tif.pages[index].asarray()
    except (NotImplementedError, KeyError, ValueError):
        return None
    if page.planar == "separate" and page.samples > 1:
        data = np.moveaxis(data, 0, -1)
    return data.reshape(HEIGHT, WIDTH, page.samples)


def frame_of(page: Page, samples: np.ndarray) -> np.ndarray:
    """The library's frame of a page's samples: MinIsWhite inverts the grey
    sample alone, samples below 8 bits are moved to the top of their byte
    with the freed bits set, colour comes as blue, green, red."""
    if page.sample == "f":
        return samples.astype("f4").view("u4")
    values = samples.astype(np.uint64)
    top = (1 << page.bits) - 1
    if page.photometric == "miniswhite":
        values[..., 0] = top - values[..., 0]
    if page.photometric == "palette":
        table = colormap(page).T.astype(np.uint64)  # red, green, blue per entry
        colours = table[values[..., 0]]
        if page.bits <= 8 and not bool((table < 256).all()):
            colours >>= 8
        return colours[..., ::-1].astype(storage_dtype(page.bits))
    if page.bits == 1:
        values = np.where(values != 0, 0xFF, 0)
    elif page.bits < 8:
        values = (values << (8 - page.bits)) | ((1 << (8 - page.bits)) - 1)
    if page.photometric == "rgb":
        values = values[..., 2::-1]
    return values.astype(storage_dtype(page.bits))


@pytest.fixture(scope="module")
def net(tmp_path_factory: pytest.TempPathFactory) -> Dict[str, Tuple[Path, List[np.ndarray]]]:
    tool = os.environ.get("QX5_TIFF_FRAME_READER")
    if not tool or not os.path.exists(tool):
        pytest.fail("QX5_TIFF_FRAME_READER must name the built tool (run the tests through ctest)")
    folder = tmp_path_factory.mktemp("pages")
    files = {}
    for case in CASES:
        path = folder / f"{case.name}.tif"
        data = [source(case, p) for p in range(3)]
        with tifffile.TiffWriter(path, bigtiff=case.bigtiff) as tw:
            for page, samples in zip(case.pages, data):
                write_page(tw, page, samples)
        files[case.name] = (path, data)
    listing = folder / "files.txt"
    order = ",".join(map(str, ORDER))
    listing.write_text("".join(f"{path}\t{order}\n" for path, _ in files.values()))
    subprocess.run([tool, str(listing)], check=True)
    return files


def through_reader(path: Path) -> List[Tuple[Optional[np.ndarray], Optional[str]]]:
    answers: List[Tuple[Optional[np.ndarray], Optional[str]]] = []
    try:
        reader = QX5Reader(path, read_using_sdk=True)
    except OSError as error:
        return [(None, str(error))] * len(ORDER)
    with reader:
        assert reader._seq_count() == 3
        for seq in ORDER:
            try:
                answers.append((reader._read_image(seq).copy(), None))
            except RuntimeError as error:
                answers.append((None, str(error)))
    return answers


def through_device(path: Path, k: int, like: np.ndarray) -> Tuple[Optional[np.ndarray], Optional[str]]:
    error = Path(f"{path}.{k}.error")
    if error.exists():
        return None, error.read_text()
    return np.frombuffer(Path(f"{path}.{k}.frame").read_bytes(), like.dtype).reshape(like.shape), None


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_every_page_is_read_with_its_own_fields_or_refused(net, case: Case) -> None:
    path, data = net[case.name]
    for k, (seq, (frame, reader_error)) in enumerate(zip(ORDER, through_reader(path))):
        page = case.pages[seq]
        want = frame_of(page, data[seq])
        device_frame, device_error = through_device(path, k, want)
        where = f"frame {seq} (read {k})"
        refusal = case.open_refusal or case.refusals.get(seq)
        if refusal is not None:
            assert frame is None and reader_error, f"QX5Reader gave {where}, which must be refused"
            assert device_frame is None, f"the C++ device gave {where}, which must be refused"
            assert refusal in device_error, device_error
            continue
        reference = decoded(path, seq, page)
        if reference is not None:
            np.testing.assert_array_equal(reference, data[seq].astype(reference.dtype), err_msg="the fixture")
        assert reader_error is None, f"{where}: {reader_error}"
        np.testing.assert_array_equal(frame.view(want.dtype), want, err_msg=f"QX5Reader, {where}")
        assert device_error is None, f"{where}: {device_error}"
        np.testing.assert_array_equal(device_frame, want, err_msg=f"C++ device, {where}")
