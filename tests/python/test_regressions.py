"""Regressions of wrong results found on valid files: frames whose significant
bits need fewer bytes than their storage, and records of documents that leave
members out."""

from __future__ import annotations

import numpy as np
import pytest

from conftest import expected_frame
from qx5 import structures
from qx5._sdk.latest import QX5Reader


# The library road sized its picture from the significant bits: 8 of 16 bits
# failed with "Error retrieving image data: TOV_ERR_FAIL".
@pytest.mark.parametrize("channels", [1, 3], ids=["one-channel", "three-channels"])
@pytest.mark.parametrize("bits", [8, 12, 16], ids=["8-of-16", "12-of-16", "16-of-16"])
def test_library_road_reads_frames_with_few_significant_bits(files, bits, channels) -> None:
    args = ("--width", "7", "--height", "3", "--channels", str(channels), "--time", "1", "--z", "2")
    args += ("--bits-in-memory", "16", "--bits", str(bits))
    raw = files.custom(*args)
    lossless = files.custom(*args, "--lossless")
    with QX5Reader(raw) as mapped, QX5Reader(raw, read_using_sdk=True) as library, QX5Reader(lossless) as inflated:
        for seq in range(mapped._seq_count()):
            from_map = np.array(mapped._read_image(seq)[..., 0])  # a copy: no view outlives the map
            np.testing.assert_array_equal(from_map, expected_frame(seq, 7, 3, channels, bits, "u2"))
            for name, reader in (("library", library), ("lossless", inflated)):
                frame = reader._read_image(seq)
                assert frame.dtype == np.uint16, name
                np.testing.assert_array_equal(frame, from_map, err_msg=f"{name} frame {seq}")


# A channel without a description has no "name" in the metadata document;
# channel_names() raised AttributeError instead of giving None for it.
def test_unnamed_channel_gives_none(files) -> None:
    path = files.custom("--channels", "3", "--unnamed-channel", "1")
    with QX5Reader(path) as reader:
        meta = reader.metadata()
        assert "name" not in meta.channels[1].channel
        assert reader.channel_names() == ["DAPI", None, "RFP"]
        frame = reader.frame_metadata(0)
        assert [c.channel.name for c in frame.channels] == ["DAPI", None, "RFP"]


def test_records_answer_none_for_members_a_document_may_leave_out() -> None:
    meta = structures.Metadata(contents={"frameCount": 1}, channels=[{"channel": {"index": 0}, "volume": {}}])
    entry = meta.channels[0]
    assert meta.contents.channelCount is None
    assert (entry.channel.name, entry.channel.colorRGB, entry.channel.emissionLambdaNm) == (None, None, None)
    assert entry.microscope is None and entry.loops is None
    assert entry.volume.componentMinima is None and entry.volume.pixelToStageTransformationMatrix is None
    frame = structures.FrameMetadata(
        channels=[{"channel": {"index": 0}, "microscope": {}, "loops": {"TimeLoop": 0}, "time": {}, "position": {}}]
    )
    channel = frame.channels[0]
    assert channel.microscope.objectiveName is None and channel.loops.ZStackLoop is None
    assert channel.time.timerSourceHardware is None and channel.position.stagePositionUm is None
    assert frame.contents is None
    # A member no document of the kind names is still an error, not a silent None.
    with pytest.raises(AttributeError, match="has no member 'nmae'"):
        entry.channel.nmae
    # The records still give the document back unchanged.
    assert meta._asdict() == {"contents": {"frameCount": 1}, "channels": [{"channel": {"index": 0}, "volume": {}}]}


def damaged_attributes(source, folder, fill: str):
    """The file with the data of its attributes chunk overwritten: the library
    opens it but cannot give its attributes."""
    import struct

    data = bytearray(source.read_bytes())
    with QX5Reader(source) as reader:
        position = reader._meta_map["ImageAttributesLV"]
    _, name_length, length = struct.unpack_from("<IIQ", data, position)
    start = position + 16 + name_length
    data[start : start + length] = bytes(length) if fill == "zeros" else bytes((i * 37) & 255 for i in range(length))
    path = folder / f"attributes-{fill}.qx5"
    path.write_bytes(bytes(data))
    return path


# The attributes the library could not give were taken for a file without
# attributes: the reader opened, cached Attributes(channelCount=1) and read
# frames through a road chosen from nothing.
@pytest.mark.parametrize("fill", ["zeros", "junk"])
@pytest.mark.parametrize("read_using_sdk", [None, True, False])
def test_attributes_the_library_cannot_give_fail_the_open(files, tmp_path, fill: str, read_using_sdk) -> None:
    good = files.example()
    bad = damaged_attributes(good, tmp_path, fill)
    with pytest.raises(RuntimeError, match="^Error retrieving attributes$"):
        QX5Reader(bad, read_using_sdk=read_using_sdk)
    reader = QX5Reader(good, read_using_sdk=read_using_sdk)
    want = reader.attributes
    reader.close()
    reader.path = str(bad)
    with pytest.raises(RuntimeError, match="^Error retrieving attributes$"):
        reader.open()
    assert reader._seq_count() == 0  # left closed
    reader.path = str(good)
    reader.open()  # nothing of the failed open was kept
    assert reader.attributes == want
    with QX5Reader(good) as fresh:
        want_frame = np.array(fresh._read_image(2)).reshape(48, 64, 2)
    np.testing.assert_array_equal(np.array(reader._read_image(2)).reshape(48, 64, 2), want_frame)
    reader.close()
