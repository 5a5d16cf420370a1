"""Parser of the XML form of a legacy variant (custom-data chunks).

The document is ``<variant version="1.0">`` around one item element; each
element is named after its member and carries a ``runtype`` and, for values,
a ``value`` attribute. Lists (runtype "CZxListVariant", a record type name,
or any runtype that is not a value kind) become dicts of their members; a
member name given more than once becomes a list of its values, in document
order. Values become int, float, bool, str, bytes (Base64 byte arrays) or
None (runtype "unknown"). Only the first item element under the root is
read.

Entity declarations are refused, and no external entity or DTD is ever
fetched: a custom-data chunk is data from a file.
"""

from __future__ import annotations

import base64
import binascii
import re
from typing import Any, Dict, List, Optional
from xml.parsers import expat

_INT_BITS = {"zx_int32": (32, True), "zx_uint32": (32, False), "zx_int64": (64, True), "zx_uint64": (64, False)}
_INT_TEXT = re.compile(r"\s*([+-]?[0-9]+)")
_FLOAT_TEXT = re.compile(
    r"\s*([+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf(?:inity)?|nan))", re.IGNORECASE
)
_POINTER_TEXT = re.compile(r"\s*(?:0[xX])?([0-9a-fA-F]+)")
# Control characters below 32 (other than TAB, LF, CR) are stored as U+F0000 + code.
_CONTROL_ESCAPE = re.compile("[\U000f0000-\U000f001f]")
_REFERENCES = (("&#x003C;", "<"), ("&#x0022;", '"'), ("&#x000d;", "\r"), ("&#x000a;", "\n"), ("&#x0026;", "&"))
_STRING_KINDS = ("", "CZxStringW")
_SCALAR_KINDS = frozenset(_INT_BITS) | {"double", "bool", "voidPtr", "CZxStringW", "CZxByteArray", "unknown", ""}


class XmlBlockError(ValueError):
    """The block is not the XML form of a variant, or holds refused markup."""


def _control(match: "re.Match[str]") -> str:
    code = ord(match.group(0)) - 0xF0000
    return match.group(0) if code in (9, 10, 13) else chr(code)


def _string(text: str) -> str:
    text = _CONTROL_ESCAPE.sub(_control, text)
    if "&" in text:
        for reference, character in _REFERENCES:
            text = text.replace(reference, character)
    return text


def _integer(text: str, bits: int, signed: bool) -> int:
    match = _INT_TEXT.match(text)
    value = int(match.group(1)) if match else 0
    value &= (1 << bits) - 1
    if signed and value >= 1 << (bits - 1):
        value -= 1 << bits
    return value


def _value(runtype: str, text: Optional[str]) -> Any:
    if runtype == "unknown":
        return None
    text = text or ""
    if runtype in _STRING_KINDS:
        return _string(text)
    if runtype in _INT_BITS:
        return _integer(text, *_INT_BITS[runtype])
    if runtype == "double":
        match = _FLOAT_TEXT.match(text)
        return float(match.group(1)) if match else 0.0
    if runtype == "bool":
        return text == "true"
    if runtype == "voidPtr":
        match = _POINTER_TEXT.match(text)
        return int(match.group(1), 16) if match else 0
    try:
        return base64.b64decode("".join(text.split()), validate=False)
    except (binascii.Error, ValueError):
        return b""


class _Node:
    __slots__ = ("runtype", "text", "members")

    def __init__(self, runtype: str, text: Optional[str]) -> None:
        self.runtype = runtype
        self.text = text
        self.members: Optional[Dict[str, Any]] = None if runtype in _SCALAR_KINDS else {}

    def add(self, name: str, value: Any) -> None:
        assert self.members is not None
        if name not in self.members:
            self.members[name] = value
        elif isinstance(self.members[name], _Repeated):
            self.members[name].append(value)
        else:
            self.members[name] = _Repeated([self.members[name], value])

    def result(self) -> Any:
        if self.members is None:
            return _value(self.runtype, self.text)
        return {name: list(value) if isinstance(value, _Repeated) else value for name, value in self.members.items()}


class _Repeated(list):
    """Values of a member name given more than once."""


def _attribute(attributes: Dict[str, str], wanted: str) -> Optional[str]:
    found = None
    for name, value in attributes.items():
        if name.lower() == wanted:
            found = value
    return found


class _Parse:
    def __init__(self) -> None:
        self.depth = -1
        self.done = False
        self.stack: List[Optional[_Node]] = []  # None: an element under a value, dropped
        self.result: Any = None

    def start(self, name: str, attributes: Dict[str, str]) -> None:
        if self.done:
            return
        if self.depth == -1:
            version = _attribute(attributes, "version")
            if name.lower() != "variant" or version is None or version.lower() != "1.0":
                raise XmlBlockError("Error: structure of the data inside XML not valid")
            self.depth = 0
            return
        parent = self.stack[-1] if self.stack else None
        if self.depth >= 1 and (parent is None or parent.members is None):
            self.stack.append(None)
        else:
            runtype = _attribute(attributes, "runtype") or ""
            self.stack.append(_Node(runtype, _attribute(attributes, "value")))
        self.depth += 1

    def end(self, name: str) -> None:
        if self.done or self.depth <= 0:
            self.depth -= 1
            return
        node = self.stack.pop()
        self.depth -= 1
        if node is None:
            return
        if self.depth == 0:
            self.result = node.result()
            self.done = True
            return
        parent = self.stack[-1]
        if parent is not None and parent.members is not None:
            parent.add(name, node.result())


def _refuse(*_: Any) -> None:
    raise XmlBlockError("entity declarations are not accepted in an XML block")


def parse_xml_block(data: bytes) -> Any:
    """The value of the variant stored in `data` (None for a root without item)."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"an XML block must be bytes, not {type(data).__name__}")
    state = _Parse()
    parser = expat.ParserCreate("UTF-8")
    parser.SetParamEntityParsing(expat.XML_PARAM_ENTITY_PARSING_NEVER)
    parser.EntityDeclHandler = _refuse
    parser.ExternalEntityRefHandler = lambda *_: 0
    parser.StartElementHandler = state.start
    parser.EndElementHandler = state.end
    parser.Parse(bytes(data), True)
    return state.result
