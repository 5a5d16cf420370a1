/*
 * lackingshim: a preloaded library that makes the disk look like a file
 * system that lacks some features, as FAT and exFAT drives, FUSE mounts and
 * network shares do: the calls of a feature it lacks answer the error such a
 * file system answers, every time, and everything else goes on to the real
 * call. A test runs the library's write roads over it to see that each road
 * has a way that does without the feature.
 *
 * Build: the CMake target tov_lackingshim (tests/fault/shim), a shared
 * library libtov_lackingshim.so in the build tree.
 *
 * A spec is a comma-separated list of FEATURE or FEATURE=ERRNO ("all" for
 * every feature with its usual error, "" for none):
 *
 *   link        link, linkat                         EPERM (no hard links)
 *   noreplace   renameat2 with flags                 EINVAL
 *   fallocate   fallocate, fallocate64               EOPNOTSUPP; posix_fallocate
 *               and posix_fallocate64 then do what the C library does on
 *               such a file system: a byte written every 4 KiB
 *   copyrange   copy_file_range                      EOPNOTSUPP
 *   foldersync  fsync, fdatasync of a folder         EINVAL
 *
 * ERRNO is a name (EPERM, EINVAL, ENOSYS, EOPNOTSUPP, EXDEV, EACCES, EMLINK)
 * or a number. The spec is read from TOV_LACKING at load; a program changes
 * it with the functions below, found by dlsym(RTLD_DEFAULT, ...):
 *
 *     int lackingshim_set(const char* spec);      0, or -1 for a spec it cannot read
 *     unsigned long lackingshim_refused(void);    calls refused since the last set
 *     unsigned long lackingshim_writes(void);     write, pwrite calls since the last set
 *
 * Preloaded in front of another shim (the crash recorder), a refused call
 * never reaches it, as it never reaches the disk.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define LS_EXPORT __attribute__((visibility("default")))

enum { LS_LINK, LS_NOREPLACE, LS_FALLOCATE, LS_COPYRANGE, LS_FOLDERSYNC, LS_FEATURES };

static const struct {
    const char* name;
    int usual;
} ls_features[LS_FEATURES] = {
    {"link", EPERM},           {"noreplace", EINVAL},  {"fallocate", EOPNOTSUPP},
    {"copyrange", EOPNOTSUPP}, {"foldersync", EINVAL},
};

static const struct {
    const char* name;
    int value;
} ls_errnos[] = {
    {"EPERM", EPERM}, {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"EXDEV", EXDEV}, {"EACCES", EACCES}, {"EMLINK", EMLINK},
};

/* The error each feature answers, 0 where it is there. */
static atomic_int ls_lacking[LS_FEATURES];
static atomic_ulong ls_refused;
static atomic_ulong ls_writes;

#define LS_REAL(ret, name, args) static ret(*real_##name) args;
LS_REAL(int, link, (const char*, const char*))
LS_REAL(int, linkat, (int, const char*, int, const char*, int))
LS_REAL(int, renameat2, (int, const char*, int, const char*, unsigned))
LS_REAL(int, fallocate, (int, int, off_t, off_t))
LS_REAL(int, fallocate64, (int, int, off_t, off_t))
LS_REAL(int, posix_fallocate, (int, off_t, off_t))
LS_REAL(int, posix_fallocate64, (int, off_t, off_t))
LS_REAL(ssize_t, copy_file_range, (int, off_t*, int, off_t*, size_t, unsigned))
LS_REAL(int, fsync, (int))
LS_REAL(int, fdatasync, (int))
LS_REAL(ssize_t, write, (int, const void*, size_t))
LS_REAL(ssize_t, pwrite, (int, const void*, size_t, off_t))
LS_REAL(ssize_t, pwrite64, (int, const void*, size_t, off_t))
LS_REAL(ssize_t, pread, (int, void*, size_t, off_t))
#undef LS_REAL

static atomic_int ls_resolved;

static void ls_resolve(void) {
#define LS_LOOKUP(name) real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name);
    LS_LOOKUP(link) LS_LOOKUP(linkat) LS_LOOKUP(renameat2) LS_LOOKUP(fallocate) LS_LOOKUP(fallocate64);
    LS_LOOKUP(posix_fallocate) LS_LOOKUP(posix_fallocate64) LS_LOOKUP(copy_file_range) LS_LOOKUP(fsync);
    LS_LOOKUP(fdatasync) LS_LOOKUP(write) LS_LOOKUP(pwrite) LS_LOOKUP(pwrite64) LS_LOOKUP(pread);
#undef LS_LOOKUP
    atomic_store(&ls_resolved, 1);
}

#define REAL(name) (atomic_load(&ls_resolved) ? real_##name : (ls_resolve(), real_##name))

/* The error the call answers when its feature is lacking, else 0. */
static int ls_refuse(int feature) {
    const int error = atomic_load_explicit(&ls_lacking[feature], memory_order_relaxed);
    if (error != 0) atomic_fetch_add(&ls_refused, 1);
    return error;
}

static int ls_errno_of(const char* text, size_t n) {
    if (n > 0 && text[0] >= '0' && text[0] <= '9') return atoi(text);
    for (size_t i = 0; i < sizeof ls_errnos / sizeof ls_errnos[0]; ++i)
        if (strlen(ls_errnos[i].name) == n && strncmp(text, ls_errnos[i].name, n) == 0)
            return ls_errnos[i].value;
    return -1;
}

LS_EXPORT int lackingshim_set(const char* spec) {
    int lacking[LS_FEATURES] = {0};
    for (const char* at = spec ? spec : ""; *at;) {
        const size_t n = strcspn(at, ",");
        const size_t nameLength = strcspn(at, ",=");
        int error = 0;
        if (nameLength < n && (error = ls_errno_of(at + nameLength + 1, n - nameLength - 1)) <= 0) return -1;
        const int all = nameLength == 3 && strncmp(at, "all", 3) == 0;
        int found = 0;
        for (int f = 0; f < LS_FEATURES; ++f) {
            if (!all && (strlen(ls_features[f].name) != nameLength ||
                         strncmp(at, ls_features[f].name, nameLength) != 0))
                continue;
            lacking[f] = error ? error : ls_features[f].usual;
            found = 1;
        }
        if (!found) return -1;
        at += n;
        if (*at == ',') ++at;
    }
    for (int f = 0; f < LS_FEATURES; ++f) atomic_store(&ls_lacking[f], lacking[f]);
    atomic_store(&ls_refused, 0);
    atomic_store(&ls_writes, 0);
    return 0;
}

LS_EXPORT unsigned long lackingshim_refused(void) {
    return atomic_load(&ls_refused);
}

LS_EXPORT unsigned long lackingshim_writes(void) {
    return atomic_load(&ls_writes);
}

__attribute__((constructor)) static void ls_init(void) {
    ls_resolve();
    const char* spec = getenv("TOV_LACKING");
    if (spec && lackingshim_set(spec) != 0) {
        static const char text[] = "lackingshim: TOV_LACKING not understood\n";
        (void)!REAL(write)(2, text, sizeof text - 1);
        _exit(2);
    }
}

/* ---- hard links ---- */

LS_EXPORT int link(const char* from, const char* to) {
    const int error = ls_refuse(LS_LINK);
    if (error) return errno = error, -1;
    return REAL(link)(from, to);
}

LS_EXPORT int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    const int error = ls_refuse(LS_LINK);
    if (error) return errno = error, -1;
    return REAL(linkat)(fromFolder, from, toFolder, to, flags);
}

/* ---- renames that never replace ---- */

LS_EXPORT int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    const int error = flags != 0 ? ls_refuse(LS_NOREPLACE) : 0;
    if (error) return errno = error, -1;
    return REAL(renameat2)(fromFolder, from, toFolder, to, flags);
}

/* ---- space taken ahead ---- */

LS_EXPORT int fallocate(int fd, int mode, off_t offset, off_t length) {
    const int error = ls_refuse(LS_FALLOCATE);
    if (error) return errno = error, -1;
    return REAL(fallocate)(fd, mode, offset, length);
}

LS_EXPORT int fallocate64(int fd, int mode, off_t offset, off_t length) {
    const int error = ls_refuse(LS_FALLOCATE);
    if (error) return errno = error, -1;
    return REAL(fallocate64)(fd, mode, offset, length);
}

/* What the C library's posix_fallocate does where the file system has no
 * fallocate: a zero byte written in every 4 KiB block that reads as zero. */
static int ls_emulated_fallocate(int fd, off_t offset, off_t length) {
    if (offset < 0 || length <= 0) return EINVAL;
    struct stat status;
    if (fstat(fd, &status) != 0) return errno;
    const off_t block = 4096;
    /* The last byte written is the range's last: the file ends there at least. */
    for (off_t at = offset + (length - 1) % block, left = length; left > 0; at += block, left -= block) {
        if (at < status.st_size) {
            unsigned char c = 0;
            const ssize_t got = REAL(pread)(fd, &c, 1, at);
            if (got < 0) return errno;
            if (got == 1 && c != 0) continue;
        }
        atomic_fetch_add(&ls_writes, 1);
        if (REAL(pwrite)(fd, "", 1, at) != 1) return errno ? errno : EIO;
    }
    return 0;
}

LS_EXPORT int posix_fallocate(int fd, off_t offset, off_t length) {
    if (atomic_load(&ls_lacking[LS_FALLOCATE]) != 0) return ls_emulated_fallocate(fd, offset, length);
    return REAL(posix_fallocate)(fd, offset, length);
}

LS_EXPORT int posix_fallocate64(int fd, off_t offset, off_t length) {
    if (atomic_load(&ls_lacking[LS_FALLOCATE]) != 0) return ls_emulated_fallocate(fd, offset, length);
    return REAL(posix_fallocate64)(fd, offset, length);
}

/* ---- copies in the kernel ---- */

LS_EXPORT ssize_t copy_file_range(int from, off_t* fromOffset, int to, off_t* toOffset, size_t n,
                                  unsigned flags) {
    const int error = ls_refuse(LS_COPYRANGE);
    if (error) return errno = error, -1;
    return REAL(copy_file_range)(from, fromOffset, to, toOffset, n, flags);
}

/* ---- syncs of a folder ---- */

static int ls_folder_refused(int fd) {
    if (atomic_load_explicit(&ls_lacking[LS_FOLDERSYNC], memory_order_relaxed) == 0) return 0;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) return 0;
    return ls_refuse(LS_FOLDERSYNC);
}

LS_EXPORT int fsync(int fd) {
    const int error = ls_folder_refused(fd);
    if (error) return errno = error, -1;
    return REAL(fsync)(fd);
}

LS_EXPORT int fdatasync(int fd) {
    const int error = ls_folder_refused(fd);
    if (error) return errno = error, -1;
    return REAL(fdatasync)(fd);
}

/* ---- writes, counted ---- */

LS_EXPORT ssize_t write(int fd, const void* in, size_t n) {
    atomic_fetch_add_explicit(&ls_writes, 1, memory_order_relaxed);
    return REAL(write)(fd, in, n);
}

LS_EXPORT ssize_t pwrite(int fd, const void* in, size_t n, off_t at) {
    atomic_fetch_add_explicit(&ls_writes, 1, memory_order_relaxed);
    return REAL(pwrite)(fd, in, n, at);
}

LS_EXPORT ssize_t pwrite64(int fd, const void* in, size_t n, off_t at) {
    atomic_fetch_add_explicit(&ls_writes, 1, memory_order_relaxed);
    return REAL(pwrite64)(fd, in, n, at);
}
