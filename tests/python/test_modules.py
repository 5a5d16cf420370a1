"""The package's Python modules: the chunk-map reader against container bytes
built here from the layout, the XML-variant parser, and the records."""

from __future__ import annotations

import io
import struct
from pathlib import Path
from typing import List, Tuple

import pytest
from xml.parsers import expat

from qx5 import structures
from qx5._chunkmap import ChunkMapError, read_chunk, read_new_chunkmap
from qx5._sdk.latest import QX5Reader
from qx5._xml import XmlBlockError, parse_xml_block

MAGIC = 0x0ABECEDA
MAP_NAME = b"QX5 CHUNK MAP SIGNATURE 0000001!"


def chunk(name: bytes, data: bytes) -> bytes:
    """One chunk as the writer lays it out: header, name, padding to whole pages, data."""
    padding = 4115 - ((len(data) + len(name) + 4131) % 4096)
    return struct.pack("<IIQ", MAGIC, len(name) + padding, len(data)) + name + bytes(padding) + data


def container(chunks: List[Tuple[bytes, bytes]], entries=None) -> Tuple[bytes, dict]:
    """Signature chunk, the chunks from 4096 on, then the chunk map with its
    entries in descending name order, terminator, padding and locator.
    `entries` replaces the map's entries (name, position, size)."""
    image = bytearray(b"\xda\xce\xbe\x0a" + struct.pack("<IQ", 32, 64) + b"QX5 FILE SIGNATURE CHUNK NAME01!")
    image += b"Ver3.0".ljust(64, b"\0")
    positions = {}
    for name, data in chunks:
        image += bytes(-len(image) % 4096)
        positions[name] = len(image)
        image += chunk(name, data)
    image += bytes(-len(image) % 4096)
    p = len(image)
    if entries is None:
        entries = [(name, positions[name], len(data)) for name, data in chunks]
    body = b"".join(n + struct.pack("<qq", pos, size) for n, pos, size in sorted(entries, reverse=True))
    body += MAP_NAME + struct.pack("<q", p)
    s = len(body)
    body += bytes((s + 4203) // 4096 * 4096 - s - 108) + MAP_NAME + struct.pack("<q", p)
    image += chunk(MAP_NAME, body)
    assert len(image) % 4096 == 0 and image[-40:-8] == MAP_NAME
    return bytes(image), positions


FRAME0 = bytes(8) + bytes(range(16))
FRAME10 = bytes(8) + b"\x01" * 16
CHUNKS = [
    (b"ImageAttributesLV!", b"attributes"),
    (b"ImageDataSeq|0!", FRAME0),
    (b"ImageDataSeq|10!", FRAME10),
    (b"CustomData|Times!", b"\x00" * 24),
    (b"ImageDataSeq|007!", b"not frame 7"),
]


def test_maps_of_a_container_built_from_the_layout() -> None:
    image, positions = container(CHUNKS)
    frames, metas = read_new_chunkmap(io.BytesIO(image))
    offset = lambda name, n: positions[name] + 16 + (4115 - ((n + len(name) + 4131) % 4096)) + len(name) + 8
    assert frames == {0: offset(b"ImageDataSeq|0!", len(FRAME0)), 10: offset(b"ImageDataSeq|10!", len(FRAME10))}
    assert image[frames[0] : frames[0] + 16] == bytes(range(16))
    assert list(metas) == ["ImageAttributesLV", "CustomData|Times", "ImageDataSeq|007"]  # file order
    assert read_chunk(io.BytesIO(image), metas["ImageAttributesLV"]) == b"attributes"
    assert read_chunk(io.BytesIO(image), metas["ImageDataSeq|007"]) == b"not frame 7"


def test_the_library_and_the_package_agree_on_a_written_file(files) -> None:
    path = files.custom("--chunk", "CustomData|Note!", "hello")
    with open(path, "rb") as f:
        frames, metas = read_new_chunkmap(f)
        assert read_chunk(f, metas["CustomData|Note"]) == b"hello"
    assert set(metas) >= {"ImageAttributesLV", "ImageMetadataLV", "ImageTextInfoLV", "ImageMetadataSeqLV|0"}
    data = Path(path).read_bytes()
    with QX5Reader(path, read_using_sdk=True) as library:
        for seq, offset in frames.items():
            picture = library._read_image(seq)
            assert data[offset : offset + picture.nbytes] == picture.tobytes()


def test_map_quirks_follow_the_container() -> None:
    image, positions = container(CHUNKS)
    p0, p10 = positions[b"ImageDataSeq|0!"], positions[b"ImageDataSeq|10!"]
    entries = [
        (b"ImageDataSeq|0!", p0, p0),  # size equal to the position: unknown
        (b"ImageDataSeq|10!", p10, -1),
    ]
    image, _ = container(CHUNKS, entries)
    frames, metas = read_new_chunkmap(io.BytesIO(image))
    assert sorted(frames) == [0, 10] and metas == {}
    # A name stored twice keeps its first entry (descending order: the later position first here).
    twice = [(b"ImageDataSeq|0!", p0, 24), (b"ImageDataSeq|0!", p10, 24)]
    image, _ = container(CHUNKS, twice)
    frames, _ = read_new_chunkmap(io.BytesIO(image))
    intact, _ = read_new_chunkmap(io.BytesIO(container(CHUNKS)[0]))
    assert frames == {0: intact[10]}


@pytest.mark.parametrize(
    "damage",
    ["short", "no locator", "map position past the end", "map position negative", "bad map magic", "map data past the end"],
)
def test_unreadable_maps(damage: str) -> None:
    image = bytearray(container(CHUNKS)[0])
    p = struct.unpack_from("<q", image, len(image) - 8)[0]
    if damage == "short":
        image = image[:39]
    elif damage == "no locator":
        image[-40] ^= 0xFF
    elif damage == "map position past the end":
        struct.pack_into("<q", image, len(image) - 8, len(image) + 4096)
    elif damage == "map position negative":
        struct.pack_into("<q", image, len(image) - 8, -4096)
    elif damage == "bad map magic":
        image[p] ^= 0xFF
    else:
        struct.pack_into("<Q", image, p + 8, 2**62)
    with pytest.raises(ChunkMapError):
        read_new_chunkmap(io.BytesIO(bytes(image)))


def test_frames_whose_headers_are_unreadable() -> None:
    image, positions = container(CHUNKS)
    damaged = bytearray(image)
    damaged[positions[b"ImageDataSeq|10!"]] ^= 0xFF
    frames, _ = read_new_chunkmap(io.BytesIO(bytes(damaged)))
    assert sorted(frames) == [0]
    beyond = [(b"ImageDataSeq|0!", len(image) * 2, 24), (b"ImageDataSeq|10!", -4096, 24)]
    frames, _ = read_new_chunkmap(io.BytesIO(container(CHUNKS, beyond)[0]))
    assert frames == {}
    with pytest.raises(ChunkMapError):
        read_chunk(io.BytesIO(image), len(image) + 10)
    with pytest.raises(ChunkMapError):
        read_chunk(io.BytesIO(image[: positions[b"CustomData|Times!"] + 4090]), positions[b"CustomData|Times!"])


def test_validation_finds_moved_frames_within_the_window() -> None:
    image, positions = container(CHUNKS)
    p0, p10 = positions[b"ImageDataSeq|0!"], positions[b"ImageDataSeq|10!"]
    # Frame 0's entry names frame 10's page, frame 10's a page two before its own.
    entries = [(b"ImageDataSeq|0!", p10, len(FRAME0)), (b"ImageDataSeq|10!", p10 - 2 * 4096, len(FRAME10))]
    image, _ = container(CHUNKS, entries)
    plain, _ = read_new_chunkmap(io.BytesIO(image))
    intact, _ = read_new_chunkmap(io.BytesIO(container(CHUNKS)[0]))
    assert plain[0] == intact[10]  # without validation the map is trusted
    found, _ = read_new_chunkmap(io.BytesIO(image), validate_frames=True, search_window=3)
    offset = lambda p, name, n: p + 16 + len(name) + 4115 - ((n + len(name) + 4131) % 4096) + 8
    assert found["good"] == {0: offset(p0, b"ImageDataSeq|0!", 24), 10: offset(p10, b"ImageDataSeq|10!", 24)}
    assert found["bad"] == []
    narrow, _ = read_new_chunkmap(io.BytesIO(image), validate_frames=True, search_window=1)
    assert narrow["bad"] == [10] and list(narrow["good"]) == [0]


# The XML form of variants.

def block(item: str) -> bytes:
    return f'<?xml version="1.0" encoding="UTF-8"?><variant version="1.0">{item}</variant>'.encode()


@pytest.mark.parametrize(
    "item, value",
    [
        ('<a runtype="zx_int32" value="-5"/>', -5),
        ('<a runtype="zx_uint32" value="-1"/>', 2**32 - 1),
        ('<a runtype="zx_int64" value=" 12abc"/>', 12),
        ('<a runtype="zx_uint64" value="nothing"/>', 0),
        ('<a runtype="double" value="0.1"/>', 0.1),
        ('<a runtype="double" value="x"/>', 0.0),
        ('<a runtype="bool" value="true"/>', True),
        ('<a runtype="bool" value="True"/>', False),
        ('<a runtype="CZxStringW" value="q&#x0022;&lt;&amp;&#x000a;&#x000d;"/>', 'q"<&\n\r'),
        ('<a runtype="CZxStringW" value="\U000f0001"/>', "\x01"),
        ('<a value="untyped"/>', "untyped"),
        ('<a runtype="CZxByteArray" value="AAEC/w=="/>', b"\x00\x01\x02\xff"),
        ('<a runtype="unknown" value="ignored"/>', None),
        ('<a runtype="CZxListVariant"></a>', {}),
        (
            '<a runtype="SomeRecord"><n runtype="zx_int32" value="1"/><s runtype="CZxListVariant">'
            '<t runtype="bool" value="false"/></s></a>',
            {"n": 1, "s": {"t": False}},
        ),
        ('<a runtype="CZxListVariant"><r value="1"/><r value="2"/><r value="3"/></a>', {"r": ["1", "2", "3"]}),
        ('<a runtype="zx_int32" value="4"><dropped runtype="zx_int32" value="9"/></a>', 4),
        ('<a runtype="zx_int32" value="1"/><b runtype="zx_int32" value="2"/>', 1),  # only the first item
        ("", None),
    ],
)
def test_xml_values(item: str, value) -> None:
    assert parse_xml_block(block(item)) == value


def test_xml_root_checks() -> None:
    assert parse_xml_block(b'<VARIANT Version="1.0"><a runtype="zx_int32" value="2"/></VARIANT>') == 2
    for bad in (b'<other version="1.0"/>', b"<variant/>", b'<variant version="2.0"/>'):
        with pytest.raises(XmlBlockError, match="^Error: structure of the data inside XML not valid$"):
            parse_xml_block(bad)
    with pytest.raises(expat.ExpatError):
        parse_xml_block(b'<variant version="1.0"><a')
    with pytest.raises(TypeError):
        parse_xml_block("text")


def test_xml_entities_are_never_resolved(tmp_path: Path) -> None:
    secret = tmp_path / "secret.txt"
    secret.write_text("SECRET")
    external = (
        f'<?xml version="1.0"?><!DOCTYPE variant [<!ENTITY x SYSTEM "file://{secret}">]>'
        '<variant version="1.0"><a value="&x;"/></variant>'
    ).encode()
    expanding = (
        b'<?xml version="1.0"?><!DOCTYPE variant [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;">]>'
        b'<variant version="1.0"><a value="&b;"/></variant>'
    )
    for document in (external, expanding):
        with pytest.raises(XmlBlockError):
            parse_xml_block(document)
    with pytest.raises(expat.ExpatError):  # an undeclared entity is an error, not a lookup
        parse_xml_block(b'<variant version="1.0"><a value="&x;"/></variant>')


# Records.

def test_records() -> None:
    a = structures.Attributes(widthPx=5, heightPx=4, channelCount=1)
    assert a.widthPx == 5 and a.compressionType is None and a.tileWidthPx is None
    with pytest.raises(AttributeError):
        a.notAMember
    assert a == structures.Attributes(widthPx=5, heightPx=4, channelCount=1)
    assert "widthPx" in a and a["heightPx"] == 4 and a.get("nope", 7) == 7
    meta = structures.Metadata(channels=[{"channel": {"name": "DAPI"}, "volume": {"axesCalibration": [1, 2, 3]}}])
    assert meta and meta.channels[0].channel.name == "DAPI"
    assert meta.channels[0].volume.axesCalibration == [1, 2, 3]
    assert meta._asdict() == {"channels": [{"channel": {"name": "DAPI"}, "volume": {"axesCalibration": [1, 2, 3]}}]}
    assert not structures.Metadata() and structures.Metadata().channels is None
    assert not structures.FrameMetadata()
    loop = structures._Loop.create({"type": "TimeLoop", "count": 3, "parameters": {"periodMs": 10.0}})
    assert (loop.type, loop.count, loop.nestingLevel, loop.parameters.periodMs) == ("TimeLoop", 3, None, 10.0)


# 64 x 32, one 16-bit channel, rows of 128 bytes: what every row below changes one member of.
_PLAIN = dict(widthPx=64, heightPx=32, componentCount=1, channelCount=1, bitsPerComponentInMemory=16, widthBytes=128)


@pytest.mark.parametrize(
    "change, readable",
    [
        ({}, True),
        ({"bitsPerComponentInMemory": 12}, True),  # two bytes a sample, as the library stores it
        ({"widthPx": 63, "widthBytes": 128}, True),  # 126 bytes padded to 128
        ({"componentCount": 4, "channelCount": 2, "widthBytes": 512}, True),
        ({"channelCount": None}, True),  # no channel count: one channel
        ({"widthPx": 63, "widthBytes": 126}, False),  # rows the library pads to 128
        ({"widthBytes": 132}, False),
        ({"widthBytes": 128.0}, False),
        ({"componentCount": 3, "channelCount": 2, "widthBytes": 384}, False),  # planes of 2 + 1
        ({"componentCount": 2, "channelCount": 3, "widthBytes": 256}, False),
        ({"widthPx": None}, False),
        ({"widthPx": 64.0}, False),
        ({"widthPx": True, "widthBytes": 4}, False),
        ({"heightPx": 0}, False),
        ({"bitsPerComponentInMemory": None}, False),
        ({"bitsPerComponentInMemory": 65}, False),
    ],
)
def test_layouts_a_map_view_can_show(change: dict, readable: bool) -> None:
    from qx5 import _layout

    attributes = structures.Attributes(**{**_PLAIN, **change})
    assert _layout.map_reads(attributes) is readable


def test_view_bytes_keep_views_inside_the_buffer() -> None:
    from qx5._layout import view_bytes

    shape, padded = (32, 63, 1, 1), (128, 2, 2, 2)
    assert view_bytes(shape, None, 2, 0, 4032) == 4032
    assert view_bytes(shape, padded, 2, 8, 8 + 31 * 128 + 126) == 31 * 128 + 126  # the last row's padding not needed
    assert view_bytes(shape, padded, 2, 9, 8 + 31 * 128 + 126) is None
    assert view_bytes(shape, None, 2, -1, 10**6) is None and view_bytes(shape, None, 2, 10**6 + 1, 10**6) is None
    assert view_bytes((0, 63, 1, 1), None, 2, 10**6, 10**6) == 0
    assert view_bytes((32, -1, 1, 1), None, 2, 100, 1000) == 900  # numpy judges a negative extent
    with pytest.raises(TypeError):
        view_bytes((32.0, 63, 1, 1), None, 2, 0, 10**6)
