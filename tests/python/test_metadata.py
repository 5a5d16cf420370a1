"""QX5Reader metadata, coordinates and custom data: the JSON documents and
their records, sequence indexes against loop coordinates, closed readers,
conversions into TOVUINT, and custom-data chunks read by path."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from qx5 import structures
from qx5._sdk.latest import QX5Reader

SETTINGS_XML = (
    '<?xml version="1.0" encoding="UTF-8"?><variant version="1.0">'
    '<settings runtype="CZxListVariant"><gain runtype="zx_int32" value="-3"/>'
    '<label runtype="CZxStringW" value="first&#x000a;second"/></settings></variant>'
)


@pytest.fixture(scope="module")
def example(files):
    return files.example()


@pytest.fixture
def reader(example):
    with QX5Reader(example) as r:
        yield r


def test_attributes_record(reader) -> None:
    a = reader.attributes
    assert isinstance(a, structures.Attributes)
    assert (a.widthPx, a.heightPx, a.widthBytes, a.componentCount, a.channelCount) == (64, 48, 256, 2, 2)
    assert (a.bitsPerComponentInMemory, a.bitsPerComponentSignificant, a.pixelDataType) == (16, 16, "unsigned")
    assert a.compressionType is None and a.sequenceCount == 6
    assert reader.attributes is a  # kept in the reader
    assert reader._attributes() == {k: v for k, v in a._asdict().items() if k != "channelCount"}


def test_attributes_survive_close_only_once_read(example) -> None:
    reader = QX5Reader(example, read_using_sdk=True)
    record = reader.attributes
    reader.close()
    assert reader.attributes is record

    class Fresh(QX5Reader):
        @property
        def attributes(self):  # construction consults attributes: answer without caching
            return structures.Attributes(compressionType="lossless")

    fresh = Fresh(example)
    fresh.close()
    with pytest.raises(ValueError) as error:
        QX5Reader.attributes.__get__(fresh)
    assert str(error.value) == "Attempt to get attributes from closed qx5 file"


def test_channel_count_falls_back_to_component_count(example) -> None:
    class NoContents(QX5Reader):
        def _metadata(self):
            return {}

        def _attributes(self):
            return {"componentCount": 3, "compressionType": "lossless"}

    with NoContents(example) as r:
        assert r.attributes.channelCount == 3

    class Bare(NoContents):
        def _attributes(self):
            return {"compressionType": "lossless"}

    with Bare(example) as r:
        assert r.attributes.channelCount == 1

    class Doubled(NoContents):
        def _attributes(self):
            return {"channelCount": 4}

    with pytest.raises(TypeError, match="multiple values for keyword argument 'channelCount'"):
        Doubled(example)


def test_metadata_documents_and_records(reader) -> None:
    meta = reader.metadata()
    assert isinstance(meta, structures.Metadata) and meta
    assert meta.contents.channelCount == 2 and meta.contents.frameCount == 6
    assert reader.channel_names() == ["DAPI", "GFP"]
    assert reader.voxel_size() == [1.0, 1.0, 2.0]
    assert reader.time_stamps() == [0.0, 100.0, 200.0, 300.0, 400.0, 500.0]
    frame = reader.frame_metadata(3)
    assert isinstance(frame, structures.FrameMetadata)
    assert [c.time.relativeTimeMs for c in frame.channels] == [300.0, 300.0]
    assert len(frame.channels[0].position.stagePositionUm) == 3
    assert reader._frame_metadata(6) == {} and not reader.frame_metadata(6)
    assert reader.text_info() == {"author": "fixture", "description": "Qx5 example"}
    assert reader._description() == "Qx5 example"
    loops = reader.experiment()
    assert [type(loop) for loop in loops] == [structures._Loop] * 2
    assert [(loop.type, loop.count, loop.nestingLevel) for loop in loops] == [("TimeLoop", 2, 0), ("ZStackLoop", 3, 1)]
    assert loops[1].parameters.stepUm == 2.0
    assert reader._experiment()[0]["parameters"] == {"periodMs": 100.0}


def test_defaults_without_channels_or_description(example) -> None:
    class Plain(QX5Reader):
        def _metadata(self):
            return {"contents": {"channelCount": 2}}

        def text_info(self):
            return {}

    with Plain(example) as r:
        assert r.voxel_size() == (1, 1, 1)
        assert r.channel_names() == []
        assert r._description() == ""


def test_coordinates_round_trip(reader) -> None:
    assert reader._coord_size() == 2
    assert reader._coord_info() == [(0, "TimeLoop", 2), (1, "ZStackLoop", 3)]
    for seq in range(6):
        coords = reader._coords_from_seq_index(seq)
        assert coords == (seq // 3, seq % 3)
        assert reader._seq_index_from_coords(coords) == seq
        assert reader._seq_index_from_coords(list(coords)) == seq
        assert reader._seq_index_from_coords(np.array(coords, dtype=np.int64)) == seq
    assert reader._coords_from_seq_index(6) == ()  # past the table


@pytest.mark.parametrize(
    "coords, error, text",
    [
        ((1,), ValueError, "Coords must be length: 2"),
        ((0, 0, 0), ValueError, "Coords must be length: 2"),
        ((2, 0), ValueError, "Coordinate (2, 0) has no sequence index"),
        ([0, 3], ValueError, "Coordinate [0, 3] has no sequence index"),
        ((0, -1), OverflowError, "can't convert negative value to TOVUINT"),
        ((0, 2**32), OverflowError, "value too large to convert to TOVUINT"),
        ((0, "1"), TypeError, "an integer is required"),
    ],
)
def test_coordinate_errors(reader, coords, error, text) -> None:
    with pytest.raises(error) as raised:
        reader._seq_index_from_coords(coords)
    assert str(raised.value) == text


def test_files_without_loop_coordinates(example) -> None:
    class NoLoops(QX5Reader):
        def _coord_size(self):
            return 0

    with NoLoops(example, read_using_sdk=True) as r:
        assert r._seq_index_from_coords("anything at all") == -1
        assert r._coords_from_seq_index(-5) == ()
        assert r._coord_info() == []


@pytest.mark.parametrize(
    "index, error, text",
    [
        (-1, OverflowError, "can't convert negative value to TOVUINT"),
        (2**32, OverflowError, "value too large to convert to TOVUINT"),
        ("3", TypeError, "an integer is required"),
    ],
)
def test_index_conversions(reader, index, error, text) -> None:
    for method in (reader._frame_metadata, reader.frame_metadata, reader._coords_from_seq_index):
        with pytest.raises(error) as raised:
            method(index)
        assert str(raised.value) == text
    assert reader._frame_metadata(3.7) == reader._frame_metadata(3)


def test_closed_reader(example) -> None:
    reader = QX5Reader(example)
    reader.close()
    refused = [
        (reader._metadata, "metadata"),
        (reader.metadata, "metadata"),
        (reader.voxel_size, "metadata"),
        (reader.channel_names, "metadata"),
        (lambda: reader._frame_metadata(0), "frame_metadata"),
        (lambda: reader.frame_metadata(0), "frame_metadata"),
        (reader.text_info, "text_info"),
        (reader._description, "text_info"),
        (reader._experiment, "experiment"),
        (reader.experiment, "experiment"),
    ]
    for call, what in refused:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == f"Attempt to get {what} from closed qx5 file"
    with pytest.raises(ValueError) as error:
        reader._seq_index_from_coords((0, 0))
    assert str(error.value) == "Attempt to seq_index from closed qx5 file"
    assert reader._attributes() == {}
    assert (reader._seq_count(), reader._coord_size()) == (0, 0)
    assert reader.time_stamps() == [] and reader._coords_from_seq_index(0) == () and reader._coord_info() == []
    assert reader._get_meta_chunk("ImageTextInfoLV")  # read by path, not through the handle


def test_custom_data(files) -> None:
    path = files.custom(
        "--chunk", "CustomDataVar|Settings!", SETTINGS_XML,
        "--chunk", "CustomDataVarSeq|Settings0!", SETTINGS_XML,
        "--chunk", "CustomData|Raw!", "raw bytes",
    )
    with QX5Reader(path) as r:
        assert r._custom_data() == {"Settings": {"gain": -3, "label": "first\nsecond"}}
        assert r._get_meta_chunk("CustomData|Raw") == b"raw bytes"
        assert r._get_meta_chunk("CustomDataVar|Settings") == SETTINGS_XML.encode()
        with pytest.raises(KeyError) as error:
            r._get_meta_chunk("nope")
        text = error.value.args[0]
        assert text.startswith("No metdata chunk with key nope. Options include {")
        assert "'CustomData|Raw'" in text
        with pytest.raises(KeyError, match="No metdata chunk with key None. Options include"):
            r._get_meta_chunk(None)
        with pytest.raises(TypeError) as error:
            r._get_meta_chunk(5)
        assert str(error.value) == "Argument 'key' has incorrect type (expected str, got int)"
        r.close()
        assert r._custom_data() == {"Settings": {"gain": -3, "label": "first\nsecond"}}


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
def test_chunks_come_from_the_file_opened_after_a_chdir(files, tmp_path: Path, monkeypatch, closed: bool) -> None:
    """A relative path names the file of the folder the reader was opened in,
    whatever the current folder is later."""
    for folder, raw in (("a", "the bytes of the opened file"), ("b", "another file's")):
        (tmp_path / folder).mkdir()
        written = files.custom("--chunk", "CustomDataVar|Settings!", SETTINGS_XML, "--chunk", "CustomData|Raw!", raw)
        (tmp_path / folder / "acq.qx5").write_bytes(written.read_bytes())
    monkeypatch.chdir(tmp_path / "a")
    reader = QX5Reader("acq.qx5")
    chunks = {key: reader._get_meta_chunk(key) for key in reader._meta_map}
    custom = reader._custom_data()
    if closed:
        reader.close()
    monkeypatch.chdir(tmp_path / "b")
    assert {key: reader._get_meta_chunk(key) for key in reader._meta_map} == chunks
    assert reader._custom_data() == custom
    assert chunks["CustomData|Raw"] == b"the bytes of the opened file"
    reader.close()


def test_custom_data_on_the_library_path(files) -> None:
    path = files.custom("--chunk", "CustomDataVar|Settings!", SETTINGS_XML)
    with QX5Reader(path, read_using_sdk=True) as r:
        assert r._custom_data() == {}
        with pytest.raises(KeyError) as error:
            r._get_meta_chunk("CustomDataVar|Settings")
        assert error.value.args[0] == "No metdata chunk with key CustomDataVar|Settings. Options include set()"
        r._meta_map = None
        with pytest.raises(AttributeError):
            r._custom_data()
        with pytest.raises(TypeError):
            r._get_meta_chunk("x")


def test_custom_data_walk_sees_changes_of_the_map(files) -> None:
    path = files.custom("--chunk", "CustomDataVar|A!", SETTINGS_XML)

    class Growing(QX5Reader):
        def _get_meta_chunk(self, key):
            self._meta_map["CustomDataVar|B"] = 0
            return super()._get_meta_chunk(key)

    with Growing(path) as r:
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            r._custom_data()


# A document the file does not hold is an answer, not a failure of the
# library: it reads as the empty document, on both roads.
ABSENT = {
    "ImageTextInfoLV!": (lambda r: (r.text_info(), r._description()), ({}, "")),
    "ImageMetadataLV!": (lambda r: (r._experiment(), r.experiment()), ([], [])),
}


@pytest.mark.parametrize("read_using_sdk", [None, True], ids=["default", "library"])
@pytest.mark.parametrize("chunk", sorted(ABSENT))
def test_a_document_the_file_lacks_reads_empty(files, chunk: str, read_using_sdk) -> None:
    read, empty = ABSENT[chunk]
    with QX5Reader(files.custom("--drop-chunk", chunk), read_using_sdk=read_using_sdk) as r:
        assert read(r) == empty
        assert r._frame_metadata(r._seq_count()) == {}  # no such frame
