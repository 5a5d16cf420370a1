/*
 * crashrecorder: a preloaded library that writes down every call of a
 * program that changes a file or a folder, with the bytes written, so that
 * a test can rebuild what the disk could hold after a crash at any of them.
 *
 * Build: the CMake target tov_crashrecorder (tests/fault/shim), a shared
 * library libtov_crashrecorder.so in the build tree (tests/fault/shim).
 *
 * Use from a program (the crash driver does this): preload the library, find
 * the two functions with dlsym(RTLD_DEFAULT, ...), and record around the one
 * operation:
 *
 *     int crashrecorder_start(const char* log);  0, or -1 when the log cannot be made
 *     int crashrecorder_stop(void);              0, or -1 when a record was lost
 *
 * Only calls that succeed are recorded, each as one record of the log, in
 * the order they returned (calls of several threads under one lock):
 *
 *     u32 kind, u32 length of path, path, u32 length of second path, second
 *     path, i64 a, i64 b, u64 length of bytes, bytes
 *
 * Paths are absolute (a relative one is taken from the working folder or
 * from the folder a descriptor names). The kinds:
 *
 *     1 create   path: a file that an open made (O_CREAT where none was),
 *                or an empty file made without a name, then linked to one;
 *                a: its device, b: its inode number (0 when not told), so
 *                that a reader of the log can tell what a program that
 *                looked at the file saw
 *     2 write    path, a: offset, bytes: what reached the file (write,
 *                pwrite, the bytes sendfile and copy_file_range moved, and
 *                a shared writable mapping's bytes when it is synced or
 *                unmapped)
 *     3 resize   path, a: the new size (ftruncate, an open with O_TRUNC;
 *                fallocate and posix_fallocate as the size they leave)
 *     4 rename   path -> second path (rename, renameat, renameat2)
 *     5 link     path -> second path (link, linkat)
 *     6 unlink   path (unlink, unlinkat, remove of a file)
 *     7 mkdir    path (mkdir, mkdirat)
 *     8 rmdir    path (rmdir, unlinkat with AT_REMOVEDIR, remove of a folder)
 *     9 sync     path: fsync or fdatasync of a file or of a folder
 *    10 unseen   path: a file written through a stream (fopen for writing),
 *                whose writes happen inside the C library where no
 *                preloaded library sees them
 *    11 exchange path <-> second path (renameat2 with RENAME_EXCHANGE)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#define CR_EXPORT __attribute__((visibility("default")))

enum {
    CR_CREATE = 1,
    CR_WRITE = 2,
    CR_RESIZE = 3,
    CR_RENAME = 4,
    CR_LINK = 5,
    CR_UNLINK = 6,
    CR_MKDIR = 7,
    CR_RMDIR = 8,
    CR_SYNC = 9,
    CR_UNSEEN = 10,
    CR_EXCHANGE = 11,
};

static int cr_log = -1;
static int cr_lost;
static pthread_mutex_t cr_lock = PTHREAD_MUTEX_INITIALIZER;
/* Set while the recorder itself calls into the C library. */
static _Thread_local int cr_inside __attribute__((tls_model("initial-exec")));

#define CR_REAL(ret, name, args) static ret(*real_##name) args;
CR_REAL(int, open, (const char*, int, ...))
CR_REAL(int, open64, (const char*, int, ...))
CR_REAL(int, openat, (int, const char*, int, ...))
CR_REAL(int, openat64, (int, const char*, int, ...))
CR_REAL(int, __open_2, (const char*, int))
CR_REAL(int, __open64_2, (const char*, int))
CR_REAL(int, __openat_2, (int, const char*, int))
CR_REAL(int, __openat64_2, (int, const char*, int))
CR_REAL(int, creat, (const char*, mode_t))
CR_REAL(int, creat64, (const char*, mode_t))
CR_REAL(FILE*, fopen, (const char*, const char*))
CR_REAL(FILE*, fopen64, (const char*, const char*))
CR_REAL(ssize_t, write, (int, const void*, size_t))
CR_REAL(ssize_t, pwrite, (int, const void*, size_t, off_t))
CR_REAL(ssize_t, pwrite64, (int, const void*, size_t, off_t))
CR_REAL(int, ftruncate, (int, off_t))
CR_REAL(int, ftruncate64, (int, off_t))
CR_REAL(int, fallocate, (int, int, off_t, off_t))
CR_REAL(int, fallocate64, (int, int, off_t, off_t))
CR_REAL(int, posix_fallocate, (int, off_t, off_t))
CR_REAL(int, posix_fallocate64, (int, off_t, off_t))
CR_REAL(int, fsync, (int))
CR_REAL(int, fdatasync, (int))
CR_REAL(int, rename, (const char*, const char*))
CR_REAL(int, renameat, (int, const char*, int, const char*))
CR_REAL(int, renameat2, (int, const char*, int, const char*, unsigned))
CR_REAL(int, link, (const char*, const char*))
CR_REAL(int, linkat, (int, const char*, int, const char*, int))
CR_REAL(int, unlink, (const char*))
CR_REAL(int, unlinkat, (int, const char*, int))
CR_REAL(int, remove, (const char*))
CR_REAL(int, rmdir, (const char*))
CR_REAL(int, mkdir, (const char*, mode_t))
CR_REAL(int, mkdirat, (int, const char*, mode_t))
CR_REAL(ssize_t, sendfile, (int, int, off_t*, size_t))
CR_REAL(ssize_t, sendfile64, (int, int, off_t*, size_t))
CR_REAL(ssize_t, copy_file_range, (int, off_t*, int, off_t*, size_t, unsigned))
CR_REAL(void*, mmap, (void*, size_t, int, int, int, off_t))
CR_REAL(void*, mmap64, (void*, size_t, int, int, int, off_t))
CR_REAL(int, munmap, (void*, size_t))
CR_REAL(int, msync, (void*, size_t, int))
#undef CR_REAL

static pthread_once_t cr_once = PTHREAD_ONCE_INIT;

static void cr_resolve(void) {
#define CR_LOOKUP(name) real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name);
    CR_LOOKUP(open) CR_LOOKUP(open64) CR_LOOKUP(openat) CR_LOOKUP(openat64) CR_LOOKUP(__open_2);
    CR_LOOKUP(__open64_2) CR_LOOKUP(__openat_2) CR_LOOKUP(__openat64_2) CR_LOOKUP(creat);
    CR_LOOKUP(creat64) CR_LOOKUP(fopen) CR_LOOKUP(fopen64) CR_LOOKUP(write) CR_LOOKUP(pwrite);
    CR_LOOKUP(pwrite64) CR_LOOKUP(ftruncate) CR_LOOKUP(ftruncate64) CR_LOOKUP(fallocate);
    CR_LOOKUP(fallocate64) CR_LOOKUP(posix_fallocate) CR_LOOKUP(posix_fallocate64) CR_LOOKUP(fsync);
    CR_LOOKUP(fdatasync) CR_LOOKUP(rename) CR_LOOKUP(renameat) CR_LOOKUP(renameat2) CR_LOOKUP(link);
    CR_LOOKUP(linkat) CR_LOOKUP(unlink) CR_LOOKUP(unlinkat) CR_LOOKUP(remove) CR_LOOKUP(rmdir);
    CR_LOOKUP(mkdir) CR_LOOKUP(mkdirat) CR_LOOKUP(sendfile) CR_LOOKUP(sendfile64);
    CR_LOOKUP(copy_file_range) CR_LOOKUP(mmap) CR_LOOKUP(mmap64) CR_LOOKUP(munmap) CR_LOOKUP(msync);
#undef CR_LOOKUP
}

#define REAL(name) (pthread_once(&cr_once, cr_resolve), real_##name)

static int cr_recording(void) {
    return __atomic_load_n(&cr_log, __ATOMIC_ACQUIRE) >= 0 && !cr_inside;
}

/* ---- the log ---- */

static void cr_put(const void* data, size_t n) {
    const char* p = data;
    while (n > 0) {
        long put = syscall(SYS_write, cr_log, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            cr_lost = 1;
            return;
        }
        p += put;
        n -= (size_t)put;
    }
}

static void cr_record(uint32_t kind, const char* path, const char* second, int64_t a, int64_t b,
                      const void* bytes, uint64_t length) {
    const uint32_t first_length = path ? (uint32_t)strlen(path) : 0;
    const uint32_t second_length = second ? (uint32_t)strlen(second) : 0;
    pthread_mutex_lock(&cr_lock);
    if (cr_log >= 0) {
        cr_put(&kind, sizeof kind);
        cr_put(&first_length, sizeof first_length);
        cr_put(path, first_length);
        cr_put(&second_length, sizeof second_length);
        cr_put(second, second_length);
        cr_put(&a, sizeof a);
        cr_put(&b, sizeof b);
        cr_put(&length, sizeof length);
        cr_put(bytes, length);
    }
    pthread_mutex_unlock(&cr_lock);
}

/* ---- paths ---- */

/* The folder a descriptor (or AT_FDCWD) names, into `out`. */
static int cr_folder(int dir, char* out, size_t size) {
    if (dir == AT_FDCWD) return getcwd(out, size) ? 0 : -1;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0) return -1;
    out[n] = 0;
    return 0;
}

static void cr_absolute(int dir, const char* path, char* out, size_t size) {
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return;
    }
    char base[PATH_MAX];
    if (cr_folder(dir, base, sizeof base) != 0) base[0] = 0;
    snprintf(out, size, "%s/%s", base, path);
}

/* The path of an open descriptor; 0 when it names a regular file or a
 * folder (and *folder says which). */
static int cr_descriptor(int fd, char* out, size_t size, int* folder) {
    struct stat status;
    if (fstat(fd, &status) != 0) return -1;
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return -1;
    if (folder) *folder = S_ISDIR(status.st_mode);
    return cr_folder(fd, out, size);
}

static int cr_exists(int dir, const char* path) {
    struct stat status;
    return fstatat(dir, path, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

/* ---- opens ---- */

static int cr_opened(int result, int dir, const char* path, int flags, int existed) {
    if (result < 0 || !cr_recording()) return result;
    const int saved = errno;
    cr_inside = 1;
    char absolute[PATH_MAX];
    cr_absolute(dir, path, absolute, sizeof absolute);
    if ((flags & O_CREAT) && !existed) {
        struct stat status;
        const int told = fstat(result, &status) == 0;
        cr_record(CR_CREATE, absolute, NULL, told ? (int64_t)status.st_dev : 0,
                  told ? (int64_t)status.st_ino : 0, NULL, 0);
    }
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && existed)
        cr_record(CR_RESIZE, absolute, NULL, 0, 0, NULL, 0);
    cr_inside = 0;
    errno = saved;
    return result;
}

#define CR_MODE_ARG(flags, mode)             \
    mode_t mode = 0;                         \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
        va_list args;                        \
        va_start(args, flags);               \
        mode = (mode_t)va_arg(args, int);    \
        va_end(args);                        \
    }

#define CR_OPEN(dir, path, flags, call)                                                     \
    do {                                                                                    \
        const int existed = cr_recording() && ((flags)&O_CREAT) ? cr_exists(dir, path) : 1; \
        const int result = call;                                                            \
        return cr_opened(result, dir, path, flags, existed);                                \
    } while (0)

CR_EXPORT int open(const char* path, int flags, ...) {
    CR_MODE_ARG(flags, mode);
    CR_OPEN(AT_FDCWD, path, flags, REAL(open)(path, flags, mode));
}
CR_EXPORT int open64(const char* path, int flags, ...) {
    CR_MODE_ARG(flags, mode);
    CR_OPEN(AT_FDCWD, path, flags, REAL(open64)(path, flags, mode));
}
CR_EXPORT int openat(int dir, const char* path, int flags, ...) {
    CR_MODE_ARG(flags, mode);
    CR_OPEN(dir, path, flags, REAL(openat)(dir, path, flags, mode));
}
CR_EXPORT int openat64(int dir, const char* path, int flags, ...) {
    CR_MODE_ARG(flags, mode);
    CR_OPEN(dir, path, flags, REAL(openat64)(dir, path, flags, mode));
}
CR_EXPORT int __open_2(const char* path, int flags) {
    CR_OPEN(AT_FDCWD, path, flags, REAL(__open_2)(path, flags));
}
CR_EXPORT int __open64_2(const char* path, int flags) {
    CR_OPEN(AT_FDCWD, path, flags, REAL(__open64_2)(path, flags));
}
CR_EXPORT int __openat_2(int dir, const char* path, int flags) {
    CR_OPEN(dir, path, flags, REAL(__openat_2)(dir, path, flags));
}
CR_EXPORT int __openat64_2(int dir, const char* path, int flags) {
    CR_OPEN(dir, path, flags, REAL(__openat64_2)(dir, path, flags));
}
CR_EXPORT int creat(const char* path, mode_t mode) {
    CR_OPEN(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, REAL(creat)(path, mode));
}
CR_EXPORT int creat64(const char* path, mode_t mode) {
    CR_OPEN(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, REAL(creat64)(path, mode));
}

static FILE* cr_stream(FILE* file, const char* path, const char* mode) {
    if (!file || !cr_recording() || (mode[0] == 'r' && !strchr(mode, '+'))) return file;
    const int saved = errno;
    cr_inside = 1;
    char absolute[PATH_MAX];
    cr_absolute(AT_FDCWD, path, absolute, sizeof absolute);
    cr_record(CR_UNSEEN, absolute, NULL, 0, 0, NULL, 0);
    cr_inside = 0;
    errno = saved;
    return file;
}
CR_EXPORT FILE* fopen(const char* path, const char* mode) {
    return cr_stream(REAL(fopen)(path, mode), path, mode);
}
CR_EXPORT FILE* fopen64(const char* path, const char* mode) {
    return cr_stream(REAL(fopen64)(path, mode), path, mode);
}

/* ---- data ---- */

static void cr_wrote(int fd, int64_t offset, const void* bytes, ssize_t n) {
    if (n <= 0 || !cr_recording()) return;
    const int saved = errno;
    cr_inside = 1;
    char path[PATH_MAX];
    int folder = 0;
    if (cr_descriptor(fd, path, sizeof path, &folder) == 0 && !folder)
        cr_record(CR_WRITE, path, NULL, offset, 0, bytes, (uint64_t)n);
    cr_inside = 0;
    errno = saved;
}

/* Where a write() on `fd` lands. */
static int64_t cr_position(int fd) {
    if (fcntl(fd, F_GETFL) & O_APPEND) {
        struct stat status;
        return fstat(fd, &status) == 0 ? (int64_t)status.st_size : -1;
    }
    return (int64_t)lseek(fd, 0, SEEK_CUR);
}

CR_EXPORT ssize_t write(int fd, const void* data, size_t n) {
    if (!cr_recording()) return REAL(write)(fd, data, n);
    const int64_t at = cr_position(fd);
    const ssize_t put = REAL(write)(fd, data, n);
    if (at >= 0) cr_wrote(fd, at, data, put);
    return put;
}
CR_EXPORT ssize_t pwrite(int fd, const void* data, size_t n, off_t at) {
    const ssize_t put = REAL(pwrite)(fd, data, n, at);
    cr_wrote(fd, at, data, put);
    return put;
}
CR_EXPORT ssize_t pwrite64(int fd, const void* data, size_t n, off_t at) {
    const ssize_t put = REAL(pwrite64)(fd, data, n, at);
    cr_wrote(fd, at, data, put);
    return put;
}

static void cr_resized(int fd, int64_t size) {
    if (!cr_recording()) return;
    const int saved = errno;
    cr_inside = 1;
    char path[PATH_MAX];
    int folder = 0;
    if (cr_descriptor(fd, path, sizeof path, &folder) == 0 && !folder)
        cr_record(CR_RESIZE, path, NULL, size, 0, NULL, 0);
    cr_inside = 0;
    errno = saved;
}

CR_EXPORT int ftruncate(int fd, off_t size) {
    const int result = REAL(ftruncate)(fd, size);
    if (result == 0) cr_resized(fd, size);
    return result;
}
CR_EXPORT int ftruncate64(int fd, off_t size) {
    const int result = REAL(ftruncate64)(fd, size);
    if (result == 0) cr_resized(fd, size);
    return result;
}

/* The size an allocation leaves (it never shrinks a file). */
static void cr_allocated(int fd, int keep_size) {
    if (keep_size || !cr_recording()) return;
    struct stat status;
    if (fstat(fd, &status) == 0) cr_resized(fd, (int64_t)status.st_size);
}
CR_EXPORT int fallocate(int fd, int mode, off_t at, off_t n) {
    const int result = REAL(fallocate)(fd, mode, at, n);
    if (result == 0) cr_allocated(fd, mode & FALLOC_FL_KEEP_SIZE);
    return result;
}
CR_EXPORT int fallocate64(int fd, int mode, off_t at, off_t n) {
    const int result = REAL(fallocate64)(fd, mode, at, n);
    if (result == 0) cr_allocated(fd, mode & FALLOC_FL_KEEP_SIZE);
    return result;
}
CR_EXPORT int posix_fallocate(int fd, off_t at, off_t n) {
    const int result = REAL(posix_fallocate)(fd, at, n);
    if (result == 0) cr_allocated(fd, 0);
    return result;
}
CR_EXPORT int posix_fallocate64(int fd, off_t at, off_t n) {
    const int result = REAL(posix_fallocate64)(fd, at, n);
    if (result == 0) cr_allocated(fd, 0);
    return result;
}

/* Bytes one descriptor handed to another inside the kernel: read back from
 * the source, which a copy opens for reading. */
static void cr_moved(int to, int64_t to_at, int from, int64_t from_at, ssize_t n) {
    if (n <= 0 || !cr_recording() || to_at < 0 || from_at < 0) return;
    const int saved = errno;
    cr_inside = 1;
    char* bytes = malloc((size_t)n);
    if (bytes && pread(from, bytes, (size_t)n, from_at) == n) {
        cr_inside = 0;
        cr_wrote(to, to_at, bytes, n);
    } else {
        cr_lost = 1;
    }
    free(bytes);
    cr_inside = 0;
    errno = saved;
}

CR_EXPORT ssize_t sendfile(int to, int from, off_t* offset, size_t n) {
    const int64_t to_at = cr_recording() ? cr_position(to) : -1;
    const int64_t from_at = offset ? *offset : (cr_recording() ? lseek(from, 0, SEEK_CUR) : -1);
    const ssize_t moved = REAL(sendfile)(to, from, offset, n);
    cr_moved(to, to_at, from, from_at, moved);
    return moved;
}
CR_EXPORT ssize_t sendfile64(int to, int from, off_t* offset, size_t n) {
    const int64_t to_at = cr_recording() ? cr_position(to) : -1;
    const int64_t from_at = offset ? *offset : (cr_recording() ? lseek(from, 0, SEEK_CUR) : -1);
    const ssize_t moved = REAL(sendfile64)(to, from, offset, n);
    cr_moved(to, to_at, from, from_at, moved);
    return moved;
}
CR_EXPORT ssize_t copy_file_range(int from, off_t* from_offset, int to, off_t* to_offset, size_t n,
                                  unsigned flags) {
    const int recording = cr_recording();
    const int64_t from_at = from_offset ? *from_offset : (recording ? lseek(from, 0, SEEK_CUR) : -1);
    const int64_t to_at = to_offset ? *to_offset : (recording ? cr_position(to) : -1);
    const ssize_t moved = REAL(copy_file_range)(from, from_offset, to, to_offset, n, flags);
    cr_moved(to, to_at, from, from_at, moved);
    return moved;
}

/* ---- shared writable mappings: their bytes count as written when they
 * are synced or unmapped ---- */

#define CR_MAPPINGS 256
static struct {
    char* address;
    size_t length;
    int64_t offset;
    char path[PATH_MAX];
} cr_maps[CR_MAPPINGS];

static void cr_mapped(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    if (address == MAP_FAILED || !(flags & MAP_SHARED) || !(protection & PROT_WRITE) || !cr_recording())
        return;
    const int saved = errno;
    cr_inside = 1;
    char path[PATH_MAX];
    int folder = 0;
    if (cr_descriptor(fd, path, sizeof path, &folder) == 0 && !folder) {
        pthread_mutex_lock(&cr_lock);
        int k = 0;
        while (k < CR_MAPPINGS && cr_maps[k].address) ++k;
        if (k == CR_MAPPINGS) {
            cr_lost = 1;
        } else {
            cr_maps[k].address = address;
            cr_maps[k].length = length;
            cr_maps[k].offset = offset;
            snprintf(cr_maps[k].path, sizeof cr_maps[k].path, "%s", path);
        }
        pthread_mutex_unlock(&cr_lock);
    }
    cr_inside = 0;
    errno = saved;
}

/* Records the mapped bytes of [address, address + length); forgets the
 * mapping when `forget`. */
static void cr_mapped_bytes(void* address, size_t length, int forget) {
    if (cr_log < 0) return;
    char* start = address;
    for (int k = 0; k < CR_MAPPINGS; ++k) {
        pthread_mutex_lock(&cr_lock);
        char* base = cr_maps[k].address;
        const size_t size = cr_maps[k].length;
        pthread_mutex_unlock(&cr_lock);
        if (!base || start >= base + size || start + length <= base) continue;
        char* from = start > base ? start : base;
        char* to = start + length < base + size ? start + length : base + size;
        if (!cr_inside)
            cr_record(CR_WRITE, cr_maps[k].path, NULL, cr_maps[k].offset + (from - base), 0, from,
                      (uint64_t)(to - from));
        if (forget && from == base && to == base + size) {
            pthread_mutex_lock(&cr_lock);
            cr_maps[k].address = NULL;
            pthread_mutex_unlock(&cr_lock);
        }
    }
}

CR_EXPORT void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    void* result = REAL(mmap)(address, length, protection, flags, fd, offset);
    cr_mapped(result, length, protection, flags, fd, offset);
    return result;
}
CR_EXPORT void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    void* result = REAL(mmap64)(address, length, protection, flags, fd, offset);
    cr_mapped(result, length, protection, flags, fd, offset);
    return result;
}
CR_EXPORT int munmap(void* address, size_t length) {
    cr_mapped_bytes(address, length, 1);
    return REAL(munmap)(address, length);
}
CR_EXPORT int msync(void* address, size_t length, int flags) {
    cr_mapped_bytes(address, length, 0);
    return REAL(msync)(address, length, flags);
}

/* ---- names ---- */

static void cr_named(uint32_t kind, int dir, const char* path, int second_dir, const char* second) {
    if (!cr_recording()) return;
    const int saved = errno;
    cr_inside = 1;
    char first[PATH_MAX];
    char other[PATH_MAX];
    cr_absolute(dir, path, first, sizeof first);
    if (second) cr_absolute(second_dir, second, other, sizeof other);
    cr_record(kind, first, second ? other : NULL, 0, 0, NULL, 0);
    cr_inside = 0;
    errno = saved;
}

CR_EXPORT int rename(const char* from, const char* to) {
    const int result = REAL(rename)(from, to);
    if (result == 0) cr_named(CR_RENAME, AT_FDCWD, from, AT_FDCWD, to);
    return result;
}
CR_EXPORT int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    const int result = REAL(renameat)(from_dir, from, to_dir, to);
    if (result == 0) cr_named(CR_RENAME, from_dir, from, to_dir, to);
    return result;
}
CR_EXPORT int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    const int result = REAL(renameat2)(from_dir, from, to_dir, to, flags);
    if (result == 0)
        cr_named((flags & RENAME_EXCHANGE) ? CR_EXCHANGE : CR_RENAME, from_dir, from, to_dir, to);
    return result;
}
CR_EXPORT int link(const char* from, const char* to) {
    const int result = REAL(link)(from, to);
    if (result == 0) cr_named(CR_LINK, AT_FDCWD, from, AT_FDCWD, to);
    return result;
}
CR_EXPORT int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    const int result = REAL(linkat)(from_dir, from, to_dir, to, flags);
    if (result != 0) return result;
    /* A file made without a name (O_TMPFILE), linked to its first name
       through its descriptor's entry under /proc: to the disk, a create. */
    if (from_dir == AT_FDCWD && strncmp(from, "/proc/self/fd/", 14) == 0 && (flags & AT_SYMLINK_FOLLOW)) {
        if (cr_recording()) {
            const int saved = errno;
            cr_inside = 1;
            char path[PATH_MAX];
            cr_absolute(to_dir, to, path, sizeof path);
            struct stat status;
            const int told = fstatat(to_dir, to, &status, AT_SYMLINK_NOFOLLOW) == 0;
            cr_record(CR_CREATE, path, NULL, told ? (int64_t)status.st_dev : 0,
                      told ? (int64_t)status.st_ino : 0, NULL, 0);
            cr_inside = 0;
            errno = saved;
        }
    } else
        cr_named(CR_LINK, from_dir, from, to_dir, to);
    return result;
}
CR_EXPORT int unlink(const char* path) {
    const int result = REAL(unlink)(path);
    if (result == 0) cr_named(CR_UNLINK, AT_FDCWD, path, AT_FDCWD, NULL);
    return result;
}
CR_EXPORT int unlinkat(int dir, const char* path, int flags) {
    const int result = REAL(unlinkat)(dir, path, flags);
    if (result == 0) cr_named((flags & AT_REMOVEDIR) ? CR_RMDIR : CR_UNLINK, dir, path, AT_FDCWD, NULL);
    return result;
}
CR_EXPORT int remove(const char* path) {
    struct stat status;
    const int folder = cr_recording() && lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
    const int result = REAL(remove)(path);
    if (result == 0) cr_named(folder ? CR_RMDIR : CR_UNLINK, AT_FDCWD, path, AT_FDCWD, NULL);
    return result;
}
CR_EXPORT int rmdir(const char* path) {
    const int result = REAL(rmdir)(path);
    if (result == 0) cr_named(CR_RMDIR, AT_FDCWD, path, AT_FDCWD, NULL);
    return result;
}
CR_EXPORT int mkdir(const char* path, mode_t mode) {
    const int result = REAL(mkdir)(path, mode);
    if (result == 0) cr_named(CR_MKDIR, AT_FDCWD, path, AT_FDCWD, NULL);
    return result;
}
CR_EXPORT int mkdirat(int dir, const char* path, mode_t mode) {
    const int result = REAL(mkdirat)(dir, path, mode);
    if (result == 0) cr_named(CR_MKDIR, dir, path, AT_FDCWD, NULL);
    return result;
}

/* ---- syncs ---- */

static void cr_synced(int fd) {
    if (!cr_recording()) return;
    const int saved = errno;
    cr_inside = 1;
    char path[PATH_MAX];
    int folder = 0;
    if (cr_descriptor(fd, path, sizeof path, &folder) == 0)
        cr_record(CR_SYNC, path, NULL, folder, 0, NULL, 0);
    cr_inside = 0;
    errno = saved;
}
CR_EXPORT int fsync(int fd) {
    const int result = REAL(fsync)(fd);
    if (result == 0) cr_synced(fd);
    return result;
}
CR_EXPORT int fdatasync(int fd) {
    const int result = REAL(fdatasync)(fd);
    if (result == 0) cr_synced(fd);
    return result;
}

/* ---- control ---- */

CR_EXPORT int crashrecorder_start(const char* log) {
    pthread_once(&cr_once, cr_resolve);
    cr_inside = 1;
    const int fd = REAL(open)(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cr_inside = 0;
    if (fd < 0) return -1;
    cr_lost = 0;
    memset(cr_maps, 0, sizeof cr_maps);
    __atomic_store_n(&cr_log, fd, __ATOMIC_RELEASE);
    return 0;
}

CR_EXPORT int crashrecorder_stop(void) {
    pthread_mutex_lock(&cr_lock);
    const int fd = cr_log;
    __atomic_store_n(&cr_log, -1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&cr_lock);
    if (fd >= 0) syscall(SYS_close, fd);
    return cr_lost ? -1 : 0;
}
