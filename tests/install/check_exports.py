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
import tempfile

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


def without_template_arguments(name):
    """The name with every balanced <...> removed (those of operator< and the like kept)."""
    out, depth = [], 0
    for i, c in enumerate(name):
        if c == "<" and not name[:i].endswith("operator"):
            depth += 1
        elif c == ">" and depth:
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def names(text, qualified):
    """Does the qualified name appear in text as a whole name (not as a prefix of a longer one)?"""
    return re.search(rf"(?<![\w:]){re.escape(qualified)}(?![\w])", text) is not None


def internal_declarations(source_dir, internal_regex):
    """(classes, namespaces, functions) declared only in internal headers and sources."""
    internal_header = re.compile(internal_regex)
    public, internal = Declarations(), Declarations()
    root = source_dir.parent
    files = sorted(p for p in source_dir.rglob("*") if p.suffix in (".h", ".cpp"))
    if not files:
        sys.exit(f"no sources under {source_dir}")
    for path in files:
        rel = path.relative_to(root).as_posix()
        is_public = path.suffix == ".h" and not internal_header.search(rel)
        (public if is_public else internal).scan(path, functions=path.suffix == ".h")
    classes = internal.classes - public.classes
    namespaces = internal.namespaces - public.namespaces
    functions = internal.functions - public.functions
    if not classes or not namespaces or not functions:
        sys.exit(f"found no internal classes, namespaces or functions under {source_dir}: the scan is broken")
    return classes, namespaces, functions


def exported_symbols(library, nm):
    out = subprocess.run([nm, "-D", "--defined-only", "-C", str(library)], check=True, capture_output=True, text=True)
    symbols = [parts[2] for parts in (line.split(" ", 2) for line in out.stdout.splitlines()) if len(parts) == 3]
    if not any(s.startswith("Tov_FileOpenForRead") for s in symbols):
        sys.exit(f"{library}: the C interface is not exported (nm saw {len(symbols)} symbols)")
    return symbols


def internal_exports(symbols, classes, namespaces, functions):
    """(symbol, why) for every symbol of an internal declaration."""
    found = []
    for symbol in symbols:
        name = entity(symbol)
        why = next((f"class {c}" for c in sorted(classes) if names(name, c)), None)
        if why is None:
            why = next((f"namespace {n}" for n in sorted(namespaces) if name.startswith(n + "::")), None)
        if why is None:
            base = without_template_arguments(name).split(" ")[-1]
            why = next((f"function {f}" for f in sorted(functions) if base == f), None)
        if why is not None:
            found.append((symbol, why))
    return found


def self_test():
    """The checker on a small tree and the symbols a fake nm prints: a table of symbols and verdicts."""
    tree = {
        "tov/a/Pub.h": "namespace Tov {\nclass TOV_EXPORT Pub {\n    class Impl;\n    struct Open { int x; };\n};\n"
        "class PubTwo {};\nnamespace detail {\nvoid publicHelper(int);\n}\n}  // namespace Tov\n",
        "tov/a/detail/PubImpl.h": "#pragma once\n// a { comment\nnamespace Tov {\nclass TOV_INTERNAL Pub::Impl {\n"
        "    struct Item {};\n    void open();\n};\nnamespace detail {\ntemplate <class E = int>\n"
        "long long privateFn(long long a) {\n    return a;\n}\n}  // namespace detail\n"
        "namespace inner {\nenum class Kind : int { A };\nvoid helper(int);\n}\n}  // namespace Tov\n",
        "tov/a/Src.cpp": 'namespace Tov {\nnamespace {\nstruct Local {};\n}\nstruct Pub::Hidden : Base {\n'
        '    const char* t = "}";\n};\nvoid Pub::f() {\n    struct InBody {};\n}\n}  // namespace Tov\n',
    }
    cases = [
        ("Tov_FileOpenForRead", False),
        ("Tov::Pub::f()", False),
        ("Tov::Pub::Open::Open()", False),
        ("Tov::Pub::Pub(std::unique_ptr<Tov::Pub::Impl, std::default_delete<Tov::Pub::Impl> >)", False),
        ("Tov::PubTwo::g() const", False),
        ("Tov::Pub::Implode()", False),
        ("Tov::innermost::g()", False),
        ("Tov::detail::publicHelper(int)", False),
        ("Tov::Pub::Impl::open()", True),
        ("vtable for Tov::Pub::Impl", True),
        ("typeinfo for Tov::Pub::Hidden", True),
        ("std::_Rb_tree<int, Tov::Pub::Impl::Item>::_M_erase(std::_Rb_tree_node<int>*)", True),
        ("long long Tov::detail::privateFn<int>(long long)", True),
        ("Tov::inner::helper(int)", True),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, text in tree.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        nm = root / "nm"
        nm.write_text("#!/usr/bin/python3\nprint(" + repr("\n".join(f"0000 T {s}" for s, _ in cases)) + ")\n")
        nm.chmod(0o755)
        declarations = internal_declarations(root / "tov", r"(^|/)detail/")
        flagged = {s for s, _ in internal_exports(exported_symbols(root / "lib.so", str(nm)), *declarations)}
    failed = [f"{s}: {'internal' if internal else 'public'}, judged otherwise" for s, internal in cases
              if (s in flagged) != internal]
    print("\n".join(failed))
    print(f"{len(cases) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True, type=pathlib.Path)
    parser.add_argument("--source-dir", required=True, type=pathlib.Path, help="the tov/ folder")
    parser.add_argument("--internal-regex", required=True, help="TOV_INTERNAL_HEADER_REGEX")
    parser.add_argument("--nm", default="nm")
    args = parser.parse_args()

    declarations = internal_declarations(args.source_dir, args.internal_regex)
    symbols = exported_symbols(args.library, args.nm)
    found = internal_exports(symbols, *declarations)
    if found:
        print(f"{args.library} exports {len(found)} symbols of internal declarations:")
        print("\n".join(f"{symbol}\n    internal: {why}" for symbol, why in found))
        return 1
    print(f"{len(symbols)} exported symbols, none of an internal declaration")
    return 0


if __name__ == "__main__":
    sys.exit(main())
