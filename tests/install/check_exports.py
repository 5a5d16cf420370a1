#!/usr/bin/python3
"""Fails when the shared library exports a symbol of an internal declaration.

What is internal follows the one rule of cmake/TovInternalHeaders.cmake: a
header whose path matches the internal-header pattern (the detail/ folders)
belongs to its subsystem's sources, and so does everything a source file
defines. The declarations taken from those files are

- classes and structs defined there (not in a public header): no exported
  symbol may name them, as a scope or as a template argument;
- namespaces opened only there: no exported symbol may lie in them;
- free functions declared in those headers at namespace scope and in no
  public header (a source file's own helpers are hidden unless marked).

The library's exported symbols come from nm, demangled. Every symbol found is
printed with the declaration that makes it internal, then the run fails.
"""

import argparse
import pathlib
import re
import subprocess
import sys

IDENT = r"[A-Za-z_]\w*"
QUALIFIED = rf"(?:::)?{IDENT}(?:::{IDENT})*"


def strip_comments_and_literals(text):
    """The text with comments, string and character literals blanked (lines kept)."""
    pattern = re.compile(
        r'//[^\n]*|/\*.*?\*/|R"(?P<delim>[^(]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
        re.S,
    )
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def strip_preprocessor(text):
    return re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", "", text, flags=re.M)


def drop_template_heads(statement):
    """`template <...>` prefixes removed, the angle brackets balanced."""
    while True:
        m = re.search(r"\btemplate\s*<", statement)
        if not m:
            return statement
        depth, i = 1, m.end()
        while i < len(statement) and depth:
            depth += {"<": 1, ">": -1}.get(statement[i], 0)
            i += 1
        statement = statement[: m.start()] + " " + statement[i:]


class Declarations:
    """Classes, namespaces and free functions declared in one set of files."""

    def __init__(self):
        self.classes = set()
        self.namespaces = set()
        self.functions = set()

    def scan(self, path, functions=True):
        text = strip_preprocessor(strip_comments_and_literals(path.read_text(errors="replace")))
        # Scopes by brace depth: ("namespace", name) or ("other", None).
        scopes = []
        statement_start = 0
        token = re.compile(r"[{};]")
        for m in token.finditer(text):
            statement = text[statement_start : m.start()]
            statement_start = m.end()
            in_namespace = all(kind == "namespace" for kind, _ in scopes)
            prefix = "::".join(name for _, name in scopes if name)
            if m.group(0) == "}":
                if scopes:
                    scopes.pop()
                continue
            if m.group(0) == "{":
                ns = re.search(rf"\bnamespace\s+({QUALIFIED})?\s*$", statement)
                if ns and in_namespace:
                    name = ns.group(1) or ""  # an unnamed namespace hides by itself
                    if name:
                        full = f"{prefix}::{name}" if prefix else name
                        self.namespaces.add(full)
                    scopes.append(("namespace", name if name else "(anonymous namespace)"))
                    continue
                head = drop_template_heads(statement)
                cls = None if re.search(r"\benum\b", head) else re.search(
                    rf"\b(?:class|struct|union)\s+(?:{IDENT}\s+)*?({QUALIFIED})\s*(?:final\s*)?(?::[^;{{]*)?$",
                    head,
                )
                if cls and in_namespace and "(anonymous namespace)" not in prefix:
                    name = cls.group(1).lstrip(":")
                    self.classes.add(f"{prefix}::{name}" if prefix else name)
                elif functions and in_namespace and "(anonymous namespace)" not in prefix:
                    self._function(statement, prefix)
                scopes.append(("other", None))
                continue
            if functions and in_namespace and "(anonymous namespace)" not in prefix:
                self._function(statement, prefix)

    def _function(self, statement, prefix):
        statement = drop_template_heads(statement).strip()
        if not statement or re.match(r"(?:using|typedef|static_assert|friend|enum|extern\s*$)\b", statement):
            return
        paren = statement.find("(")
        if paren < 0 or "=" in statement[:paren]:
            return
        # A qualified name at namespace scope defines a member out of line.
        m = re.search(rf"(?<![\w:])({IDENT})\s*$", statement[:paren])
        if not m or m.group(1) in ("operator", "__attribute__", "alignas", "decltype", "noexcept"):
            return
        name = m.group(1)
        self.functions.add(f"{prefix}::{name}" if prefix else name)


def entity(symbol):
    """The declared entity of a demangled symbol, without its parameter list."""
    symbol = re.sub(
        r"^(?:typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|"
        r"non-virtual thunk to|virtual thunk to|covariant return thunk to|guard variable for|"
        r"reference temporary #\d+ for|TLS init function for|TLS wrapper function for) ",
        "",
        symbol,
    )
    symbol = symbol.replace("(anonymous namespace)", "{anonymous}")
    symbol = re.sub(r"operator\(\)", "operator<call>", symbol)
    depth = 0
    for i, c in enumerate(symbol):
        if c == "<" and not symbol[:i].endswith("operator"):
            depth += 1
        elif c == ">" and depth and not symbol[:i].endswith("operator-"):
            depth -= 1
        elif c == "(" and depth == 0:
            return symbol[:i]
    return symbol


def names(text, qualified):
    """Does the qualified name appear in text as a whole name (not as a prefix of a longer one)?"""
    return re.search(rf"(?<![\w:]){re.escape(qualified)}(?![\w])", text) is not None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True, type=pathlib.Path)
    parser.add_argument("--source-dir", required=True, type=pathlib.Path, help="the tov/ folder")
    parser.add_argument("--internal-regex", required=True, help="TOV_INTERNAL_HEADER_REGEX")
    parser.add_argument("--nm", default="nm")
    args = parser.parse_args()

    internal_header = re.compile(args.internal_regex)
    public, internal = Declarations(), Declarations()
    root = args.source_dir.parent
    files = sorted(p for p in args.source_dir.rglob("*") if p.suffix in (".h", ".cpp"))
    if not files:
        sys.exit(f"no sources under {args.source_dir}")
    for path in files:
        rel = path.relative_to(root).as_posix()
        is_public = path.suffix == ".h" and not internal_header.search(rel)
        (public if is_public else internal).scan(path, functions=path.suffix == ".h")

    classes = internal.classes - public.classes
    namespaces = internal.namespaces - public.namespaces
    functions = internal.functions - public.functions

    if not classes or not namespaces or not functions:
        sys.exit(f"found no internal classes, namespaces or functions under {args.source_dir}: the scan is broken")

    out = subprocess.run(
        [args.nm, "-D", "--defined-only", "-C", str(args.library)], check=True, capture_output=True, text=True
    ).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            symbols.append(parts[2])
    if not any(s.startswith("Tov_FileOpenForRead") for s in symbols):
        sys.exit(f"{args.library}: the C interface is not exported (nm saw {len(symbols)} symbols)")

    found = []
    for symbol in symbols:
        name = entity(symbol)
        why = next((f"class {c}" for c in sorted(classes) if names(name, c)), None)
        if why is None:
            why = next((f"namespace {n}" for n in sorted(namespaces) if name.startswith(n + "::")), None)
        if why is None:
            base = re.sub(r"<.*$", "", name.split(" ")[-1])
            why = next((f"function {f}" for f in sorted(functions) if base == f), None)
        if why is not None:
            found.append(f"{symbol}\n    internal: {why}")
    if found:
        print(f"{args.library} exports {len(found)} symbols of internal declarations:")
        print("\n".join(found))
        return 1
    print(f"{len(symbols)} exported symbols, none of an internal declaration")
    return 0


if __name__ == "__main__":
    sys.exit(main())
