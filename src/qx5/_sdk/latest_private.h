/*
 * qx5._sdk.latest: what the module's source files share. The module reads
 * Qx5 files from Python through the C interface of libtov (tov/api/Tov.h),
 * which is all it knows of the library. The files lie in layers, each using
 * only those below it (and none of its own layer), top first:
 *
 *   latest.c           module set-up: the types, the imports, the checks
 *   latest_reader.c    QX5Reader: fields, construction, properties, pickling,
 *                      the type and its table of methods
 *   latest_open.c      QX5Reader: open, close, and the frame road of a file
 *   latest_metadata.c  QX5Reader: metadata, attributes, coordinates
 *   latest_frames.c    QX5Reader: frames through the library or the memory map
 *   latest_chunks.c    QX5Reader: metadata chunks and custom data
 *   latest_core.c      QX5Reader: the outcome of a C call as an exception,
 *                      its own opens of the file, the closed reader's error,
 *                      the table of methods its code calls, the sequence count
 *   latest_picture.c   PicWrapper, which lets a numpy array own a picture
 *   latest_state.c     QX5Reader: what its threads share, set back after fork
 *   latest_helpers.c   the module's state and the small helpers every file uses
 *
 * The frame layout arithmetic of the memory-map road lives in the package's
 * Python module _layout; these files only fetch its inputs and cache its
 * answers.
 *
 * Every call runs with the interpreter lock held, except where a frame is
 * read and decoded through the library and where a file is opened: there
 * the lock is let go, so threads read frames side by side. The C handle
 * takes its own lock for what it shares; the reader keeps its handle alive
 * while threads read through it without the interpreter lock (close()
 * waits for them), and lets one thread at a time open or close it. A child
 * of fork() sets the reader's own locks and counts back (latest_state.c).
 *
 * Reference notes: helpers named get_* and call_* return new references;
 * "borrowed" is said where a pointer is not owned.
 */
#ifndef QX5_LATEST_PRIVATE_H
#define QX5_LATEST_PRIVATE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <pythread.h>
#include <stdint.h>
#include <sys/stat.h>

/* One numpy C interface table for the whole module, in latest_helpers.c. */
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL qx5_latest_ARRAY_API
#ifndef QX5_LATEST_IMPORTS_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "tov/api/Tov.h"

#define MODULE_NAME "qx5._sdk.latest"

/* ------------------------------------------------------------------ */
/* Module state (latest_helpers.c, set by latest.c)                    */

extern PyObject* g_globals; /* borrowed: the module's namespace */
extern PyObject* g_layout;  /* the package's _layout module */
/* Imports numpy's C interface table (the module's execution does, once):
 * 0, or -1 with an error. */
int import_numpy_api(void);

/* ------------------------------------------------------------------ */
/* Small helpers (latest_helpers.c)                                     */

/* A module-level name, looked up at the time of the call. */
PyObject* get_global(const char* name);
/* Calls a builtin (open, max, ...) with positional arguments. */
PyObject* call_builtin(const char* name, PyObject* args);
/* Calls `callable(**mapping)`; `what` names the callable in the error. */
PyObject* call_with_keywords(PyObject* callable, PyObject* mapping, const char* what);
/* _layout.<name>(argument); NULL when argument is NULL (its error stands). */
PyObject* call_layout(const char* name, PyObject* argument);
/* Closes a file object after a call whose result (a new reference or NULL)
 * is passed on: the call's error wins over one of the close. */
PyObject* close_after(PyObject* file, PyObject* result);
/* "Expected dict, got list": a typed field or result of the wrong type. */
int check_exact(PyObject* value, PyTypeObject* type, const char* name);
/* value when check_exact passes it, else NULL (value released); NULL stays
 * NULL with its error. */
PyObject* checked(PyObject* value, PyTypeObject* type, const char* name);
/* Replaces *field (an owned reference) by value (a new reference, stolen). */
void store(PyObject** field, PyObject* value);
void store_none(PyObject** field);
/* Converts a sequence index or coordinate: an int, or any object with an
 * integer conversion (floats truncate), into a 32-bit unsigned value. */
int as_tovuint(PyObject* obj, TOVUINT* out);
/* `from ..<module> import <name>`, relative to the package root. */
PyObject* import_from_package(const char* module, const char* name);

/* ------------------------------------------------------------------ */
/* PicWrapper (latest_picture.c)                                        */

typedef void (*PictureFinalizer)(TovPicture*);

typedef struct {
    PyObject_HEAD int typenum;
    TovPicture picture;
    PictureFinalizer finalizer;
} PicWrapperObject;

extern PyTypeObject PicWrapperType;

/* Stores a copy of the picture and its finalizer; refuses bit counts numpy
 * has no unsigned type for (the caller still owns the picture then). */
int PicWrapper_set_pic(PicWrapperObject* self, const TovPicture* picture, PictureFinalizer finalizer);
/* numpy.array(wrapper, copy=False): the array of __array__ itself, which
 * holds the wrapper as its base. */
PyObject* PicWrapper_to_ndarray(PicWrapperObject* self);

/* ------------------------------------------------------------------ */
/* QX5Reader's fields (the type: latest_reader.c)                      */

/* A file as the system knows it: same device, inode, size and modification
 * time is the same file, unchanged. */
typedef struct {
    int known;
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec mtime;
} FileIdentity;

typedef struct {
    PyObject_HEAD void* fh; /* the C handle; NULL whenever closed */
    PyObject* path;         /* str or None */
    /* The name every read of the file takes, resolved at the last open
     * (latest_open.c); None before the first. */
    PyObject* file_path;
    int is_open;
    PyObject* frame_map; /* dict or None */
    PyObject* meta_map;  /* dict or None */
    int max_frame_index;
    PyObject* mmap;
    /* The file object `mmap` was made from, kept open from the open that
     * made the map until the chunk map is read from it (reader_take_road),
     * so that both come from the file the library opened; None else. */
    PyObject* map_file;
    PyObject* strides; /* cache of _strides, valid when strides_known */
    PyObject* attributes;
    PyObject* dtype;
    PyObject* raw_frame_shape;
    PyObject* read_image;
    PyObject* read_using_sdk;
    PyObject* read_using_sdk_arg;
    PyObject* validate_frames; /* the constructor's arguments, for a new file */
    PyObject* search_window;
    int strides_known;
    /* Frame reads under way (through the handle without the interpreter
     * lock, or over the map, whose close must not meet a view being made):
     * `users` of them, allowed while `ready`; close() clears `ready` and
     * waits on `unused` for the count to drop to 0. Guarded by `use_lock`.
     * `ready` is set only once open() has finished, so a read during a
     * close and an open fails as one of a closed reader. */
    pthread_mutex_t use_lock;
    pthread_cond_t unused;
    int users;
    int ready;
    int sync_made;
    /* open() and close() one thread at a time (a thread may nest them). */
    PyThread_type_lock turn;
    unsigned long turn_owner;
    int turn_depth;
    /* The fork generation the locks above belong to, and the one `mmap` was
     * made in (latest_state.c). */
    unsigned long generation;
    unsigned long map_generation;
    /* The file the caches and maps were read from, when known: a reopened
     * file keeps them only when it is that file. */
    int constructed;
    FileIdentity file;
} ReaderObject;

extern PyTypeObject ReaderType;

/* ------------------------------------------------------------------ */
/* QX5Reader's core (latest_core.c)                                     */

/* The one way the outcome of a C call (code and errno as
 * Tov_FileGetLastError gives them) becomes a Python exception, -1 then:
 * a failed allocation is MemoryError; a failed system call the errno's
 * OSError subclass (FileNotFoundError, PermissionError, ...) with the errno,
 * `text` (the errno's own text when NULL) and `path` unless it is NULL or
 * None. A refusal (not NULL) is the whole text of the exception whatever
 * the code, the errno and its subclass kept where a system call failed.
 * 0, nothing raised, for another code without a refusal: the value was the
 * file's answer (no such document) or another failure of the library, which
 * each caller answers as it always has. */
int raise_outcome(int code, int error, PyObject* path, const char* text, PyObject* refusal);
/* raise_outcome of the thread's last C call, right after it gave its
 * failure value (NULL, 0, TOV_ERR_FAIL). */
int raise_library_failure(PyObject* path);
/* Python's open(path, "rb", buffering=0) of a regular file by the library's rule
 * (Tov_FileOpenRegularForRead); OSError "Not a regular file" at once for
 * anything else, EISDIR (IsADirectoryError) for a folder, ENOTSUP else. */
PyObject* open_binary(PyObject* path);

/* ValueError "Attempt to <what> from closed qx5 file" on a closed reader. */
int reader_closed_error(ReaderObject* self, const char* what);

/* Methods the reader's own code calls through its table: a subclass's
 * override is used when the subclass (or the instance) has one; `method` is
 * the reader's own, called with a NULL argument. */
typedef PyObject* (*ReaderMethod)(ReaderObject*, PyObject*);
PyObject* call_table(ReaderObject* self, const char* name, ReaderMethod method);
/* A table method with an unsigned result, in *out: 0, or -1 with the
 * reader's own method's error (MemoryError, OSError). An override that
 * fails, or answers anything but an integer up to max, is reported to the
 * interpreter's hook for unraisable exceptions and read as 0. */
int call_table_unsigned(ReaderObject* self, const char* name, ReaderMethod method, unsigned long long max,
                        unsigned long long* out);
/* The sequence count through the reader's table (a subclass's _seq_count)
 * in *count: 0, or -1 with MemoryError or OSError. */
int reader_seq_count(ReaderObject* self, TOVUINT* count);

/* Threads and fork (latest_state.c). Every function that takes a reader
 * sets its locks back first when the reader was inherited through fork();
 * -1 is MemoryError then. */
int reader_state_init_module(void);
/* The number of fork() children this process descends through. */
unsigned long reader_fork_generation(void);
int reader_make_sync(ReaderObject* self);
void reader_free_sync(ReaderObject* self);
int reader_sync_current(ReaderObject* self);
/* A frame read, which may begin between the end of open() and the start of
 * close(): 1 when it began, and close() then waits for reader_end_read
 * (which a thread may call with or without the interpreter lock); 0 when
 * frames are not read now, -1 with an error. */
int reader_begin_read(ReaderObject* self);
void reader_end_read(ReaderObject* self);
/* The one answer to a read of a closed reader, on every road: ValueError
 * "Attempt to read from closed qx5 file". */
int reader_closed_read_error(void);
/* reader_begin_read, or -1 with the closed reader's error. */
int reader_begin_read_or_raise(ReaderObject* self);
int reader_set_ready(ReaderObject* self, int ready);
/* Stops new frame reads and waits, without the interpreter lock, for those
 * under way. */
int reader_retire_handle(ReaderObject* self);
/* open() and close() take turns; a thread that is inside one of them (a
 * subclass's method called on the way) goes on. */
int reader_begin_turn(ReaderObject* self);
void reader_end_turn(ReaderObject* self);

/* Open and close (latest_open.c). */
PyObject* reader_open_impl(ReaderObject* self);
PyObject* reader_close_impl(ReaderObject* self);
/* Whether frames must come through the library; 1 or 0, -1 with an error
 * set; *compressed tells whether the file is compressed. */
int reader_needs_library(ReaderObject* self, int* compressed);
/* The frame road of _read_using_sdk: the bound frame reader, and on the
 * memory-map road the maps of the chunk map read from `path`. */
int reader_take_road(ReaderObject* self, PyObject* path, PyObject* validate_frames, PyObject* search_window);

/* Methods and properties, listed in the reader's type; each takes its one
 * argument, or an unused NULL. */
/* latest_reader.c */
PyObject* Reader_reduce(PyObject* self, PyObject* unused);
PyObject* Reader_setstate(PyObject* self, PyObject* state);
/* latest_open.c */
PyObject* Reader_open(ReaderObject* self, PyObject* argument);
PyObject* Reader_close(ReaderObject* self, PyObject* argument);
PyObject* Reader_enter(ReaderObject* self, PyObject* argument);
PyObject* Reader_exit(ReaderObject* self, PyObject* argument);
/* latest_metadata.c */
PyObject* Reader__attributes(ReaderObject* self, PyObject* argument);
PyObject* Reader_attributes_get(ReaderObject* self, void* closure);
PyObject* Reader_voxel_size(ReaderObject* self, PyObject* argument);
PyObject* Reader__metadata(ReaderObject* self, PyObject* argument);
PyObject* Reader_metadata(ReaderObject* self, PyObject* argument);
PyObject* Reader__frame_metadata(ReaderObject* self, PyObject* argument);
PyObject* Reader_frame_metadata(ReaderObject* self, PyObject* argument);
PyObject* Reader_text_info(ReaderObject* self, PyObject* argument);
PyObject* Reader__description(ReaderObject* self, PyObject* argument);
PyObject* Reader__experiment(ReaderObject* self, PyObject* argument);
PyObject* Reader_experiment(ReaderObject* self, PyObject* argument);
PyObject* Reader__coord_size(ReaderObject* self, PyObject* argument);
PyObject* Reader__seq_index_from_coords(ReaderObject* self, PyObject* argument);
PyObject* Reader__coords_from_seq_index(ReaderObject* self, PyObject* argument);
PyObject* Reader__coord_info(ReaderObject* self, PyObject* argument);
PyObject* Reader_channel_names(ReaderObject* self, PyObject* argument);
PyObject* Reader_time_stamps(ReaderObject* self, PyObject* argument);
/* latest_frames.c */
PyObject* Reader__read_image_with_sdk(ReaderObject* self, PyObject* argument);
PyObject* Reader__read_image_from_memmap(ReaderObject* self, PyObject* argument);
PyObject* Reader__bytes_per_pixel(ReaderObject* self, PyObject* argument);
PyObject* Reader_strides_get(ReaderObject* self, void* closure);
/* latest_chunks.c */
PyObject* Reader__get_meta_chunk(ReaderObject* self, PyObject* args, PyObject* kwds);
PyObject* Reader__custom_data(ReaderObject* self, PyObject* argument);
/* latest_core.c */
PyObject* Reader__seq_count(ReaderObject* self, PyObject* argument);

#endif
