"""Fails when files of the Python extension depend on each other in a circle.

A file depends on another when its object file uses a symbol the other
defines (nm). The extension's files lie in layers, each using only those
below it (src/qx5/_sdk/latest_private.h lists them): any circle, of two
files or more, is named with the symbols that close it.

    check_extension_files.py OBJECT...   check the extension's object files
    check_extension_files.py --self-test check the checker on planted tables
"""

import pathlib
import subprocess
import sys


def symbols(obj):
    """(defined, used) global symbols of an object file."""
    defined, used = set(), set()
    for line in subprocess.run(["nm", obj], capture_output=True, text=True, check=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] == "U":
            used.add(fields[1])
        elif len(fields) == 3 and fields[1] in "TDBRCV":
            defined.add(fields[2])
    return defined, used


def circles(tables):
    """The circles of {file: (defined, used)}: a list of texts, empty when none."""
    needs = {a: {b for b in tables if b != a and tables[a][1] & tables[b][0]} for a in tables}
    found = []
    for start in sorted(tables):
        path, stack = [], [(start, iter(sorted(needs[start])))]
        seen = {start}
        path.append(start)
        while stack:
            node, nexts = stack[-1]
            step = next(nexts, None)
            if step is None:
                stack.pop()
                path.pop()
            elif step == start:
                if start == min(path):  # each circle once, from its least file
                    links = path + [start]
                    found.append(" -> ".join(
                        f"{a} ({', '.join(sorted(tables[a][1] & tables[b][0])[:3])})" for a, b in zip(links, links[1:]))
                        + f" -> {start}")
            elif step not in seen:
                seen.add(step)
                path.append(step)
                stack.append((step, iter(sorted(needs[step]))))
    return found


def self_test():
    layered = {"top": ({"t"}, {"m", "b"}), "middle": ({"m"}, {"b"}), "bottom": ({"b"}, set())}
    assert circles(layered) == [], circles(layered)
    both_ways = dict(layered, bottom=({"b"}, {"t"}))
    assert len(circles(both_ways)) == 2, circles(both_ways)  # top -> bottom, and top -> middle -> bottom
    two = {"a": ({"x"}, {"y"}), "b": ({"y"}, {"x"})}
    assert circles(two) == ["a (y) -> b (x) -> a"], circles(two)
    print("self-test passed")


def main(args):
    if args == ["--self-test"]:
        self_test()
        return 0
    objects = [o for a in args for o in a.split(";") if o]  # CMake may hand them as one list
    tables = {pathlib.Path(o).name.split(".")[0]: symbols(o) for o in objects}
    if len(tables) < 2:
        sys.exit(f"expected the extension's object files, got {args}")
    found = circles(tables)
    for circle in found:
        print("files that depend on each other:", circle)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
