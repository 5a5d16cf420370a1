/*
 * faultshim: a preloaded library that makes one chosen system call (or one
 * allocation) fail, so that a test can see what a program does with an I/O
 * error, a short transfer or an out-of-memory at exactly that point.
 *
 * Build: the CMake target tov_faultshim (tests/fault), a shared library
 * libtov_faultshim.so in the build tree (tests/fault/shim).
 *
 * Use from a program (the fault driver does this): preload the library, find
 * the functions below with dlsym(RTLD_DEFAULT, ...), build the fixtures,
 * then arm around the one operation, disarm, and look at the counts:
 *
 *     LD_PRELOAD=build/release/tests/fault/libtov_faultshim.so ./program
 *
 *     int faultshim_arm(const char* spec);   0, or -1 for a spec it cannot read
 *     int faultshim_disarm(void);            1 when the fault was injected
 *     unsigned long faultshim_count(const char* kind);   calls since arm
 *     size_t faultshim_counts(char* text, size_t size);  "pread=12 open=3 ..."
 *     void faultshim_hold(int on);           1: calls of this thread are neither
 *                                            counted nor failed until 0 (the
 *                                            driver's own bookkeeping)
 *     void faultshim_notes(int fd);          where to write what each injected
 *                                            fault hit (-1: nowhere, the default)
 *
 * The notes, a line each, written at the fault itself (so that a process the
 * fault kills has written them too):
 *     faultshim: close of a read-only descriptor   (or: of a descriptor open for writing;
 *                                                  a writers' lock file counts as read-only)
 *     faultshim: sync of a folder                  a failed fsync or fdatasync of a folder
 *     faultshim: frame OBJECT 0xOFFSET             the failed allocation's caller, then
 *                                                  its callers, innermost first, the
 *                                                  shim's own frames left out; OFFSET is
 *                                                  the return address within OBJECT
 *                                                  (addr2line -f -C -e OBJECT OFFSET-1)
 * The stack is noted for the Nth allocation only, not for those after it ("N+").
 * From that failed allocation on, a crash (SIGSEGV, SIGBUS, SIGABRT, SIGILL,
 * SIGFPE) is noted too, as the stack of the signal's handler, which then
 * lets the signal end the process as it would have:
 *     faultshim: crash frame OBJECT 0xOFFSET       innermost first: the C library's
 *                                                  frames of the signal and of abort,
 *                                                  then the frame that crashed
 *
 * Only calls made while armed are counted (by every thread), so interpreter
 * start-up and fixture building are not.
 *
 * A spec is KIND:N[:WHAT], or "count" to count every kind without failing:
 *   KIND  pread pwrite read write open close stat ftruncate fallocate fsync
 *         rename unlink sendfile copy_file_range fchmod mmap alloc
 *   N     the Nth call of that kind (from 1) fails; "N+" fails it and every
 *         later one (a disk that stays full)
 *   WHAT  an errno name (EIO, ENOSPC, EMFILE, ENOMEM, EINTR, EACCES, EDQUOT,
 *         ENFILE, EBADF, EROFS, EPERM, ENOENT, EXDEV, EFBIG, EAGAIN) or number
 *         (default EIO; alloc always fails with a null pointer and ENOMEM), or
 *         "short": a read or write moves half of the bytes asked for (at
 *         least one), the call itself succeeding
 * Which library functions count as which kind (glibc 2.36, where a library
 * call that makes the system call inside libc cannot be seen from outside):
 *   open      open open64 openat openat64 __open_2 __open64_2 __openat_2
 *             __openat64_2 creat creat64 fopen fopen64 (fopen's openat is internal)
 *   close     close fclose
 *   stat      stat stat64 lstat lstat64 fstat fstat64 fstatat fstatat64
 *             (newfstatat) statx __xstat __lxstat __fxstat __fxstatat (and 64)
 *   pread     pread pread64          pwrite   pwrite pwrite64
 *   read      read                   write    write
 *   ftruncate ftruncate ftruncate64  fallocate fallocate fallocate64
 *             posix_fallocate posix_fallocate64
 *   fsync     fsync fdatasync        rename   rename renameat renameat2
 *   unlink    unlink unlinkat remove sendfile sendfile sendfile64
 *   copy_file_range                  fchmod   fchmod fchmodat
 *   mmap      mmap mmap64
 *   alloc     malloc calloc realloc posix_memalign aligned_alloc memalign
 *             (operator new calls malloc)
 * libstdc++'s std::filesystem::copy_file uses sendfile, its status calls
 * stat/lstat, fstream opens with fopen: all seen here.
 *
 * For a diagnosis by hand, without a driver: FAULTSHIM=SPEC arms at load
 * (counting from the program's first call), and FAULTSHIM_REPORT=1 prints
 * the counts and whether the fault fired to standard error at exit (and the
 * notes, as they come):
 *
 *     FAULTSHIM=pread:6:EIO FAULTSHIM_REPORT=1 LD_PRELOAD=.../libtov_faultshim.so prog
 *     FAULTSHIM=count FAULTSHIM_REPORT=1 LD_PRELOAD=.../libtov_faultshim.so prog
 *
 * Under AddressSanitizer preload the sanitizer's runtime first
 * (LD_PRELOAD="libasan.so.8 libtov_faultshim.so"): the system calls are then
 * seen after the sanitizer's own interceptors, but the sanitizer's allocator
 * answers every allocation, so "alloc" never counts there.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define FS_EXPORT __attribute__((visibility("default")))

// clang-format off
/* The kinds of call, in the order of the counts' text. */
#define FS_KINDS(X) X(pread) X(pwrite) X(read) X(write) X(open) X(close) X(stat) X(ftruncate) X(fallocate) X(fsync) X(rename) X(unlink) X(sendfile) X(copy_file_range) X(fchmod) X(mmap) X(alloc)
// clang-format on

enum FsKind {
#define FS_ENUM(name) FS_##name,
    FS_KINDS(FS_ENUM)
#undef FS_ENUM
        FS_KIND_COUNT
};

static const char* const fs_kind_names[FS_KIND_COUNT] = {
#define FS_NAME(name) #name,
    FS_KINDS(FS_NAME)
#undef FS_NAME
};

enum { FS_FAIL = 1, FS_SHORT = 2 };

static atomic_int fs_armed;
/* Initial-exec: the preloaded library's slot is in static TLS, so touching it
 * from malloc never allocates. */
static _Thread_local int fs_held __attribute__((tls_model("initial-exec")));
static atomic_ulong fs_counts[FS_KIND_COUNT];
static atomic_int fs_fired;
static int fs_kind = -1; /* -1: count only */
static unsigned long fs_nth;
static int fs_onward;
static int fs_action;
static int fs_errno;
static int fs_note_fd = -1;
static char fs_program[4096]; /* the main program, which the loader names by argv[0] or not at all */
static void* fs_own_base;     /* this library's load address */

static void fs_note_stack(void);
static void fs_watch_crashes(void);

/* What the call must do: 0 go on, FS_FAIL or FS_SHORT. */
static int fs_check(enum FsKind kind) {
    if (!atomic_load_explicit(&fs_armed, memory_order_relaxed) || fs_held) return 0;
    unsigned long n = atomic_fetch_add(&fs_counts[kind], 1) + 1;
    if ((int)kind != fs_kind) return 0;
    if (n == fs_nth || (fs_onward && n > fs_nth)) {
        atomic_store(&fs_fired, 1);
        if (kind == FS_alloc && n == fs_nth) {
            fs_note_stack();
            fs_watch_crashes();
        }
        return fs_action;
    }
    return 0;
}

/* ---- the real functions, looked up once at load ---- */

#define FS_REAL(ret, name, args) static ret(*real_##name) args;
FS_REAL(ssize_t, pread, (int, void*, size_t, off_t))
FS_REAL(ssize_t, pread64, (int, void*, size_t, off_t))
FS_REAL(ssize_t, pwrite, (int, const void*, size_t, off_t))
FS_REAL(ssize_t, pwrite64, (int, const void*, size_t, off_t))
FS_REAL(ssize_t, read, (int, void*, size_t))
FS_REAL(ssize_t, write, (int, const void*, size_t))
FS_REAL(int, open, (const char*, int, ...))
FS_REAL(int, open64, (const char*, int, ...))
FS_REAL(int, openat, (int, const char*, int, ...))
FS_REAL(int, openat64, (int, const char*, int, ...))
FS_REAL(int, __open_2, (const char*, int))
FS_REAL(int, __open64_2, (const char*, int))
FS_REAL(int, __openat_2, (int, const char*, int))
FS_REAL(int, __openat64_2, (int, const char*, int))
FS_REAL(int, creat, (const char*, mode_t))
FS_REAL(int, creat64, (const char*, mode_t))
FS_REAL(FILE*, fopen, (const char*, const char*))
FS_REAL(FILE*, fopen64, (const char*, const char*))
FS_REAL(int, close, (int))
FS_REAL(int, fclose, (FILE*))
FS_REAL(int, stat, (const char*, struct stat*))
FS_REAL(int, stat64, (const char*, struct stat64*))
FS_REAL(int, lstat, (const char*, struct stat*))
FS_REAL(int, lstat64, (const char*, struct stat64*))
FS_REAL(int, fstat, (int, struct stat*))
FS_REAL(int, fstat64, (int, struct stat64*))
FS_REAL(int, fstatat, (int, const char*, struct stat*, int))
FS_REAL(int, fstatat64, (int, const char*, struct stat64*, int))
FS_REAL(int, statx, (int, const char*, int, unsigned, struct statx*))
FS_REAL(int, __xstat, (int, const char*, struct stat*))
FS_REAL(int, __xstat64, (int, const char*, struct stat64*))
FS_REAL(int, __lxstat, (int, const char*, struct stat*))
FS_REAL(int, __lxstat64, (int, const char*, struct stat64*))
FS_REAL(int, __fxstat, (int, int, struct stat*))
FS_REAL(int, __fxstat64, (int, int, struct stat64*))
FS_REAL(int, __fxstatat, (int, int, const char*, struct stat*, int))
FS_REAL(int, __fxstatat64, (int, int, const char*, struct stat64*, int))
FS_REAL(int, ftruncate, (int, off_t))
FS_REAL(int, ftruncate64, (int, off_t))
FS_REAL(int, fallocate, (int, int, off_t, off_t))
FS_REAL(int, fallocate64, (int, int, off_t, off_t))
FS_REAL(int, posix_fallocate, (int, off_t, off_t))
FS_REAL(int, posix_fallocate64, (int, off_t, off_t))
FS_REAL(int, fsync, (int))
FS_REAL(int, fdatasync, (int))
FS_REAL(int, rename, (const char*, const char*))
FS_REAL(int, renameat, (int, const char*, int, const char*))
FS_REAL(int, renameat2, (int, const char*, int, const char*, unsigned))
FS_REAL(int, unlink, (const char*))
FS_REAL(int, unlinkat, (int, const char*, int))
FS_REAL(int, remove, (const char*))
FS_REAL(ssize_t, sendfile, (int, int, off_t*, size_t))
FS_REAL(ssize_t, sendfile64, (int, int, off_t*, size_t))
FS_REAL(ssize_t, copy_file_range, (int, off_t*, int, off_t*, size_t, unsigned))
FS_REAL(int, fchmod, (int, mode_t))
FS_REAL(int, fchmodat, (int, const char*, mode_t, int))
FS_REAL(void*, mmap, (void*, size_t, int, int, int, off_t))
FS_REAL(void*, mmap64, (void*, size_t, int, int, int, off_t))
#undef FS_REAL

/* glibc's own allocator entry points: calling them needs no dlsym, which
 * itself allocates. */
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_int fs_resolved;

static void fs_resolve(void) {
#define FS_LOOKUP(name) real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name);
    FS_LOOKUP(pread) FS_LOOKUP(pread64) FS_LOOKUP(pwrite) FS_LOOKUP(pwrite64) FS_LOOKUP(read);
    FS_LOOKUP(write) FS_LOOKUP(open) FS_LOOKUP(open64) FS_LOOKUP(openat) FS_LOOKUP(openat64);
    FS_LOOKUP(__open_2) FS_LOOKUP(__open64_2) FS_LOOKUP(__openat_2) FS_LOOKUP(__openat64_2);
    FS_LOOKUP(creat) FS_LOOKUP(creat64) FS_LOOKUP(fopen) FS_LOOKUP(fopen64) FS_LOOKUP(close);
    FS_LOOKUP(fclose) FS_LOOKUP(stat) FS_LOOKUP(stat64) FS_LOOKUP(lstat) FS_LOOKUP(lstat64);
    FS_LOOKUP(fstat) FS_LOOKUP(fstat64) FS_LOOKUP(fstatat) FS_LOOKUP(fstatat64) FS_LOOKUP(statx);
    FS_LOOKUP(__xstat) FS_LOOKUP(__xstat64) FS_LOOKUP(__lxstat) FS_LOOKUP(__lxstat64);
    FS_LOOKUP(__fxstat) FS_LOOKUP(__fxstat64) FS_LOOKUP(__fxstatat) FS_LOOKUP(__fxstatat64);
    FS_LOOKUP(ftruncate) FS_LOOKUP(ftruncate64) FS_LOOKUP(fallocate) FS_LOOKUP(fallocate64);
    FS_LOOKUP(posix_fallocate) FS_LOOKUP(posix_fallocate64) FS_LOOKUP(fsync) FS_LOOKUP(fdatasync);
    FS_LOOKUP(rename) FS_LOOKUP(renameat) FS_LOOKUP(renameat2) FS_LOOKUP(unlink);
    FS_LOOKUP(unlinkat) FS_LOOKUP(remove) FS_LOOKUP(sendfile) FS_LOOKUP(sendfile64);
    FS_LOOKUP(copy_file_range) FS_LOOKUP(fchmod) FS_LOOKUP(fchmodat) FS_LOOKUP(mmap);
    FS_LOOKUP(mmap64);
    atomic_store(&fs_resolved, 1);
#undef FS_LOOKUP
}

/* The real function, looked up now if a wrapper is called before the
 * library's constructor (an interceptor in front of it, as the sanitizer's,
 * reaches it during other libraries' initialisation). */
#define REAL(name) (atomic_load(&fs_resolved) ? real_##name : (fs_resolve(), real_##name))

/* ---- control ---- */

static const struct {
    const char* name;
    int value;
} fs_errnos[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EMFILE", EMFILE}, {"ENOMEM", ENOMEM}, {"EINTR", EINTR},
    {"EACCES", EACCES}, {"EDQUOT", EDQUOT}, {"ENFILE", ENFILE}, {"EBADF", EBADF},   {"EROFS", EROFS},
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EXDEV", EXDEV},   {"EFBIG", EFBIG},   {"EAGAIN", EAGAIN},
};

FS_EXPORT int faultshim_arm(const char* spec) {
    atomic_store(&fs_armed, 0);
    for (int k = 0; k < FS_KIND_COUNT; ++k) atomic_store(&fs_counts[k], 0);
    atomic_store(&fs_fired, 0);
    fs_kind = -1;
    fs_nth = 0;
    fs_onward = 0;
    fs_action = FS_FAIL;
    fs_errno = EIO;
    if (!spec || strcmp(spec, "count") != 0) {
        char kind[32];
        const char* colon = spec ? strchr(spec, ':') : NULL;
        if (!colon || (size_t)(colon - spec) >= sizeof kind) return -1;
        memcpy(kind, spec, (size_t)(colon - spec));
        kind[colon - spec] = 0;
        for (int k = 0; k < FS_KIND_COUNT; ++k)
            if (strcmp(kind, fs_kind_names[k]) == 0) fs_kind = k;
        if (fs_kind < 0) return -1;
        char* end = NULL;
        fs_nth = strtoul(colon + 1, &end, 10);
        if (fs_nth == 0 || end == colon + 1) return -1;
        if (*end == '+') {
            fs_onward = 1;
            ++end;
        }
        if (*end == ':') {
            const char* what = end + 1;
            if (strcmp(what, "short") == 0) {
                fs_action = FS_SHORT;
            } else if (*what >= '0' && *what <= '9') {
                fs_errno = atoi(what);
            } else {
                int found = 0;
                for (size_t i = 0; i < sizeof fs_errnos / sizeof fs_errnos[0]; ++i)
                    if (strcmp(what, fs_errnos[i].name) == 0) {
                        fs_errno = fs_errnos[i].value;
                        found = 1;
                    }
                if (!found) return -1;
            }
        } else if (*end != 0) {
            return -1;
        }
    }
    atomic_store(&fs_armed, 1);
    return 0;
}

FS_EXPORT void faultshim_hold(int on) {
    fs_held = on;
}

FS_EXPORT void faultshim_notes(int fd) {
    fs_note_fd = fd;
}

FS_EXPORT int faultshim_disarm(void) {
    atomic_store(&fs_armed, 0);
    return atomic_load(&fs_fired);
}

FS_EXPORT unsigned long faultshim_count(const char* kind) {
    for (int k = 0; k < FS_KIND_COUNT; ++k)
        if (strcmp(kind, fs_kind_names[k]) == 0) return atomic_load(&fs_counts[k]);
    return 0;
}

FS_EXPORT size_t faultshim_counts(char* text, size_t size) {
    size_t used = 0;
    if (size) text[0] = 0;
    for (int k = 0; k < FS_KIND_COUNT; ++k) {
        int n = snprintf(text + used, size > used ? size - used : 0, "%s%s=%lu", used ? " " : "",
                         fs_kind_names[k], atomic_load(&fs_counts[k]));
        if (n > 0) used += (size_t)n;
    }
    return used;
}

static void fs_report(void) {
    char text[1024];
    faultshim_counts(text, sizeof text);
    fprintf(stderr, "faultshim: %s: %s\n", atomic_load(&fs_fired) ? "fault injected" : "fault not reached",
            text);
}

/* A note: with this thread held, so that what it calls is neither counted
 * nor failed. Nothing here allocates: the unwinder was loaded at init, and
 * dladdr and snprintf of numbers and names take no memory. */
static void fs_note(const char* text) {
    if (fs_note_fd < 0) return;
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = REAL(write)(fs_note_fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= (size_t)n;
    }
}

/* This thread's stack, a "faultshim: LABEL OBJECT 0xOFFSET" line a frame. */
static void fs_note_frames(const char* label) {
    const int held = fs_held;
    const int saved = errno;
    fs_held = 1;
    void* frames[64];
    const int depth = backtrace(frames, 64);
    for (int i = 0; i < depth; ++i) {
        Dl_info info;
        if (!dladdr(frames[i], &info) || !info.dli_fbase || info.dli_fbase == fs_own_base) continue;
        const char* object = info.dli_fname && info.dli_fname[0] == '/' ? info.dli_fname : fs_program;
        char line[4200];
        snprintf(line, sizeof line, "faultshim: %s %s 0x%lx\n", label, object,
                 (unsigned long)((char*)frames[i] - (char*)info.dli_fbase));
        fs_note(line);
    }
    errno = saved;
    fs_held = held;
}

static void fs_note_stack(void) {
    if (fs_note_fd >= 0) fs_note_frames("frame");
}

static const int fs_crash_signals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE};

/* Installed with SA_RESETHAND: the signal, raised again, finds its default
 * action once this handler returns, and ends the process as it would have. */
static void fs_on_crash(int sig) {
    fs_note_frames("crash frame");
    raise(sig);
}

/* Who crashed after the failed allocation, for a driver that judges which
 * deaths are the fault's. Only where notes are asked for: a program's own
 * handlers (a sanitizer's) are left alone otherwise. */
static void fs_watch_crashes(void) {
    if (fs_note_fd < 0) return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = fs_on_crash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < sizeof fs_crash_signals / sizeof fs_crash_signals[0]; ++i)
        sigaction(fs_crash_signals[i], &action, NULL);
}

/* Whether fd is a folder's writers' lock file, which its writers open for
 * writing only to lock it and never write: its failed close loses nothing,
 * as a read-only descriptor's. */
static int fs_is_writers_lock(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    /* A file made without a name keeps the path it was made at ("#<number>
       (deleted)" in its folder) after it is linked to its name: the file
       at the lock's name in that folder tells. */
    char* name = strrchr(target, '/');
    if (name == NULL || (size_t)(name - target) + sizeof "/.tov-writers.lock" > sizeof target) return 0;
    strcpy(name, "/.tov-writers.lock");
    struct stat open_file, lock_file;
    return fstat(fd, &open_file) == 0 && lstat(target, &lock_file) == 0 &&
           open_file.st_dev == lock_file.st_dev && open_file.st_ino == lock_file.st_ino;
}

/* Whether the file open at fd has no name left (a set writer's lock file
 * removed by its holder before it lets go, a hidden file removed): nothing
 * can read what a failed close of it lost. */
static int fs_is_nameless(int fd) {
    struct stat open_file;
    return fstat(fd, &open_file) == 0 && open_file.st_nlink == 0;
}

/* Whether a descriptor about to be closed was open for writing: a failed
 * close of a read-only one loses nothing. */
static void fs_note_close(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    const int held = fs_held;
    fs_held = 1;
    fs_note((flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) || fs_is_writers_lock(fd) || fs_is_nameless(fd)
                ? "faultshim: close of a read-only descriptor\n"
                : "faultshim: close of a descriptor open for writing\n");
    fs_held = held;
}

__attribute__((constructor)) static void fs_init(void) {
    fs_resolve();
    /* The first backtrace loads the unwinder, which allocates: done here, so
     * that the one at a failed allocation does not. */
    void* frames[2];
    backtrace(frames, 2);
    Dl_info own;
    if (dladdr((void*)fs_init, &own)) fs_own_base = own.dli_fbase;
    const ssize_t n = readlink("/proc/self/exe", fs_program, sizeof fs_program - 1);
    fs_program[n > 0 ? n : 0] = 0;
    const char* spec = getenv("FAULTSHIM");
    if (spec && *spec && faultshim_arm(spec) != 0)
        fprintf(stderr, "faultshim: cannot read FAULTSHIM=%s\n", spec);
    if (getenv("FAULTSHIM_REPORT")) {
        fs_note_fd = 2;
        atexit(fs_report);
    }
}

/* ---- the wrappers ---- */

#define FS_FAIL_WITH(result) \
    do {                     \
        errno = fs_errno;    \
        return result;       \
    } while (0)

static size_t fs_half(size_t n) {
    return n > 1 ? n / 2 : n;
}

/* A transfer: FS_FAIL fails it, FS_SHORT moves half of it. */
#define FS_TRANSFER(kind, call, count)                 \
    do {                                               \
        int what_ = fs_check(kind);                    \
        if (what_ == FS_FAIL) FS_FAIL_WITH(-1);        \
        if (what_ == FS_SHORT) count = fs_half(count); \
        return call;                                   \
    } while (0)

#define FS_SIMPLE(kind, failed, call)                        \
    do {                                                     \
        if (fs_check(kind) == FS_FAIL) FS_FAIL_WITH(failed); \
        return call;                                         \
    } while (0)

FS_EXPORT ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    FS_TRANSFER(FS_pread, REAL(pread)(fd, buf, n, off), n);
}
FS_EXPORT ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
    FS_TRANSFER(FS_pread, REAL(pread64)(fd, buf, n, off), n);
}
FS_EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    FS_TRANSFER(FS_pwrite, REAL(pwrite)(fd, buf, n, off), n);
}
FS_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
    FS_TRANSFER(FS_pwrite, REAL(pwrite64)(fd, buf, n, off), n);
}
FS_EXPORT ssize_t read(int fd, void* buf, size_t n) {
    FS_TRANSFER(FS_read, REAL(read)(fd, buf, n), n);
}
FS_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    FS_TRANSFER(FS_write, REAL(write)(fd, buf, n), n);
}
FS_EXPORT ssize_t sendfile(int out, int in, off_t* off, size_t n) {
    FS_TRANSFER(FS_sendfile, REAL(sendfile)(out, in, off, n), n);
}
FS_EXPORT ssize_t sendfile64(int out, int in, off_t* off, size_t n) {
    FS_TRANSFER(FS_sendfile, REAL(sendfile64)(out, in, off, n), n);
}
FS_EXPORT ssize_t copy_file_range(int in, off_t* inOff, int out, off_t* outOff, size_t n, unsigned flags) {
    FS_TRANSFER(FS_copy_file_range, REAL(copy_file_range)(in, inOff, out, outOff, n, flags), n);
}

/* The mode argument of the open family is there only with O_CREAT or O_TMPFILE. */
#define FS_MODE_ARG(flags, mode)                               \
    mode_t mode = 0;                                           \
    if ((flags)&O_CREAT || ((flags)&O_TMPFILE) == O_TMPFILE) { \
        va_list ap;                                            \
        va_start(ap, flags);                                   \
        mode = (mode_t)va_arg(ap, int);                        \
        va_end(ap);                                            \
    }

FS_EXPORT int open(const char* path, int flags, ...) {
    FS_MODE_ARG(flags, mode);
    FS_SIMPLE(FS_open, -1, REAL(open)(path, flags, mode));
}
FS_EXPORT int open64(const char* path, int flags, ...) {
    FS_MODE_ARG(flags, mode);
    FS_SIMPLE(FS_open, -1, REAL(open64)(path, flags, mode));
}
FS_EXPORT int openat(int dir, const char* path, int flags, ...) {
    FS_MODE_ARG(flags, mode);
    FS_SIMPLE(FS_open, -1, REAL(openat)(dir, path, flags, mode));
}
FS_EXPORT int openat64(int dir, const char* path, int flags, ...) {
    FS_MODE_ARG(flags, mode);
    FS_SIMPLE(FS_open, -1, REAL(openat64)(dir, path, flags, mode));
}
FS_EXPORT int __open_2(const char* path, int flags) {
    FS_SIMPLE(FS_open, -1, REAL(__open_2)(path, flags));
}
FS_EXPORT int __open64_2(const char* path, int flags) {
    FS_SIMPLE(FS_open, -1, REAL(__open64_2)(path, flags));
}
FS_EXPORT int __openat_2(int dir, const char* path, int flags) {
    FS_SIMPLE(FS_open, -1, REAL(__openat_2)(dir, path, flags));
}
FS_EXPORT int __openat64_2(int dir, const char* path, int flags) {
    FS_SIMPLE(FS_open, -1, REAL(__openat64_2)(dir, path, flags));
}
FS_EXPORT int creat(const char* path, mode_t mode) {
    FS_SIMPLE(FS_open, -1, REAL(creat)(path, mode));
}
FS_EXPORT int creat64(const char* path, mode_t mode) {
    FS_SIMPLE(FS_open, -1, REAL(creat64)(path, mode));
}
FS_EXPORT FILE* fopen(const char* path, const char* mode) {
    FS_SIMPLE(FS_open, NULL, REAL(fopen)(path, mode));
}
FS_EXPORT FILE* fopen64(const char* path, const char* mode) {
    FS_SIMPLE(FS_open, NULL, REAL(fopen64)(path, mode));
}

/* A failed close still closes the descriptor, as Linux's close does. */
FS_EXPORT int close(int fd) {
    if (fs_check(FS_close) == FS_FAIL) {
        fs_note_close(fd);
        REAL(close)(fd);
        FS_FAIL_WITH(-1);
    }
    return REAL(close)(fd);
}
FS_EXPORT int fclose(FILE* file) {
    if (fs_check(FS_close) == FS_FAIL) {
        fs_note_close(fileno(file));
        REAL(fclose)(file);
        FS_FAIL_WITH(EOF);
    }
    return REAL(fclose)(file);
}

FS_EXPORT int stat(const char* path, struct stat* st) {
    FS_SIMPLE(FS_stat, -1, REAL(stat)(path, st));
}
FS_EXPORT int stat64(const char* path, struct stat64* st) {
    FS_SIMPLE(FS_stat, -1, REAL(stat64)(path, st));
}
FS_EXPORT int lstat(const char* path, struct stat* st) {
    FS_SIMPLE(FS_stat, -1, REAL(lstat)(path, st));
}
FS_EXPORT int lstat64(const char* path, struct stat64* st) {
    FS_SIMPLE(FS_stat, -1, REAL(lstat64)(path, st));
}
FS_EXPORT int fstat(int fd, struct stat* st) {
    FS_SIMPLE(FS_stat, -1, REAL(fstat)(fd, st));
}
FS_EXPORT int fstat64(int fd, struct stat64* st) {
    FS_SIMPLE(FS_stat, -1, REAL(fstat64)(fd, st));
}
FS_EXPORT int fstatat(int dir, const char* path, struct stat* st, int flags) {
    FS_SIMPLE(FS_stat, -1, REAL(fstatat)(dir, path, st, flags));
}
FS_EXPORT int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
    FS_SIMPLE(FS_stat, -1, REAL(fstatat64)(dir, path, st, flags));
}
FS_EXPORT int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
    FS_SIMPLE(FS_stat, -1, REAL(statx)(dir, path, flags, mask, st));
}
FS_EXPORT int __xstat(int ver, const char* path, struct stat* st) {
    FS_SIMPLE(FS_stat, -1, REAL(__xstat)(ver, path, st));
}
FS_EXPORT int __xstat64(int ver, const char* path, struct stat64* st) {
    FS_SIMPLE(FS_stat, -1, REAL(__xstat64)(ver, path, st));
}
FS_EXPORT int __lxstat(int ver, const char* path, struct stat* st) {
    FS_SIMPLE(FS_stat, -1, REAL(__lxstat)(ver, path, st));
}
FS_EXPORT int __lxstat64(int ver, const char* path, struct stat64* st) {
    FS_SIMPLE(FS_stat, -1, REAL(__lxstat64)(ver, path, st));
}
FS_EXPORT int __fxstat(int ver, int fd, struct stat* st) {
    FS_SIMPLE(FS_stat, -1, REAL(__fxstat)(ver, fd, st));
}
FS_EXPORT int __fxstat64(int ver, int fd, struct stat64* st) {
    FS_SIMPLE(FS_stat, -1, REAL(__fxstat64)(ver, fd, st));
}
FS_EXPORT int __fxstatat(int ver, int dir, const char* path, struct stat* st, int flags) {
    FS_SIMPLE(FS_stat, -1, REAL(__fxstatat)(ver, dir, path, st, flags));
}
FS_EXPORT int __fxstatat64(int ver, int dir, const char* path, struct stat64* st, int flags) {
    FS_SIMPLE(FS_stat, -1, REAL(__fxstatat64)(ver, dir, path, st, flags));
}

FS_EXPORT int ftruncate(int fd, off_t size) {
    FS_SIMPLE(FS_ftruncate, -1, REAL(ftruncate)(fd, size));
}
FS_EXPORT int ftruncate64(int fd, off_t size) {
    FS_SIMPLE(FS_ftruncate, -1, REAL(ftruncate64)(fd, size));
}
FS_EXPORT int fallocate(int fd, int mode, off_t off, off_t len) {
    FS_SIMPLE(FS_fallocate, -1, REAL(fallocate)(fd, mode, off, len));
}
FS_EXPORT int fallocate64(int fd, int mode, off_t off, off_t len) {
    FS_SIMPLE(FS_fallocate, -1, REAL(fallocate64)(fd, mode, off, len));
}
/* posix_fallocate returns the error instead of setting errno. */
FS_EXPORT int posix_fallocate(int fd, off_t off, off_t len) {
    if (fs_check(FS_fallocate) == FS_FAIL) return fs_errno;
    return REAL(posix_fallocate)(fd, off, len);
}
FS_EXPORT int posix_fallocate64(int fd, off_t off, off_t len) {
    if (fs_check(FS_fallocate) == FS_FAIL) return fs_errno;
    return REAL(posix_fallocate64)(fd, off, len);
}
/* Whether a descriptor whose sync fails is a folder's: what is then in
 * doubt is the names in it (a rename already made), not a file's bytes. */
static void fs_note_sync(int fd) {
    struct stat status;
    if (REAL(fstat)(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        const int held = fs_held;
        fs_held = 1;
        fs_note("faultshim: sync of a folder\n");
        fs_held = held;
    }
}
FS_EXPORT int fsync(int fd) {
    if (fs_check(FS_fsync) == FS_FAIL) {
        fs_note_sync(fd);
        FS_FAIL_WITH(-1);
    }
    return REAL(fsync)(fd);
}
FS_EXPORT int fdatasync(int fd) {
    if (fs_check(FS_fsync) == FS_FAIL) {
        fs_note_sync(fd);
        FS_FAIL_WITH(-1);
    }
    return REAL(fdatasync)(fd);
}
FS_EXPORT int rename(const char* from, const char* to) {
    FS_SIMPLE(FS_rename, -1, REAL(rename)(from, to));
}
FS_EXPORT int renameat(int fromDir, const char* from, int toDir, const char* to) {
    FS_SIMPLE(FS_rename, -1, REAL(renameat)(fromDir, from, toDir, to));
}
FS_EXPORT int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    FS_SIMPLE(FS_rename, -1, REAL(renameat2)(fromDir, from, toDir, to, flags));
}
FS_EXPORT int unlink(const char* path) {
    FS_SIMPLE(FS_unlink, -1, REAL(unlink)(path));
}
FS_EXPORT int unlinkat(int dir, const char* path, int flags) {
    FS_SIMPLE(FS_unlink, -1, REAL(unlinkat)(dir, path, flags));
}
FS_EXPORT int remove(const char* path) {
    FS_SIMPLE(FS_unlink, -1, REAL(remove)(path));
}
FS_EXPORT int fchmod(int fd, mode_t mode) {
    FS_SIMPLE(FS_fchmod, -1, REAL(fchmod)(fd, mode));
}
FS_EXPORT int fchmodat(int dir, const char* path, mode_t mode, int flags) {
    FS_SIMPLE(FS_fchmod, -1, REAL(fchmodat)(dir, path, mode, flags));
}
FS_EXPORT void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    FS_SIMPLE(FS_mmap, MAP_FAILED, REAL(mmap)(addr, len, prot, flags, fd, off));
}
FS_EXPORT void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    FS_SIMPLE(FS_mmap, MAP_FAILED, REAL(mmap64)(addr, len, prot, flags, fd, off));
}

/* ---- allocations ---- */

/* `what` names the allocating function in the notes of the one allocation
 * failed, beside its stack: a realloc leaves its caller the old block, and
 * some callers cannot keep track of that. */
static int fs_alloc_fails(const char* what) {
    if (fs_check(FS_alloc) == 0) return 0;
    static atomic_int noted;
    if (fs_note_fd >= 0 && !atomic_exchange(&noted, 1)) {
        const int saved = errno;
        char line[64];
        snprintf(line, sizeof line, "faultshim: failed %s\n", what);
        fs_note(line);
        errno = saved;
    }
    errno = ENOMEM;
    return 1;
}

FS_EXPORT void* malloc(size_t n) {
    return fs_alloc_fails("malloc") ? NULL : __libc_malloc(n);
}
FS_EXPORT void* calloc(size_t count, size_t n) {
    return fs_alloc_fails("calloc") ? NULL : __libc_calloc(count, n);
}
FS_EXPORT void* realloc(void* p, size_t n) {
    return fs_alloc_fails("realloc") ? NULL : __libc_realloc(p, n);
}
FS_EXPORT void* memalign(size_t alignment, size_t n) {
    return fs_alloc_fails("memalign") ? NULL : __libc_memalign(alignment, n);
}
FS_EXPORT void* aligned_alloc(size_t alignment, size_t n) {
    return fs_alloc_fails("aligned_alloc") ? NULL : __libc_memalign(alignment, n);
}
FS_EXPORT int posix_memalign(void** out, size_t alignment, size_t n) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (fs_alloc_fails("posix_memalign")) return ENOMEM;
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
