"""Reads a Qx5 acquisition with qx5._sdk.latest.QX5Reader and prints what it
holds: the frame geometry, the experiment loops and their coordinates, one
frame as a numpy array, and that frame's metadata. A TIFF file is read the
same way (the reader opens it through the library's TIFF device).

    python3 examples/read_qx5.py FILE.qx5|FILE.tif [SEQUENCE_INDEX]
"""

from __future__ import annotations

import datetime
import sys
import textwrap

import numpy as np

from qx5._sdk.latest import QX5Reader

UNIX_EPOCH_JDN = 2440587.5


def julian_to_text(day: float) -> str:
    moment = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(
        days=day - UNIX_EPOCH_JDN
    )
    return moment.isoformat(timespec="milliseconds")


def main(path: str, seq_text: str | None) -> None:
    with QX5Reader(path) as reader:
        a = reader.attributes
        frames = reader._seq_count()
        print(f"File        {path}")
        print(f"Frames      {frames} of {a.widthPx} x {a.heightPx} pixels, {a.channelCount} channel(s)")
        print(
            f"Samples     {a.bitsPerComponentSignificant} significant bits in {a.bitsPerComponentInMemory}, "
            f"{a.pixelDataType}, {a.componentCount} component(s) per pixel, rows of {a.widthBytes} bytes"
        )
        # A TIFF device names every file "lossless", so its frames go through the library.
        print(f"Compression {a.compressionType or 'none'} (attributes); frames read through "
              f"{'the library' if reader._read_using_sdk else 'a memory map of the file'}")
        print(f"Channels    {', '.join(reader.channel_names()) or '(none named)'}")
        print(f"Voxel size  {reader.voxel_size()} um")
        for key, value in reader.text_info().items():
            print(f"Text        {key}: {value}")

        print("\nExperiment loops (outermost first):")
        for loop in reader.experiment():
            parameters = ", ".join(f"{k}={v}" for k, v in loop.parameters._asdict().items())
            print(f"  {'  ' * loop.nestingLevel}{loop.type}: {loop.count} step(s)  [{parameters}]")
        info = reader._coord_info()
        names = [name for _, name, _ in info]
        print("\nSequence index -> loop coordinates " + "(" + ", ".join(names) + ")")
        for index in range(frames):
            print(f"  {index:3d} -> {reader._coords_from_seq_index(index)}")

        seq = int(seq_text) if seq_text is not None else frames - 1
        frame = reader._read_image(seq)
        coords = dict(zip(names, reader._coords_from_seq_index(seq)))
        print(f"\nFrame {seq} at {coords}:")
        layout = "channels, components" if frame.ndim == 4 else "components"
        print(f"  numpy array of shape {frame.shape} (height, width, {layout}), dtype {frame.dtype}")
        samples = frame.reshape(frame.shape[0], frame.shape[1], -1)  # one sample column per channel
        for c, name in enumerate(reader.channel_names() or range(samples.shape[2])):
            plane = samples[:, :, c]
            print(f"  channel {name}: min {plane.min()}, max {plane.max()}, mean {plane.mean():.1f}")
        print("  top-left 3 x 6 pixels of the first channel:")
        print(textwrap.indent(np.array2string(samples[:3, :6, 0]), "    "))
        del frame, samples, plane  # views of the file's memory map must go before the reader closes

        print(f"\nMetadata of frame {seq}:")
        for c, channel in enumerate(reader.frame_metadata(seq).channels or []):
            time = channel.time
            print(
                f"  channel {c}: {time.relativeTimeMs:.1f} ms after the start "
                f"({julian_to_text(time.absoluteJulianDayNumber)}), stage at {channel.position.stagePositionUm} um"
            )
        print(f"\nTime stamps of all frames (ms): {reader.time_stamps()}")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else None)
