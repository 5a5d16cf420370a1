"""Records over the JSON documents a Qx5 reader returns.

A record is built from a document's members given as keyword arguments and
exposes every member as an attribute; nested objects become records too, and
lists of objects lists of records. Members a document type names (``_fields``)
read as None when the document leaves them out, at every level: for example
``Attributes.compressionType`` is None for an uncompressed file, and
``channel.name`` is None for a channel without a description.
"""

from __future__ import annotations

from typing import Any, ClassVar, Dict, Iterator, Mapping, Tuple, Type


def _wrap(value: Any, record: "Type[_Record]") -> Any:
    """`value` with its objects as `record` records (lists item by item)."""
    if isinstance(value, dict):
        return record(**{str(k): v for k, v in value.items()})
    if isinstance(value, list):
        return [_wrap(item, record) for item in value]
    return value


def _unwrap(value: Any) -> Any:
    if isinstance(value, _Record):
        return value._asdict()
    if isinstance(value, list):
        return [_unwrap(item) for item in value]
    return value


class _Record:
    """A JSON object whose members read as attributes."""

    _fields: ClassVar[Tuple[str, ...]] = ()
    # Record class of the objects (or lists of objects) under a member;
    # members not named here hold plain records.
    _nested: ClassVar[Mapping[str, "Type[_Record]"]] = {}
    __slots__ = ("_members",)

    def __init__(self, **members: Any) -> None:
        nested = type(self)._nested
        object.__setattr__(
            self, "_members", {name: _wrap(value, nested.get(name, _Record)) for name, value in members.items()}
        )

    def __getattr__(self, name: str) -> Any:
        try:
            members: Dict[str, Any] = object.__getattribute__(self, "_members")
        except AttributeError:
            raise AttributeError(name) from None
        if name in members:
            return members[name]
        if name in type(self)._fields:
            return None
        raise AttributeError(f"{type(self).__name__!r} record has no member {name!r}")

    def __getitem__(self, name: str) -> Any:
        return self._members[name]

    def __contains__(self, name: object) -> bool:
        return name in self._members

    def __iter__(self) -> Iterator[str]:
        return iter(self._members)

    def __len__(self) -> int:
        return len(self._members)

    def __bool__(self) -> bool:
        return bool(self._members)

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._members == other._members  # type: ignore[attr-defined]

    def __repr__(self) -> str:
        inner = ", ".join(f"{name}={value!r}" for name, value in self._members.items())
        return f"{type(self).__name__}({inner})"

    def get(self, name: str, default: Any = None) -> Any:
        return self._members.get(name, default)

    def _asdict(self) -> Dict[str, Any]:
        """The document again, as plain dicts and lists."""
        return {name: _unwrap(value) for name, value in self._members.items()}


class Attributes(_Record):
    """Pixel geometry and storage of the frames, plus ``channelCount``."""

    __slots__ = ()
    _fields = (
        "bitsPerComponentInMemory",
        "bitsPerComponentSignificant",
        "channelCount",
        "componentCount",
        "compressionLevel",
        "compressionType",
        "heightPx",
        "pixelDataType",
        "sequenceCount",
        "tileHeightPx",
        "tileWidthPx",
        "widthBytes",
        "widthPx",
    )


class _Contents(_Record):
    """What the file holds: ``frameCount`` and, with channels, ``channelCount``."""

    __slots__ = ()
    _fields = ("frameCount", "channelCount")


class _ChannelInfo(_Record):
    """A channel's own description; name and colour only when the file gives them."""

    __slots__ = ()
    _fields = ("index", "name", "colorRGB", "excitationLambdaNm", "emissionLambdaNm")


class _Loops(_Record):
    """Position of each loop type in the experiment, for the types present."""

    __slots__ = ()
    _fields = (
        "CustomLoop",
        "ManTimeLoop",
        "NETimeLoop",
        "PolarLoop",
        "SpectLoop",
        "TimeLoop",
        "XYDiscrLoop",
        "XYPosLoop",
        "ZStackLoop",
        "ZStackLoopAccurate",
    )


class _MicroscopeInfo(_Record):
    """Objective and optics; each value only when the file records it."""

    __slots__ = ()
    _fields = (
        "immersionRefractiveIndex",
        "modalityFlags",
        "objectiveMagnification",
        "objectiveName",
        "objectiveNumericalAperture",
        "pinholeDiameterUm",
        "projectiveMagnification",
        "zoomMagnification",
    )


class _VolumeInfo(_Record):
    """Voxel grid, calibration, pixel format and stage matrices of a channel."""

    __slots__ = ()
    _fields = (
        "axesCalibrated",
        "axesCalibration",
        "axesInterpretation",
        "bitsPerComponentInMemory",
        "bitsPerComponentSignificant",
        "cameraTransformationMatrix",
        "componentCount",
        "componentDataType",
        "componentMaxima",
        "componentMinima",
        "pixelToStageTransformationMatrix",
        "voxelCount",
    )


class _ChannelMetadata(_Record):
    """One channel entry of the metadata document."""

    __slots__ = ()
    _fields = ("channel", "loops", "microscope", "volume")
    _nested = {"channel": _ChannelInfo, "loops": _Loops, "microscope": _MicroscopeInfo, "volume": _VolumeInfo}


class _FrameTime(_Record):
    """When a frame was taken."""

    __slots__ = ()
    _fields = ("absoluteJulianDayNumber", "relativeTimeMs", "timerSourceHardware")


class _FramePosition(_Record):
    """Where a frame was taken."""

    __slots__ = ()
    _fields = ("stagePositionUm",)


class _ChannelFrameMetadata(_ChannelMetadata):
    """One channel entry of a frame metadata document: the channel's entry plus time and position."""

    __slots__ = ()
    _fields = _ChannelMetadata._fields + ("time", "position")
    _nested = {**_ChannelMetadata._nested, "time": _FrameTime, "position": _FramePosition}


class Metadata(_Record):
    """Channel metadata: ``contents`` and one entry per channel in ``channels``."""

    __slots__ = ()
    _fields = ("contents", "channels")
    _nested = {"contents": _Contents, "channels": _ChannelMetadata}


class FrameMetadata(_Record):
    """Metadata of one frame: per channel its time and stage position."""

    __slots__ = ()
    _fields = ("channels", "contents")
    _nested = {"channels": _ChannelFrameMetadata, "contents": _Contents}


class _Loop(_Record):
    """One loop of the experiment: type, count, nesting level and parameters."""

    __slots__ = ()
    _fields = ("type", "count", "nestingLevel", "parameters")

    @classmethod
    def create(cls, loop: Mapping[str, Any]) -> "_Loop":
        return cls(**{str(k): v for k, v in loop.items()})
