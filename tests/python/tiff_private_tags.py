"""The private tags of a TIFF file exported with its acquisition metadata,
for tifffile's `extratags`: the experiment record of a time loop in the XML
form, as "TOVVariant" (65332) holds it. Used by the tests and the TIFF
benchmark."""

from __future__ import annotations

import struct


def named_blob(entries: list[tuple[str, bytes]]) -> bytes:
    """The blob of named entries that "TOVVariant" holds: the count, then per
    entry its name in 16-bit units, size and offset, then the data."""
    index = 4 + sum(4 + 2 * len(name) + 8 for name, _ in entries)
    head, body = struct.pack("<I", len(entries)), b""
    for name, data in entries:
        head += struct.pack("<I", len(name)) + name.encode("utf-16-le")
        head += struct.pack("<II", len(data), index + len(body))
        body += data
    return head + body


def private_tags(frames: int) -> list[tuple[int, str, int, bytes, bool]]:
    """The experiment record of a time-lapse of `frames` frames in the XML
    form, as "TOVVariant" (65332) on every page."""
    experiment = (
        '<?xml version="1.0" encoding="UTF-8"?><variant version="1.0">'
        '<Experiment runtype="CZxListVariant"><eType runtype="zx_uint32" value="1"/>'
        '<uLoopPars runtype="CZxListVariant"><dPeriod runtype="double" value="100"/>'
        f'<uiCount runtype="zx_uint32" value="{frames}"/></uLoopPars></Experiment></variant>'
    ).encode()
    blob = named_blob([("ExperimentTiffV1_0", experiment)])
    return [(65332, "B", len(blob), blob, False)]
