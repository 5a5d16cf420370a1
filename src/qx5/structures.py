"""Records over the JSON documents a Qx5 reader returns.

A record is built from a document's members given as keyword arguments and
exposes every member as an attribute; nested objects become records too, and
lists of objects lists of records. Members a document type always names
(``_fields``) read as None when the document lacks them, so that, for
example, ``Attributes.compressionType`` is None for an uncompressed file.
"""

from __future__ import annotations

from typing import Any, ClassVar, Dict, Iterator, Mapping, Tuple


def _wrap(value: Any) -> Any:
    if isinstance(value, dict):
        return _Record(**{str(k): v for k, v in value.items()})
    if isinstance(value, list):
        return [_wrap(item) for item in value]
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
    __slots__ = ("_members",)

    def __init__(self, **members: Any) -> None:
        object.__setattr__(self, "_members", {name: _wrap(value) for name, value in members.items()})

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


class Metadata(_Record):
    """Channel metadata: ``contents`` and one entry per channel in ``channels``."""

    __slots__ = ()
    _fields = ("contents", "channels")


class FrameMetadata(_Record):
    """Metadata of one frame: per channel its time and stage position."""

    __slots__ = ()
    _fields = ("channels",)


class _Loop(_Record):
    """One loop of the experiment: type, count, nesting level and parameters."""

    __slots__ = ()
    _fields = ("type", "count", "nestingLevel", "parameters")

    @classmethod
    def create(cls, loop: Mapping[str, Any]) -> "_Loop":
        return cls(**{str(k): v for k, v in loop.items()})
