#!/usr/bin/python3
"""Fails when a source file includes one of ours against the layering.

A call runs down one road (Python module, C interface, a device, metadata
translation over the legacy values, pixels over the core), and includes follow
it. Each folder below may include its own headers and those of the folders its
row names; a header of ours is named from the root ("tov/<folder>/..."), so a
quoted include of any other form is refused too, as is a file in a folder that
has no row. Every refusal names the file, the line and the include.

A header in a detail/ folder (tov/<subsystem>/detail/) is internal to the
library, not to its subsystem: any library source whose row of the layering
allows that folder may include it, and so may the library's own tests and
benchmarks; no public header includes one, and it is never installed. Every
other header of tov/ is public. A header kept under a former name for programs only
forwards to its new name; nothing of ours includes it.

    check_layering.py ROOT          check the tree at ROOT
    check_layering.py --self-test   check the checker on a tree made here
"""

import pathlib
import re
import sys
import tempfile

# folder (relative to the root) -> folders of ours it may include besides its own.
RULES = {
    "tov/core": (),
    "tov/legacy": ("tov/core",),
    "tov/legacy/schemas": ("tov/legacy", "tov/core"),
    "tov/metadata": ("tov/core", "tov/legacy", "tov/legacy/schemas"),
    "tov/qx5": ("tov/core", "tov/legacy", "tov/metadata"),
    "tov/tiff": ("tov/core", "tov/legacy", "tov/metadata"),
    "tov/jsonset": ("tov/core", "tov/legacy", "tov/metadata", "tov/qx5", "tov/tiff"),
    # The facade constructs every device; it also holds the table of formats.
    "tov/facade": ("tov/core", "tov/legacy", "tov/metadata", "tov/qx5", "tov/tiff", "tov/jsonset"),
    # The C interface picks its device from the facade's table of formats.
    "tov/api": ("tov/core", "tov/legacy", "tov/metadata", "tov/facade"),
    # The Python extension speaks the C interface only.
    "src/qx5/_sdk": ("tov/api",),
}
# Former header name -> the one header it includes.
FORWARDERS = {"tov/core/IoImageFile.h": "tov/facade/IoImageFile.h"}
SCANNED = ("tov", "src/qx5/_sdk")
SOURCES = {".h", ".hpp", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def folder_of(path):
    """The row a path belongs to: the longest folder of RULES that holds it ("detail" is its folder's own)."""
    best = None
    for folder in RULES:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def is_internal(path):
    """A header of a detail/ folder: internal to the library."""
    return "/detail/" in path


def is_public_header(rel):
    return rel.startswith("tov/") and rel.endswith((".h", ".hpp")) and not is_internal(rel)


def beside_allowed(rel):
    """Outside tov/ (the extension is not under the library's include root) a private header beside the file is named bare."""
    return not rel.startswith("tov/")


def check(root):
    root = pathlib.Path(root)
    problems = []
    files = []
    for top in SCANNED:
        files += sorted(p for p in (root / top).rglob("*") if p.is_file() and p.suffix in SOURCES)
    if not files:
        return [f"{root}: no sources under {', '.join(SCANNED)}"]
    for path in files:
        rel = path.relative_to(root).as_posix()
        home = folder_of(rel)
        if home is None:
            problems.append(f"{rel}: no layering rule for its folder")
            continue
        allowed = (home,) + RULES[home]
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            bracket, name = m.groups()
            if rel in FORWARDERS:
                if name != FORWARDERS[rel]:
                    problems.append(f"{rel}:{number}: includes {name} (it only forwards to {FORWARDERS[rel]})")
            elif name in FORWARDERS:
                problems.append(f"{rel}:{number}: includes {name} (a former name kept for programs: "
                                f"include {FORWARDERS[name]})")
            elif is_internal(name) and is_public_header(rel):
                problems.append(f"{rel}:{number}: includes {name} (a public header includes no detail/ header)")
            elif name.startswith("tov/"):
                target = folder_of(name)
                if target is None or target not in allowed:
                    problems.append(f"{rel}:{number}: includes {name} ({home} may include {', '.join(allowed)})")
            elif bracket == '"' and not (beside_allowed(rel) and "/" not in name and (path.parent / name).is_file()):
                problems.append(f'{rel}:{number}: includes "{name}" (ours are named from the root, "tov/...")')
    return problems


def self_test():
    """The checker finds each fault planted in a small tree, and nothing in its clean files."""
    clean = {
        "tov/core/A.h": ["<vector>", '"tov/core/B.h"'],
        "tov/core/A.cpp": ['"tov/core/A.h"', '"tov/core/detail/C.h"'],
        "tov/legacy/L.cpp": ['"tov/core/A.h"', '"tov/legacy/detail/M.h"'],
        "tov/legacy/schemas/S.cpp": ['"tov/legacy/L.h"'],
        "tov/metadata/M.cpp": ['"tov/legacy/schemas/S.h"', "<nlohmann/json.hpp>"],
        "tov/jsonset/J.cpp": ['"tov/qx5/Q.h"', '"tov/tiff/T.h"'],
        "tov/api/Api.cpp": ['"tov/metadata/M.h"', '"tov/facade/detail/Formats.h"'],
        "tov/jsonset/detail/JI.h": ['"tov/core/detail/C.h"'],
        "tov/facade/F.cpp": ['"tov/jsonset/J.h"', '"tov/jsonset/detail/JI.h"'],
        "tov/core/IoImageFile.h": ['"tov/facade/IoImageFile.h"'],
        "src/qx5/_sdk/ext.c": ['"tov/api/Tov.h"', "<Python.h>", '"ext_private.h"'],
        "src/qx5/_sdk/ext_private.h": ['"tov/api/Tov.h"'],
    }
    faults = {
        "the core includes the legacy library": ("tov/core/detail/D.h", '"tov/legacy/L.h"'),
        "the legacy library includes the metadata": ("tov/legacy/detail/X.h", '"tov/metadata/M.h"'),
        "the legacy library includes its schemas": ("tov/legacy/L2.cpp", '"tov/legacy/schemas/S.h"'),
        "metadata includes a device": ("tov/metadata/N.cpp", '"tov/qx5/Q.h"'),
        "the Qx5 device includes the TIFF one": ("tov/qx5/Q.cpp", '"tov/tiff/T.h"'),
        "the TIFF device includes the Qx5 one, in angle brackets": ("tov/tiff/detail/T.h", "<tov/qx5/Q.h>"),
        "a device includes the set": ("tov/tiff/T2.cpp", '"tov/jsonset/J.h"'),
        "the C interface includes the set": ("tov/api/Api2.cpp", '"tov/jsonset/J.h"'),
        "the C interface includes a device": ("tov/api/Api3.cpp", '"tov/tiff/detail/T.h"'),
        "the extension includes a device": ("src/qx5/_sdk/ext2.c", '"tov/qx5/Q.h"'),
        "a device includes the facade": ("tov/jsonset/J2.cpp", '"tov/facade/F.h"'),
        "a public header includes a detail/ header": ("tov/tiff/T3.h", '"tov/core/detail/C.h"'),
        "a source includes the former name": ("tov/jsonset/J3.cpp", '"tov/core/IoImageFile.h"'),
        "a folder without a row": ("tov/newthing/N.cpp", '"tov/core/A.h"'),
        "a relative include": ("tov/qx5/Q2.cpp", '"detail/QI.h"'),
        "a bare name beside a file of the library": ("tov/core/A2.cpp", '"A.h"'),
        "a bare name of the extension that is not beside it": ("src/qx5/_sdk/ext3.c", '"Tov.h"'),
    }
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)

        def write(rel, includes):
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("// x\n" + "".join(f"#include {i}\n" for i in includes) + "int x;\n")

        for rel, includes in clean.items():
            write(rel, includes)
        if check(root):
            print("the clean tree was refused:\n" + "\n".join(check(root)))
            return 1
        failed = 0
        for what, (rel, include) in faults.items():
            write(rel, [include])
            found = check(root)
            (root / rel).unlink()
            if len(found) != 1 or not found[0].startswith(rel):
                print(f"{what}: expected one refusal of {rel}, got {found}")
                failed += 1
        print(f"{len(faults) - failed} passed, {failed} failed")
        return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    problems = check(sys.argv[1])
    if problems:
        print("includes against the layering:\n" + "\n".join(problems))
        return 1
    print("every include follows the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
