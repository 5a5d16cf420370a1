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

Every system call of the library goes through its one OS layer (OS_LAYER):
a call of one of SYSTEM_CALLS, or of a std::filesystem operation that asks
the disk (FILESYSTEM_CALLS), in any other source under tov/ is refused,
naming the file, the line and the call. Comments and string literals are not
read. What a format asks of its byte device beyond the IoDevice interface
(a sync, a truncation, the file's name) is asked through the layer too: a
cast to IoFileDevice or IoMemoryBuffer outside tov/core is refused.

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

# The OS layer: the only sources of tov/ that call the system.
OS_LAYER = {"tov/core/Os.cpp", "tov/core/OsFallbacks.cpp", "tov/core/RegularFile.cpp"}
# Sources that still call the system directly while they are moved onto the
# layer; each leaves this list when it is. Nothing else may join it.
PENDING_OS_LAYER: set = set()
SYSTEM_CALLS = (
    "open openat creat close read write pread pwrite readv writev preadv pwritev lseek fsync fdatasync sync_file_range "
    "syncfs ftruncate truncate rename renameat renameat2 link linkat symlink symlinkat unlink unlinkat remove rmdir "
    "mkdir mkdirat stat lstat fstat fstatat statx access faccessat readlink readlinkat realpath mmap munmap msync "
    "mremap madvise copy_file_range sendfile splice fchmod fchmodat chmod fchown fchownat chown lchown flock fcntl "
    "lockf posix_fallocate fallocate posix_fadvise dup dup2 dup3 pipe pipe2 opendir fdopendir readdir closedir "
    "fopen fdopen freopen fclose getcwd chdir umask mkstemp mkostemp tmpfile pathconf fpathconf getrandom getpid pthread_atfork geteuid "
    "ioctl statfs fstatfs listxattr flistxattr getxattr fgetxattr setxattr fsetxattr removexattr fremovexattr"
).split()
# Names that our own classes use too (a device's open, close, read, write, a
# file's remove): only their global form (::open) is taken for the system's.
MEMBER_NAMES = set(
    "open close read write readv writev lseek truncate rename link symlink unlink remove rmdir mkdir stat access "
    "readlink chmod chown dup dup2 dup3 pipe pipe2 getcwd chdir umask".split()
)
FILESYSTEM_CALLS = (
    "absolute canonical weakly_canonical exists status symlink_status remove remove_all rename copy copy_file "
    "copy_symlink create_directory create_directories create_hard_link create_symlink create_directory_symlink "
    "file_size hard_link_count last_write_time permissions read_symlink resize_file space equivalent current_path "
    "temp_directory_path directory_iterator recursive_directory_iterator"
).split()
# A call: ::name( at global scope (not Class::name), std::name( of the C
# library, or, for a name no class of ours has, name( as an expression (not
# reached through an object, not declared after a type); or a
# std::filesystem operation, named through the namespace or its usual alias.
GLOBAL_CALL = re.compile(r"(?:(?<![\w:])::|\bstd::)\s*(" + "|".join(SYSTEM_CALLS) + r")\s*\(")
BARE_CALL = re.compile(
    r"(?:^|[(=,!{};&|?+\-*\[]|(?<![-\w])>|(?<!:):(?!:)|\breturn)\s*("
    + "|".join(n for n in SYSTEM_CALLS if n not in MEMBER_NAMES)
    + r")\s*\("
)
FILESYSTEM_CALL = re.compile(r"\b(?:std::filesystem|fs)::(" + "|".join(FILESYSTEM_CALLS) + r")\b\s*[({]")
DEVICE_CAST = re.compile(
    r"\b(?:dynamic|static|reinterpret)_cast\s*<\s*(?:const\s+)?(?:Tov::)?(IoFileDevice|IoMemoryBuffer)\b"
)
COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def code_only(text):
    """The text with comments and string and character literals blanked, lines kept."""
    return COMMENT_OR_TEXT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def system_calls(rel, text):
    """The refusals of the system calls in a source outside the OS layer."""
    if not rel.startswith("tov/") or rel in OS_LAYER or rel in PENDING_OS_LAYER:
        return []
    found = []
    for number, line in enumerate(code_only(text).splitlines(), 1):
        for pattern in (GLOBAL_CALL, BARE_CALL, FILESYSTEM_CALL):
            for m in pattern.finditer(line):
                found.append(f"{rel}:{number}: calls {m.group(1)}() (the system is reached through "
                             f"tov/core/detail/Os.h only)")
        if not rel.startswith("tov/core/"):
            for m in DEVICE_CAST.finditer(line):
                found.append(f"{rel}:{number}: casts to {m.group(1)} (a byte device is asked through "
                             f"tov/core/detail/ByteDevice.h)")
    return found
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
        text = path.read_text(errors="replace")
        problems += system_calls(rel, text)
        for number, line in enumerate(text.splitlines(), 1):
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
    # Code that names the calls without making them, in a file outside the layer.
    clean_code = {
        "tov/qx5/Calls.cpp": "// open(2) and ::fsync(fd) in a comment\n"
        'const char* text = "rename(a, b)";\n'
        "bool Device::open(int mode) { return m_file.open(mode) && device->close(); }\n"
        "void Device::close() { close(); flush(); }\n"
        "class File { void close(); bool fsync(int what); int m = other->fsync(1); };\n"
        "void f() { detail::syncFile(fd); Tov::detail::removeFile(p); fs::path(p).filename(); }\n",
        "tov/core/Os.cpp": "int f() { return ::fsync(3) + ::open(p, 0) + std::filesystem::exists(p); }\n",
        "tov/core/ByteDevice.cpp": "auto* f(IoDevice* d) { return dynamic_cast<IoFileDevice*>(d); }\n",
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
    # One direct system call each, in a file outside the layer.
    call_faults = {
        "a device syncs its descriptor itself": ("tov/qx5/Q3.cpp", "void f() { ::fdatasync(fd); }"),
        "a device truncates without ::": ("tov/tiff/T4.cpp", "void f() { ftruncate(fd, 0); }"),
        "a set closes a descriptor": ("tov/jsonset/J4.cpp", "void f(int fd) { if (fd >= 0) ::close(fd); }"),
        "a device opens through the C library": ("tov/tiff/T5.cpp", "auto f() { return std::fopen(p, m); }"),
        "the facade syncs in a condition": ("tov/facade/F3.cpp", "bool f() { return !fsync(fd) && ok; }"),
        "a device casts to the file device": (
            "tov/qx5/Q5.cpp",
            "auto* f(IoDevice* d) { return dynamic_cast<const IoFileDevice*>(d); }",
        ),
        "the facade renames a file": ("tov/facade/F2.cpp", "bool f() { return ::rename(a, b) == 0; }"),
        "the core maps memory outside the layer": ("tov/core/M.cpp", "void* f() { return ::mmap(0, 1, 1, 1, 3, 0); }"),
        "the C interface looks at a name": ("tov/api/Api4.cpp", "bool f() { return std::filesystem::exists(p); }"),
        "a device removes through the alias": ("tov/qx5/Q4.cpp", "void f() { fs::remove(p); }"),
    }
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)

        def write(rel, includes):
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("// x\n" + "".join(f"#include {i}\n" for i in includes) + "int x;\n")

        for rel, includes in clean.items():
            write(rel, includes)
        for rel, code in clean_code.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(code)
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
        for what, (rel, code) in call_faults.items():
            path = root / rel
            path.write_text(code + "\n")
            found = check(root)
            path.unlink()
            if len(found) != 1 or not found[0].startswith(rel + ":1: c"):
                print(f"{what}: expected one refusal of {rel}, got {found}")
                failed += 1
        total = len(faults) + len(call_faults)
        print(f"{total - failed} passed, {failed} failed")
        return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    problems = check(sys.argv[1])
    if problems:
        print("includes or system calls against the layering:\n" + "\n".join(problems))
        return 1
    print("every include follows the layering, and every system call goes through the OS layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
