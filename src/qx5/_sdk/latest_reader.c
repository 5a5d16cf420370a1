/*
 * qx5._sdk.latest: QX5Reader, one handle of the C interface: its fields and
 * life cycle (construction, open, close, the context manager), its settable
 * properties, the metadata documents and their records, coordinates and
 * custom data, and the type itself. Frames are in latest_frames.c.
 */
#include "latest_private.h"

#include <limits.h>
#include <string.h>

/* ------------------------------------------------------------------ */
/* QX5Reader: fields                                                    */

/* The object fields after `path`, for traversal and clearing. */
#define READER_OBJECT_FIELDS(X) \
    X(frame_map)                \
    X(meta_map)                 \
    X(mmap)                     \
    X(strides)                  \
    X(attributes)               \
    X(dtype)                    \
    X(raw_frame_shape)          \
    X(read_image)               \
    X(read_using_sdk)           \
    X(read_using_sdk_arg)       \
    X(validate_frames)          \
    X(search_window)

static int Reader_traverse(ReaderObject* self, visitproc visit, void* arg) {
#define VISIT_FIELD(f) Py_VISIT(self->f);
    READER_OBJECT_FIELDS(VISIT_FIELD)
#undef VISIT_FIELD
    return 0;
}

static int Reader_clear(ReaderObject* self) {
#define CLEAR_FIELD(f) store_none(&self->f);
    READER_OBJECT_FIELDS(CLEAR_FIELD)
#undef CLEAR_FIELD
    return 0;
}

/* What the reader's threads share: made once, at construction. */
enum { SYNC_TURN = 1, SYNC_MUTEX = 2, SYNC_COND = 4 };

static int reader_make_sync(ReaderObject* self) {
    self->turn = PyThread_allocate_lock();
    if (self->turn != NULL) self->sync_made |= SYNC_TURN;
    if (pthread_mutex_init(&self->use_lock, NULL) == 0) self->sync_made |= SYNC_MUTEX;
    if (pthread_cond_init(&self->unused, NULL) == 0) self->sync_made |= SYNC_COND;
    if (self->sync_made == (SYNC_TURN | SYNC_MUTEX | SYNC_COND)) return 0;
    PyErr_NoMemory();
    return -1;
}

static void reader_free_sync(ReaderObject* self) {
    if (self->sync_made & SYNC_TURN) PyThread_free_lock(self->turn);
    if (self->sync_made & SYNC_MUTEX) pthread_mutex_destroy(&self->use_lock);
    if (self->sync_made & SYNC_COND) pthread_cond_destroy(&self->unused);
    self->sync_made = 0;
}

/* A reader that is destroyed while open (never closed, or half-built by a
 * failed constructor) still gives its handle, and so its file, back. No
 * thread reads through it then: each holds the reader. */
static void Reader_dealloc(ReaderObject* self) {
    PyObject_GC_UnTrack(self);
    if (self->fh != NULL) {
        Tov_FileClose(self->fh);
        self->fh = NULL;
    }
    reader_free_sync(self);
#define DROP_FIELD(f) Py_CLEAR(self->f);
    READER_OBJECT_FIELDS(DROP_FIELD)
#undef DROP_FIELD
    Py_CLEAR(self->path);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

static int closed_error(const char* what) {
    PyErr_Format(PyExc_ValueError, "Attempt to %s from closed qx5 file", what);
    return -1;
}

int reader_closed_error(ReaderObject* self, const char* what) {
    return self->is_open ? 0 : closed_error(what);
}

/* ------------------------------------------------------------------ */
/* QX5Reader: threads                                                   */

int reader_begin_read(ReaderObject* self) {
    pthread_mutex_lock(&self->use_lock);
    const int ready = self->ready;
    if (ready) ++self->users;
    pthread_mutex_unlock(&self->use_lock);
    return ready;
}

void reader_end_read(ReaderObject* self) {
    pthread_mutex_lock(&self->use_lock);
    if (--self->users == 0) pthread_cond_broadcast(&self->unused);
    pthread_mutex_unlock(&self->use_lock);
}

int reader_begin_read_or_raise(ReaderObject* self) {
    return self->is_open && reader_begin_read(self) ? 0 : closed_error("read");
}

static void reader_set_ready(ReaderObject* self, int ready) {
    pthread_mutex_lock(&self->use_lock);
    self->ready = ready;
    pthread_mutex_unlock(&self->use_lock);
}

/* Stops new frame reads and waits, without the interpreter lock, for those
 * under way. */
static void reader_retire_handle(ReaderObject* self) {
    pthread_mutex_lock(&self->use_lock);
    self->ready = 0;
    const int busy = self->users > 0;
    pthread_mutex_unlock(&self->use_lock);
    if (!busy) return;
    Py_BEGIN_ALLOW_THREADS;
    pthread_mutex_lock(&self->use_lock);
    while (self->users > 0) pthread_cond_wait(&self->unused, &self->use_lock);
    pthread_mutex_unlock(&self->use_lock);
    Py_END_ALLOW_THREADS;
}

/* open() and close() take turns; a thread that is inside one of them (a
 * subclass's method called on the way) goes on. The owner is read and
 * written with the interpreter lock held. */
static void reader_begin_turn(ReaderObject* self) {
    const unsigned long me = PyThread_get_thread_ident();
    if (self->turn_depth > 0 && self->turn_owner == me) {
        ++self->turn_depth;
        return;
    }
    if (!PyThread_acquire_lock(self->turn, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS;
        PyThread_acquire_lock(self->turn, WAIT_LOCK);
        Py_END_ALLOW_THREADS;
    }
    self->turn_owner = me;
    self->turn_depth = 1;
}

static void reader_end_turn(ReaderObject* self) {
    if (--self->turn_depth > 0) return;
    self->turn_owner = 0;
    PyThread_release_lock(self->turn);
}

/* ------------------------------------------------------------------ */
/* QX5Reader: the file behind the caches                                */

static FileIdentity identity_of(const char* path) {
    FileIdentity file;
    memset(&file, 0, sizeof file);
    struct stat st;
    if (stat(path, &st) == 0) {
        file.known = 1;
        file.device = st.st_dev;
        file.inode = st.st_ino;
        file.size = st.st_size;
        file.mtime = st.st_mtim;
    }
    return file;
}

static int same_file(const FileIdentity* a, const FileIdentity* b) {
    return a->known && b->known && a->device == b->device && a->inode == b->inode && a->size == b->size &&
           a->mtime.tv_sec == b->mtime.tv_sec && a->mtime.tv_nsec == b->mtime.tv_nsec;
}

/* Forgets what the reader learnt from the file it read before: the
 * attributes and what was derived from them, the maps of the chunk map and
 * the frame road. */
static void reader_forget_file(ReaderObject* self) {
    store_none(&self->attributes);
    store_none(&self->dtype);
    store_none(&self->raw_frame_shape);
    store_none(&self->strides);
    self->strides_known = 0;
    store_none(&self->frame_map);
    store_none(&self->meta_map);
    store_none(&self->read_image);
    self->max_frame_index = 0;
    self->file.known = 0;
}

/* Methods the reader's own code calls through its table: a subclass's
 * override is used when the subclass has one. */
typedef PyObject* (*ReaderImpl)(ReaderObject*);

static PyObject* call_table(ReaderObject* self, const char* name, ReaderImpl impl) {
    if (Py_IS_TYPE(self, &ReaderType)) return impl(self);
    return PyObject_CallMethod((PyObject*)self, name, NULL);
}

/* A table method with an unsigned result: failures of an override are
 * reported as unraisable and read as 0. */
static unsigned long long call_table_unsigned(ReaderObject* self, const char* name, ReaderImpl impl,
                                              unsigned long long max) {
    PyObject* result = call_table(self, name, impl);
    unsigned long long value = 0;
    if (result != NULL) {
        if (!PyLong_Check(result)) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
        } else {
            value = PyLong_AsUnsignedLongLong(result);
            if (!PyErr_Occurred() && value > max) PyErr_SetString(PyExc_OverflowError, "value too large");
        }
        Py_DECREF(result);
    }
    if (PyErr_Occurred()) {
        PyObject* where = PyUnicode_FromString(name);
        PyErr_WriteUnraisable(where);
        Py_XDECREF(where);
        return 0;
    }
    return value;
}
/* ------------------------------------------------------------------ */
/* QX5Reader: open and close                                            */

static PyObject* Reader_attributes_get(ReaderObject* self, void* closure);

/* Whether frames must come through the library: for a compressed file, and
 * for one whose frames a view of the memory map cannot show as the library
 * reads them (see _layout.map_reads). 1 or 0, -1 with an error set;
 * *compressed tells which. */
static int reader_needs_library(ReaderObject* self, int* compressed) {
    PyObject* attributes = PyObject_GetAttrString((PyObject*)self, "attributes");
    if (attributes == NULL) return -1;
    PyObject* compression = PyObject_GetAttrString(attributes, "compressionType");
    if (compression == NULL) {
        Py_DECREF(attributes);
        return -1;
    }
    *compressed = compression != Py_None;
    Py_DECREF(compression);
    int needed = *compressed;
    if (!needed) {
        PyObject* readable = call_layout("map_reads", attributes);
        const int map_reads = readable ? PyObject_IsTrue(readable) : -1;
        Py_XDECREF(readable);
        needed = map_reads < 0 ? -1 : !map_reads;
    }
    Py_DECREF(attributes);
    return needed;
}

static int reader_take_road(ReaderObject* self, PyObject* path, PyObject* validate_frames,
                            PyObject* search_window);

static PyObject* reader_open_turn(ReaderObject* self) {
    if (self->is_open) Py_RETURN_NONE;

    PyObject* encoded;
    if (PyUnicode_Check(self->path)) {
        encoded = PyUnicode_AsUTF8String(self->path);
        if (encoded == NULL) return NULL;
    } else if (PyBytes_Check(self->path)) {
        encoded = self->path;
        Py_INCREF(encoded);
    } else {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(self->path)->tp_name);
        return NULL;
    }
    /* A NUL inside the path would silently name another file. */
    const char* text = PyBytes_AS_STRING(encoded);
    const int whole = strlen(text) == (size_t)PyBytes_GET_SIZE(encoded);
    void* fh = NULL;
    FileIdentity file;
    memset(&file, 0, sizeof file);
    Py_BEGIN_ALLOW_THREADS;
    fh = whole ? Tov_FileOpenForReadUtf8(text) : NULL;
    if (fh != NULL) file = identity_of(text);
    Py_END_ALLOW_THREADS;
    Py_DECREF(encoded);
    if (fh == NULL) {
        PyObject* message = PyUnicode_FromFormat("Could not open file: %S", self->path);
        if (message != NULL) {
            PyErr_SetObject(PyExc_OSError, message);
            Py_DECREF(message);
        }
        return NULL;
    }
    self->fh = fh;
    self->is_open = 1;
    /* Reopened on another file (or one changed since): read it as a fresh
     * reader does, not through what the old one left. */
    const int fresh = self->constructed && !same_file(&self->file, &file);
    if (fresh) reader_forget_file(self);

    int compressed = 0;
    const int through_library_needed = reader_needs_library(self, &compressed);
    if (through_library_needed < 0) return NULL;

    if (self->read_using_sdk_arg == Py_None) {
        store(&self->read_using_sdk, PyBool_FromLong(through_library_needed));
    } else {
        Py_INCREF(self->read_using_sdk_arg);
        store(&self->read_using_sdk, self->read_using_sdk_arg);
        if (through_library_needed && self->read_using_sdk_arg == Py_False) {
            Tov_FileClose(self->fh);
            self->fh = NULL;
            self->is_open = 0;
            PyErr_SetString(PyExc_ValueError,
                            compressed
                                ? "Cannot read compressed qx5 files with `read_using_sdk=False`"
                                : "Cannot read this qx5 file's frame layout with `read_using_sdk=False`");
            return NULL;
        }
    }

    const int through_library = PyObject_IsTrue(self->read_using_sdk);
    if (through_library < 0) return NULL;
    if (!through_library) {
        PyObject* binary = open_binary(self->path);
        if (binary == NULL) return NULL;
        PyObject* map = NULL;
        PyObject* fileno = PyObject_CallMethod(binary, "fileno", NULL);
        PyObject* mmap_module = fileno ? get_global("mmap") : NULL;
        if (mmap_module != NULL) {
            PyObject* mmap_type = PyObject_GetAttrString(mmap_module, "mmap");
            PyObject* access = PyObject_GetAttrString(mmap_module, "ACCESS_READ");
            PyObject* margs = (mmap_type && access) ? Py_BuildValue("(Oi)", fileno, 0) : NULL;
            PyObject* mkw = margs ? Py_BuildValue("{s:O}", "access", access) : NULL;
            if (mkw != NULL) map = PyObject_Call(mmap_type, margs, mkw);
            Py_XDECREF(mkw);
            Py_XDECREF(margs);
            Py_XDECREF(access);
            Py_XDECREF(mmap_type);
            Py_DECREF(mmap_module);
        }
        Py_XDECREF(fileno);
        /* The map stays valid once the file object is closed. */
        map = close_after(binary, map);
        if (map == NULL) return NULL;
        store(&self->mmap, map);
    }
    if (fresh && reader_take_road(self, self->path, self->validate_frames, self->search_window) < 0)
        return NULL;
    self->file = file;
    reader_set_ready(self, 1);
    Py_RETURN_NONE;
}

static PyObject* reader_open_impl(ReaderObject* self) {
    if (self->is_open) Py_RETURN_NONE;
    reader_begin_turn(self);
    PyObject* result = reader_open_turn(self);
    reader_end_turn(self);
    return result;
}

static PyObject* reader_close_turn(ReaderObject* self) {
    if (!self->is_open) Py_RETURN_NONE;
    reader_retire_handle(self);
    Tov_FileClose(self->fh);
    self->fh = NULL;
    const int through_library = PyObject_IsTrue(self->read_using_sdk);
    if (through_library < 0) return NULL;
    if (!through_library) {
        /* BufferError while frame views are alive: the reader stays open
         * with a null handle, its map still read, and a later close()
         * finishes. */
        PyObject* result = PyObject_CallMethod(self->mmap, "close", NULL);
        if (result == NULL) {
            reader_set_ready(self, 1);
            return NULL;
        }
        Py_DECREF(result);
    }
    self->is_open = 0;
    Py_RETURN_NONE;
}

static PyObject* reader_close_impl(ReaderObject* self) {
    if (!self->is_open) Py_RETURN_NONE;
    reader_begin_turn(self);
    PyObject* result = reader_close_turn(self);
    reader_end_turn(self);
    return result;
}

static PyObject* Reader_open(ReaderObject* self, PyObject* unused) {
    (void)unused;
    return reader_open_impl(self);
}

static PyObject* Reader_close(ReaderObject* self, PyObject* unused) {
    (void)unused;
    return reader_close_impl(self);
}

static PyObject* Reader_enter(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* result = call_table(self, "open", reader_open_impl);
    if (result == NULL) return NULL;
    Py_DECREF(result);
    Py_INCREF(self);
    return (PyObject*)self;
}

static PyObject* Reader_exit(ReaderObject* self, PyObject* args) {
    (void)args;
    PyObject* result = call_table(self, "close", reader_close_impl);
    if (result == NULL) return NULL;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

static PyObject* Reader_reduce(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return NULL;
}

static PyObject* Reader_setstate(PyObject* self, PyObject* state) {
    (void)state;
    return Reader_reduce(self, NULL);
}
/* ------------------------------------------------------------------ */
/* QX5Reader: construction                                              */

/* Unpacks exactly two values, as `a, b = value` does. */
static int unpack_two(PyObject* value, PyObject** first, PyObject** second) {
    PyObject* iterator = PyObject_GetIter(value);
    if (iterator == NULL) return -1;
    PyObject* items[3] = {NULL, NULL, NULL};
    Py_ssize_t got = 0;
    for (; got < 3; ++got) {
        items[got] = PyIter_Next(iterator);
        if (items[got] == NULL) break;
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred() || got != 2) {
        if (!PyErr_Occurred()) {
            if (got < 2)
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
            else
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        for (int i = 0; i < 3; ++i) Py_XDECREF(items[i]);
        return -1;
    }
    *first = items[0];
    *second = items[1];
    return 0;
}

/* Fills the frame and meta maps from the package's chunk-map reader, which
 * reads the file through a Python file object of its own. */
static int reader_read_chunkmap(ReaderObject* self, PyObject* path, PyObject* validate_frames,
                                PyObject* search_window) {
    /* Frame chunks too short for a whole frame stay out of the map. */
    PyObject* attributes = PyObject_GetAttrString((PyObject*)self, "attributes");
    PyObject* frame_size = call_layout("frame_bytes", attributes);
    Py_XDECREF(attributes);
    if (frame_size == NULL) return -1;
    PyObject* file = open_binary(path);
    if (file == NULL) {
        Py_DECREF(frame_size);
        return -1;
    }
    PyObject* result = NULL;
    PyObject* reader = get_global("read_new_chunkmap");
    if (reader != NULL) {
        PyObject* rargs = PyTuple_Pack(1, file);
        PyObject* rkw = Py_BuildValue("{s:O,s:O,s:O}", "validate_frames", validate_frames, "search_window",
                                      search_window, "frame_size", frame_size);
        if (rargs && rkw) result = PyObject_Call(reader, rargs, rkw);
        Py_XDECREF(rargs);
        Py_XDECREF(rkw);
        Py_DECREF(reader);
    }
    Py_DECREF(frame_size);
    result = close_after(file, result);
    if (result == NULL) return -1;

    PyObject *frames, *metas;
    const int unpacked = unpack_two(result, &frames, &metas);
    Py_DECREF(result);
    if (unpacked < 0) return -1;
    if (check_exact(frames, &PyDict_Type, "dict") < 0) {
        Py_DECREF(frames);
        Py_DECREF(metas);
        return -1;
    }
    store(&self->frame_map, frames);
    if (check_exact(metas, &PyDict_Type, "dict") < 0) {
        Py_DECREF(metas);
        return -1;
    }
    store(&self->meta_map, metas);
    return 0;
}

static int reader_select_good_frames(ReaderObject* self) {
    PyObject* key = PyUnicode_FromString("good");
    PyObject* good = key ? PyObject_GetItem(self->frame_map, key) : NULL;
    Py_XDECREF(key);
    if (good == NULL) return -1;
    if (check_exact(good, &PyDict_Type, "dict") < 0) {
        Py_DECREF(good);
        return -1;
    }
    store(&self->frame_map, good);
    return 0;
}

/* The largest index the map road answers: the largest key of the frame map,
 * or the file's last sequence index when that is larger. Frames at the end
 * that the map leaves out (cut short, or without a chunk) then read as
 * missing frames, as those before them do, instead of out of range, and a
 * file none of whose frames the map holds still opens. A map of no keys in
 * a file of no frames fails as max() of nothing does. */
static int reader_find_max_frame_index(ReaderObject* self) {
    const long long last = (long long)reader_seq_count(self) - 1;
    long long value = last;
    if (!PyDict_Check(self->frame_map) || PyDict_GET_SIZE(self->frame_map) > 0 || last < 0) {
        PyObject* args = PyTuple_Pack(1, self->frame_map);
        PyObject* largest = args ? call_builtin("max", args) : NULL;
        Py_XDECREF(args);
        if (largest == NULL) return -1;
        if (!PyLong_Check(largest)) {
            Py_DECREF(largest);
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        int overflow = 0;
        const long long key = PyLong_AsLongLongAndOverflow(largest, &overflow);
        Py_DECREF(largest);
        if (PyErr_Occurred()) return -1;
        if (overflow != 0 || key < INT_MIN || key > INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, overflow < 0 || key < INT_MIN
                                                     ? "value too small to convert to int"
                                                     : "value too large to convert to int");
            return -1;
        }
        if (key > value) value = key;
    }
    self->max_frame_index = value > INT_MAX ? INT_MAX : (int)value;
    return 0;
}

/* The frame road of _read_using_sdk: the bound frame reader, and on the
 * memory-map road the maps of the chunk map read from `path`. */
static int reader_take_road(ReaderObject* self, PyObject* path, PyObject* validate_frames,
                            PyObject* search_window) {
    const int through_library = PyObject_IsTrue(self->read_using_sdk);
    if (through_library < 0) return -1;
    PyObject* method = PyObject_GetAttrString(
        (PyObject*)self, through_library ? "_read_image_with_sdk" : "_read_image_from_memmap");
    if (method == NULL) return -1;
    store(&self->read_image, method);
    if (through_library) {
        PyObject* frames = PyDict_New();
        if (frames == NULL) return -1;
        store(&self->frame_map, frames);
        PyObject* metas = PyDict_New();
        if (metas == NULL) return -1;
        store(&self->meta_map, metas);
        self->max_frame_index = 0;
        return 0;
    }
    if (reader_read_chunkmap(self, path, validate_frames, search_window) < 0) return -1;
    const int validate = PyObject_IsTrue(validate_frames);
    if (validate < 0 || (validate && reader_select_good_frames(self) < 0)) return -1;
    return reader_find_max_frame_index(self);
}

static int reader_set_path(ReaderObject* self, PyObject* value);

static PyObject* Reader_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    ReaderObject* self = (ReaderObject*)type->tp_alloc(type, 0);
    if (self == NULL) return NULL;
    self->fh = NULL;
    Py_INCREF(Py_None);
    self->path = Py_None;
#define INIT_FIELD(f)   \
    Py_INCREF(Py_None); \
    self->f = Py_None;
    READER_OBJECT_FIELDS(INIT_FIELD)
#undef INIT_FIELD
    if (reader_make_sync(self) < 0) goto fail;

    static char* keywords[] = {"path", "validate_frames", "search_window", "read_using_sdk", NULL};
    PyObject* path = NULL;
    PyObject* validate_frames = Py_False;
    PyObject* search_window = NULL;
    PyObject* read_using_sdk = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOO:__cinit__", keywords, &path, &validate_frames,
                                     &search_window, &read_using_sdk))
        goto fail;
    PyObject* default_window = NULL;
    if (search_window == NULL) {
        default_window = PyLong_FromLong(100);
        if (default_window == NULL) goto fail;
        search_window = default_window;
    }

    self->is_open = 0;
    store_none(&self->raw_frame_shape);
    self->fh = NULL;
    PyObject* text = PyObject_Str(path);
    if (text == NULL || reader_set_path(self, text) < 0) {
        Py_XDECREF(text);
        goto fail_window;
    }
    Py_DECREF(text);
    Py_INCREF(read_using_sdk);
    store(&self->read_using_sdk_arg, read_using_sdk);
    Py_INCREF(validate_frames);
    store(&self->validate_frames, validate_frames);
    Py_INCREF(search_window);
    store(&self->search_window, search_window);

    PyObject* opened = call_table(self, "open", reader_open_impl);
    if (opened == NULL) goto fail_window;
    Py_DECREF(opened);

    PyObject* choice = read_using_sdk;
    Py_INCREF(choice);
    if (choice == Py_None) {
        Py_DECREF(choice);
        int compressed = 0;
        const int needed = reader_needs_library(self, &compressed);
        if (needed < 0) goto fail_window;
        choice = PyBool_FromLong(needed);
    }
    store(&self->read_using_sdk, choice);
    if (reader_take_road(self, path, validate_frames, search_window) < 0) goto fail_window;
    self->constructed = 1;
    Py_XDECREF(default_window);
    return (PyObject*)self;

fail_window:
    Py_XDECREF(default_window);
fail:
    Py_DECREF(self); /* the deallocation releases a handle open() had opened */
    return NULL;
}
/* ------------------------------------------------------------------ */
/* QX5Reader: settable properties                                       */

static int reader_set_path(ReaderObject* self, PyObject* value) {
    if (value == NULL) value = Py_None;
    if (check_exact(value, &PyUnicode_Type, "unicode") < 0) return -1;
    Py_INCREF(value);
    store(&self->path, value);
    return 0;
}

static PyObject* Reader_path_get(ReaderObject* self, void* closure) {
    (void)closure;
    Py_INCREF(self->path);
    return self->path;
}

static int Reader_path_set(ReaderObject* self, PyObject* value, void* closure) {
    (void)closure;
    return reader_set_path(self, value);
}

/* closure: offset of the field in the reader. */
static PyObject* Reader_field_get(ReaderObject* self, void* closure) {
    PyObject* value = *(PyObject**)((char*)self + (size_t)closure);
    Py_INCREF(value);
    return value;
}

static int Reader_field_set(ReaderObject* self, PyObject* value, void* closure) {
    if (value == NULL) value = Py_None;
    Py_INCREF(value);
    store((PyObject**)((char*)self + (size_t)closure), value);
    return 0;
}

static int Reader_dict_field_set(ReaderObject* self, PyObject* value, void* closure) {
    if (value != NULL && check_exact(value, &PyDict_Type, "dict") < 0) return -1;
    return Reader_field_set(self, value, closure);
}
/* ------------------------------------------------------------------ */
/* QX5Reader: metadata                                                  */

/* Decodes a JSON text from the C interface and releases it in every case;
 * NULL (nothing to report, or a failure inside the library) gives an empty
 * dict, or an empty list. */
static PyObject* loads(char* text, int empty_list) {
    if (text == NULL) return empty_list ? PyList_New(0) : PyDict_New();
    PyObject* result = NULL;
    PyObject* decoded = PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "strict");
    Tov_FileFreeString(text);
    if (decoded == NULL) return NULL;
    PyObject* json = get_global("json");
    if (json != NULL) {
        result = PyObject_CallMethod(json, "loads", "O", decoded);
        Py_DECREF(json);
    }
    Py_DECREF(decoded);
    return result;
}

static PyObject* checked(PyObject* value, PyTypeObject* type, const char* name) {
    if (value != NULL && check_exact(value, type, name) < 0) Py_CLEAR(value);
    return value;
}

static PyObject* reader_attributes_impl(ReaderObject* self) {
    return checked(loads(Tov_FileGetAttributes(self->fh), 0), &PyDict_Type, "dict");
}

static PyObject* Reader__attributes(ReaderObject* self, PyObject* unused) {
    (void)unused;
    return reader_attributes_impl(self);
}

static PyObject* Reader__metadata(ReaderObject* self, PyObject* unused) {
    (void)unused;
    if (reader_closed_error(self, "get metadata") < 0) return NULL;
    return checked(loads(Tov_FileGetMetadata(self->fh), 0), &PyDict_Type, "dict");
}

static PyObject* Reader__frame_metadata(ReaderObject* self, PyObject* index) {
    if (reader_closed_error(self, "get frame_metadata") < 0) return NULL;
    TOVUINT seq;
    if (as_tovuint(index, &seq) < 0) return NULL;
    return checked(loads(Tov_FileGetFrameMetadata(self->fh, seq), 0), &PyDict_Type, "dict");
}

static PyObject* Reader_text_info(ReaderObject* self, PyObject* unused) {
    (void)unused;
    if (reader_closed_error(self, "get text_info") < 0) return NULL;
    return checked(loads(Tov_FileGetTextinfo(self->fh), 0), &PyDict_Type, "dict");
}

static PyObject* Reader__experiment(ReaderObject* self, PyObject* unused) {
    (void)unused;
    if (reader_closed_error(self, "get experiment") < 0) return NULL;
    return checked(loads(Tov_FileGetExperiment(self->fh), 1), &PyList_Type, "list");
}

static PyObject* reader_seq_count_impl(ReaderObject* self) {
    return PyLong_FromUnsignedLong(Tov_FileGetSeqCount(self->fh));
}

static PyObject* reader_coord_size_impl(ReaderObject* self) {
    return PyLong_FromSize_t(Tov_FileGetCoordSize(self->fh));
}

static PyObject* Reader__seq_count(ReaderObject* self, PyObject* unused) {
    (void)unused;
    return reader_seq_count_impl(self);
}

static PyObject* Reader__coord_size(ReaderObject* self, PyObject* unused) {
    (void)unused;
    return reader_coord_size_impl(self);
}

TOVUINT reader_seq_count(ReaderObject* self) {
    return (TOVUINT)call_table_unsigned(self, "_seq_count", reader_seq_count_impl, UINT32_MAX);
}

static size_t reader_coord_size(ReaderObject* self) {
    return (size_t)call_table_unsigned(self, "_coord_size", reader_coord_size_impl, SIZE_MAX);
}

/* structures.<name>(**self.<method>(args...)) */
static PyObject* reader_record(ReaderObject* self, const char* record, PyObject* document) {
    if (document == NULL) return NULL;
    PyObject* structures = get_global("structures");
    PyObject* cls = structures ? PyObject_GetAttrString(structures, record) : NULL;
    Py_XDECREF(structures);
    PyObject* result = cls ? call_with_keywords(cls, document, record) : NULL;
    Py_XDECREF(cls);
    Py_DECREF(document);
    (void)self;
    return result;
}

static PyObject* Reader_metadata(ReaderObject* self, PyObject* unused) {
    (void)unused;
    return reader_record(self, "Metadata", PyObject_CallMethod((PyObject*)self, "_metadata", NULL));
}

static PyObject* Reader_frame_metadata(ReaderObject* self, PyObject* index) {
    return reader_record(self, "FrameMetadata",
                         PyObject_CallMethod((PyObject*)self, "_frame_metadata", "O", index));
}

static PyObject* Reader_experiment(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* loop_class = import_from_package("structures", "_Loop");
    if (loop_class == NULL) return NULL;
    PyObject* loops = PyObject_CallMethod((PyObject*)self, "_experiment", NULL);
    PyObject* iterator = loops ? PyObject_GetIter(loops) : NULL;
    Py_XDECREF(loops);
    PyObject* result = iterator ? PyList_New(0) : NULL;
    PyObject* loop;
    while (result != NULL && (loop = PyIter_Next(iterator)) != NULL) {
        PyObject* item = PyObject_CallMethod(loop_class, "create", "O", loop);
        Py_DECREF(loop);
        if (item == NULL || PyList_Append(result, item) < 0) Py_CLEAR(result);
        Py_XDECREF(item);
    }
    if (PyErr_Occurred()) Py_CLEAR(result);
    Py_XDECREF(iterator);
    Py_DECREF(loop_class);
    return result;
}

static PyObject* Reader__description(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* info = PyObject_CallMethod((PyObject*)self, "text_info", NULL);
    if (info == NULL) return NULL;
    PyObject* description = PyObject_CallMethod(info, "get", "ss", "description", "");
    Py_DECREF(info);
    return checked(description, &PyUnicode_Type, "unicode");
}

static PyObject* Reader_attributes_get(ReaderObject* self, void* closure) {
    (void)closure;
    if (self->attributes != Py_None) {
        Py_INCREF(self->attributes);
        return self->attributes;
    }
    if (reader_closed_error(self, "get attributes") < 0) return NULL;
    PyObject *metadata = NULL, *contents = NULL, *document = NULL, *count = NULL, *kwargs = NULL,
             *record = NULL;
    metadata = PyObject_CallMethod((PyObject*)self, "_metadata", NULL);
    if (metadata == NULL) goto done;
    contents = PyObject_CallMethod(metadata, "get", "s", "contents");
    if (contents == NULL) goto done;
    document = checked(call_table(self, "_attributes", reader_attributes_impl), &PyDict_Type, "dict");
    if (document == NULL) goto done;
    const int has_contents = PyObject_IsTrue(contents);
    if (has_contents < 0) goto done;
    if (has_contents)
        count = PyObject_CallMethod(contents, "get", "s", "channelCount");
    else
        count = PyObject_CallMethod(document, "get", "si", "componentCount", 1);
    if (count == NULL) goto done;
    kwargs = PyDict_New();
    if (kwargs == NULL || PyDict_Merge(kwargs, document, 1) < 0) goto done;
    PyObject* key = PyUnicode_FromString("channelCount");
    const int twice = key ? PyDict_Contains(kwargs, key) : -1;
    Py_XDECREF(key);
    if (twice != 0) {
        if (twice > 0)
            PyErr_SetString(PyExc_TypeError,
                            "Attributes() got multiple values for keyword argument 'channelCount'");
        goto done;
    }
    if (PyDict_SetItemString(kwargs, "channelCount", count) < 0) goto done;
    Py_INCREF(kwargs);
    record = reader_record(self, "Attributes", kwargs);
    if (record != NULL) {
        Py_INCREF(record);
        store(&self->attributes, record);
    }
done:
    Py_XDECREF(metadata);
    Py_XDECREF(contents);
    Py_XDECREF(document);
    Py_XDECREF(count);
    Py_XDECREF(kwargs);
    return record;
}

static PyObject* Reader_voxel_size(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* metadata = PyObject_CallMethod((PyObject*)self, "metadata", NULL);
    if (metadata == NULL) return NULL;
    PyObject* result = NULL;
    PyObject* channels = NULL;
    int usable = PyObject_IsTrue(metadata);
    if (usable > 0) {
        channels = PyObject_GetAttrString(metadata, "channels");
        usable = channels ? PyObject_IsTrue(channels) : -1;
    }
    if (usable == 0) {
        result = Py_BuildValue("(iii)", 1, 1, 1);
    } else if (usable > 0) {
        PyObject* first = PySequence_GetItem(channels, 0);
        PyObject* volume = first ? PyObject_GetAttrString(first, "volume") : NULL;
        result = volume ? PyObject_GetAttrString(volume, "axesCalibration") : NULL;
        Py_XDECREF(volume);
        Py_XDECREF(first);
    }
    Py_XDECREF(channels);
    Py_DECREF(metadata);
    return result;
}

static PyObject* Reader_channel_names(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* metadata = PyObject_CallMethod((PyObject*)self, "metadata", NULL);
    PyObject* channels = metadata ? PyObject_GetAttrString(metadata, "channels") : NULL;
    Py_XDECREF(metadata);
    if (channels == NULL) return NULL;
    const int any = PyObject_IsTrue(channels);
    PyObject* names = any >= 0 ? PyList_New(0) : NULL;
    PyObject* iterator = (names && any) ? PyObject_GetIter(channels) : NULL;
    Py_DECREF(channels);
    if (names == NULL || !any) return names;
    PyObject* item;
    while (names != NULL && iterator != NULL && (item = PyIter_Next(iterator)) != NULL) {
        PyObject* channel = PyObject_GetAttrString(item, "channel");
        PyObject* name = channel ? PyObject_GetAttrString(channel, "name") : NULL;
        if (name == NULL || PyList_Append(names, name) < 0) Py_CLEAR(names);
        Py_XDECREF(name);
        Py_XDECREF(channel);
        Py_DECREF(item);
    }
    Py_XDECREF(iterator);
    if (PyErr_Occurred()) Py_CLEAR(names);
    return names;
}

static PyObject* Reader_time_stamps(ReaderObject* self, PyObject* unused) {
    (void)unused;
    const TOVUINT n = reader_seq_count(self);
    PyObject* stamps = PyList_New(0);
    for (TOVUINT i = 0; stamps != NULL && i < n; ++i) {
        PyObject* frame = PyObject_CallMethod((PyObject*)self, "_frame_metadata", "k", (unsigned long)i);
        PyObject* channels = frame ? PyObject_CallMethod(frame, "get", "s", "channels") : NULL;
        Py_XDECREF(frame);
        const int any = channels ? PyObject_IsTrue(channels) : -1;
        if (any <= 0) {
            Py_XDECREF(channels);
            if (any < 0) Py_CLEAR(stamps);
            break;
        }
        PyObject* first = PySequence_GetItem(channels, 0);
        Py_DECREF(channels);
        PyObject* time = first ? PyMapping_GetItemString(first, "time") : NULL;
        Py_XDECREF(first);
        PyObject* stamp = time ? PyMapping_GetItemString(time, "relativeTimeMs") : NULL;
        Py_XDECREF(time);
        if (stamp == NULL || PyList_Append(stamps, stamp) < 0) Py_CLEAR(stamps);
        Py_XDECREF(stamp);
    }
    return stamps;
}
/* ------------------------------------------------------------------ */
/* QX5Reader: coordinates and custom data                               */

static PyObject* Reader__seq_index_from_coords(ReaderObject* self, PyObject* coords) {
    if (reader_closed_error(self, "seq_index") < 0) return NULL;
    const size_t n = reader_coord_size(self);
    if (PyErr_Occurred()) return NULL;
    if (n == 0) return PyLong_FromLong(-1);
    const Py_ssize_t given = PyObject_Length(coords);
    if (given < 0) return NULL;
    if ((size_t)given != n) {
        PyErr_Format(PyExc_ValueError, "Coords must be length: %zu", n);
        return NULL;
    }
    TOVUINT* values = PyMem_New(TOVUINT, n);
    if (values == NULL) return PyErr_NoMemory();
    PyObject* result = NULL;
    for (size_t i = 0; i < n; ++i) {
        PyObject* position = PyLong_FromSize_t(i);
        PyObject* item = position ? PyObject_GetItem(coords, position) : NULL;
        Py_XDECREF(position);
        const int bad = item == NULL || as_tovuint(item, &values[i]) < 0;
        Py_XDECREF(item);
        if (bad) goto done;
    }
    TOVUINT index = 0;
    if (Tov_FileGetSeqIndexFromCoords(self->fh, values, n, &index))
        result = PyLong_FromUnsignedLong(index);
    else
        PyErr_Format(PyExc_ValueError, "Coordinate %R has no sequence index", coords);
done:
    PyMem_Free(values);
    return result;
}

static PyObject* Reader__coords_from_seq_index(ReaderObject* self, PyObject* index) {
    const size_t n = reader_coord_size(self);
    if (PyErr_Occurred()) return NULL;
    if (n == 0) return PyTuple_New(0);
    TOVUINT* values = PyMem_New(TOVUINT, n);
    if (values == NULL) return PyErr_NoMemory();
    PyObject* result = NULL;
    TOVUINT seq;
    if (as_tovuint(index, &seq) == 0) {
        size_t k = Tov_FileGetCoordsFromSeqIndex(self->fh, seq, values, n);
        if (k > n) k = n;
        result = PyTuple_New((Py_ssize_t)k);
        for (size_t i = 0; result != NULL && i < k; ++i) {
            PyObject* value = PyLong_FromUnsignedLong(values[i]);
            if (value == NULL)
                Py_CLEAR(result);
            else
                PyTuple_SET_ITEM(result, (Py_ssize_t)i, value); /* steals value */
        }
    }
    PyMem_Free(values);
    return result;
}

#define COORD_TYPE_BUFFER 256

static PyObject* Reader__coord_info(ReaderObject* self, PyObject* unused) {
    (void)unused;
    const size_t n = reader_coord_size(self);
    if (PyErr_Occurred()) return NULL;
    PyObject* info = PyList_New(0);
    char type[COORD_TYPE_BUFFER];
    for (size_t i = 0; info != NULL && i < n; ++i) {
        memset(type, 0, sizeof type);
        const TOVUINT count = Tov_FileGetCoordInfo(self->fh, (TOVUINT)i, type, sizeof type);
        const char* end = memchr(type, '\0', sizeof type);
        const Py_ssize_t length = end ? end - type : (Py_ssize_t)sizeof type;
        PyObject* name = PyUnicode_DecodeUTF8(type, length, "strict");
        PyObject* row = name ? Py_BuildValue("(nOk)", (Py_ssize_t)i, name, (unsigned long)count) : NULL;
        Py_XDECREF(name);
        if (row == NULL || PyList_Append(info, row) < 0) Py_CLEAR(info);
        Py_XDECREF(row);
    }
    return info;
}

static PyObject* Reader__get_meta_chunk(ReaderObject* self, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {"key", NULL};
    PyObject* key;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_get_meta_chunk", keywords, &key)) return NULL;
    if (key != Py_None && !PyUnicode_CheckExact(key)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "key", "str", Py_TYPE(key)->tp_name);
        return NULL;
    }
    PyObject* read_chunk = import_from_package("_chunkmap", "read_chunk");
    if (read_chunk == NULL) return NULL;
    PyObject* position = PyObject_GetItem(self->meta_map, key);
    if (position == NULL) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            PyObject* options = PySet_New(self->meta_map);
            PyObject* message =
                options
                    ? PyUnicode_FromFormat("No metdata chunk with key %S. Options include %S", key, options)
                    : NULL;
            if (message != NULL) PyErr_SetObject(PyExc_KeyError, message);
            Py_XDECREF(message);
            Py_XDECREF(options);
        }
        Py_DECREF(read_chunk);
        return NULL;
    }
    PyObject* file = open_binary(self->path);
    PyObject* data = file ? PyObject_CallFunctionObjArgs(read_chunk, file, position, NULL) : NULL;
    Py_DECREF(position);
    Py_DECREF(read_chunk);
    if (file != NULL) data = close_after(file, data);
    return checked(data, &PyBytes_Type, "bytes");
}

static PyObject* Reader__custom_data(ReaderObject* self, PyObject* unused) {
    (void)unused;
    static const char prefix[] = "CustomDataVar|";
    const Py_ssize_t prefix_length = (Py_ssize_t)sizeof prefix - 1;
    PyObject* parse = import_from_package("_xml", "parse_xml_block");
    if (parse == NULL) return NULL;
    PyObject* items = PyObject_CallMethod(self->meta_map, "items", NULL);
    PyObject* iterator = items ? PyObject_GetIter(items) : NULL;
    Py_XDECREF(items);
    PyObject* result = iterator ? PyDict_New() : NULL;
    PyObject* pair;
    while (result != NULL && (pair = PyIter_Next(iterator)) != NULL) {
        PyObject* key = PySequence_GetItem(pair, 0);
        Py_DECREF(pair);
        PyObject* starts = key ? PyObject_CallMethod(key, "startswith", "s", prefix) : NULL;
        const int custom = starts ? PyObject_IsTrue(starts) : -1;
        Py_XDECREF(starts);
        if (custom > 0) {
            PyObject* name = PySequence_GetSlice(key, prefix_length, PY_SSIZE_T_MAX);
            PyObject* chunk = name ? PyObject_CallMethod((PyObject*)self, "_get_meta_chunk", "O", key) : NULL;
            PyObject* parsed = chunk ? PyObject_CallOneArg(parse, chunk) : NULL;
            if (parsed == NULL || PyDict_SetItem(result, name, parsed) < 0) Py_CLEAR(result);
            Py_XDECREF(parsed);
            Py_XDECREF(chunk);
            Py_XDECREF(name);
        } else if (custom < 0) {
            Py_CLEAR(result);
        }
        Py_XDECREF(key);
    }
    if (PyErr_Occurred()) Py_CLEAR(result);
    Py_XDECREF(iterator);
    Py_DECREF(parse);
    return result;
}

/* ------------------------------------------------------------------ */
/* QX5Reader: type                                                      */

PyDoc_STRVAR(coord_info_doc,
             "Returns a list of tuples (index, type, size) for each coordinate.\n"
             "\n"
             "        e.g. [(0, 'NETimeLoop', 5), (1, 'XYPosLoop', 2), (2, 'ZStackLoop', 5)]\n"
             "        ");

PyDoc_STRVAR(
    reader_doc,
    "QX5Reader(path, validate_frames=False, search_window=100, read_using_sdk=None)\n"
    "\n"
    "Reads a Qx5 file, or a TIFF file, opened at once (OSError \"Could not open file: ...\" when it\n"
    "cannot be; JSON sets open only through the C++ library). Frames of a compressed file, of a\n"
    "TIFF and with read_using_sdk=True come through the library as arrays of their own; those of\n"
    "an uncompressed Qx5 file as read-only views of a memory map, alive only while the reader is\n"
    "open (close() raises BufferError while one is held). A plain TIFF is one frame, its first\n"
    "page; 24-bit TIFF samples are refused (ValueError \"Unexpected bits per component: 24\").\n"
    "\n"
    "One reader serves several threads: frames read through the library are read and decoded\n"
    "without the interpreter lock, close() waits for the reads under way, and a read of a\n"
    "closed reader raises. A reader reopened on another file (a new path, or the file changed)\n"
    "reads it as a fresh reader does.");

PyDoc_STRVAR(
    read_with_sdk_doc,
    "_read_image_with_sdk(index)\n\nFrame `index` through the library, (height, width, components):\n"
    "IndexError \"Sequence N out of range (sequence count: M)\" for an index past the last frame\n"
    "(a sequence count of 0 on a closed reader), OverflowError for a negative one, RuntimeError\n"
    "\"Error retrieving image data: TOV_ERR_FAIL\" for a frame the library cannot read, ValueError\n"
    "\"Unexpected bits per component: 24\" for 24-bit samples. Read without the interpreter lock.");

PyDoc_STRVAR(open_doc,
             "open()\n\nOpens the file at `path` again after close(); nothing while open. What the reader\n"
             "learnt of its file is kept only when it is the same file, unchanged.");

PyDoc_STRVAR(close_doc,
             "close()\n\nReleases the file, once the reads under way in other threads are done; nothing\n"
             "while closed. BufferError while a view of the memory map is alive: the reader then stays\n"
             "open on its map, and close() once the views are gone finishes.");

static PyMethodDef Reader_methods[] = {
    {"open", (PyCFunction)Reader_open, METH_NOARGS, open_doc},
    {"close", (PyCFunction)Reader_close, METH_NOARGS, close_doc},
    {"__enter__", (PyCFunction)Reader_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)Reader_exit, METH_VARARGS, NULL},
    {"__reduce__", Reader_reduce, METH_NOARGS, NULL},
    {"__setstate__", Reader_setstate, METH_O, NULL},
    {"_attributes", (PyCFunction)Reader__attributes, METH_NOARGS, NULL},
    {"voxel_size", (PyCFunction)Reader_voxel_size, METH_NOARGS, NULL},
    {"_metadata", (PyCFunction)Reader__metadata, METH_NOARGS, NULL},
    {"metadata", (PyCFunction)Reader_metadata, METH_NOARGS, NULL},
    {"_frame_metadata", (PyCFunction)Reader__frame_metadata, METH_O, NULL},
    {"frame_metadata", (PyCFunction)Reader_frame_metadata, METH_O, NULL},
    {"text_info", (PyCFunction)Reader_text_info, METH_NOARGS, NULL},
    {"_description", (PyCFunction)Reader__description, METH_NOARGS, NULL},
    {"_experiment", (PyCFunction)Reader__experiment, METH_NOARGS, NULL},
    {"experiment", (PyCFunction)Reader_experiment, METH_NOARGS, NULL},
    {"_seq_count", (PyCFunction)Reader__seq_count, METH_NOARGS, NULL},
    {"_coord_size", (PyCFunction)Reader__coord_size, METH_NOARGS, NULL},
    {"_seq_index_from_coords", (PyCFunction)Reader__seq_index_from_coords, METH_O, NULL},
    {"_coords_from_seq_index", (PyCFunction)Reader__coords_from_seq_index, METH_O, NULL},
    {"_coord_info", (PyCFunction)Reader__coord_info, METH_NOARGS, coord_info_doc},
    {"_custom_data", (PyCFunction)Reader__custom_data, METH_NOARGS, NULL},
    {"_get_meta_chunk", (PyCFunction)(void (*)(void))Reader__get_meta_chunk, METH_VARARGS | METH_KEYWORDS,
     NULL},
    {"channel_names", (PyCFunction)Reader_channel_names, METH_NOARGS, NULL},
    {"time_stamps", (PyCFunction)Reader_time_stamps, METH_NOARGS, NULL},
    {"_read_image_with_sdk", (PyCFunction)Reader__read_image_with_sdk, METH_O, read_with_sdk_doc},
    {"_read_image_from_memmap", (PyCFunction)Reader__read_image_from_memmap, METH_O,
     "Read a chunk directly without using SDK"},
    {"_bytes_per_pixel", (PyCFunction)Reader__bytes_per_pixel, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

#define FIELD_OFFSET(f) ((void*)offsetof(ReaderObject, f))

static PyGetSetDef Reader_getset[] = {
    {"path", (getter)Reader_path_get, (setter)Reader_path_set, NULL, NULL},
    {"_frame_map", (getter)Reader_field_get, (setter)Reader_dict_field_set, NULL, FIELD_OFFSET(frame_map)},
    {"_meta_map", (getter)Reader_field_get, (setter)Reader_dict_field_set, NULL, FIELD_OFFSET(meta_map)},
    {"_read_image", (getter)Reader_field_get, (setter)Reader_field_set, NULL, FIELD_OFFSET(read_image)},
    {"_read_using_sdk", (getter)Reader_field_get, (setter)Reader_field_set, NULL,
     FIELD_OFFSET(read_using_sdk)},
    {"attributes", (getter)Reader_attributes_get, NULL, NULL, NULL},
    {"_strides", (getter)Reader_strides_get, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

PyTypeObject ReaderType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = MODULE_NAME ".QX5Reader",
    .tp_basicsize = sizeof(ReaderObject),
    .tp_dealloc = (destructor)Reader_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = reader_doc,
    .tp_traverse = (traverseproc)Reader_traverse,
    .tp_clear = (inquiry)Reader_clear,
    .tp_methods = Reader_methods,
    .tp_getset = Reader_getset,
    .tp_new = Reader_new,
};
