/*
 * qx5._sdk.latest: QX5Reader's open() and close(), the context manager, and
 * the frame road a file takes: through the library, or through a memory map
 * of the file with the maps the package's chunk-map reader finds. A reader
 * reopened on another file (or one changed since) forgets what it learnt of
 * the old one and reads the new one as a fresh reader does.
 */
#include "latest_private.h"

#include <limits.h>
#include <string.h>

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
 * attributes and what was derived from them. The maps of the chunk map and
 * the bound frame reader stay until reader_take_road replaces them: another
 * thread may fetch `_read_image` meanwhile, and its read must fail as one
 * of a closed reader, not call None (frames are not read until open() has
 * finished). */
static void reader_forget_file(ReaderObject* self) {
    store_none(&self->attributes);
    store_none(&self->dtype);
    store_none(&self->raw_frame_shape);
    store_none(&self->strides);
    self->strides_known = 0;
    self->file.known = 0;
}

/* ------------------------------------------------------------------ */
/* QX5Reader: open and close                                            */

/* Whether frames must come through the library: for a compressed file, and
 * for one whose frames a view of the memory map cannot show as the library
 * reads them (see _layout.map_reads). 1 or 0, -1 with an error set;
 * *compressed tells which. */
int reader_needs_library(ReaderObject* self, int* compressed) {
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

/* Closes the file the map was made from, when it is still open, keeping
 * an error already set (and clearing one of the close: its descriptor is
 * given back either way). */
static void reader_close_map_file(ReaderObject* self) {
    if (self->map_file == Py_None) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* closed = PyObject_CallMethod(self->map_file, "close", NULL);
    if (closed == NULL) PyErr_Clear();
    Py_XDECREF(closed);
    store_none(&self->map_file);
    PyErr_Restore(type, value, traceback);
}

/* An open that fails after it mapped the file lets the map (and the
 * descriptor it holds) go at once, keeping the error it fails with: no
 * frame view of it exists yet. */
static PyObject* reader_drop_new_map(ReaderObject* self) {
    reader_close_map_file(self);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* closed = PyObject_CallMethod(self->mmap, "close", NULL);
    Py_XDECREF(closed);
    store_none(&self->mmap);
    PyErr_Restore(type, value, traceback);
    return NULL;
}

/* The name the reader reads its file by until its next open: a relative
 * path joined to the current folder at the open, so that a later chdir()
 * leads none of its reads to another file. A current folder that cannot be
 * known (removed) leaves the path as it is, and the open fails as the
 * system says. A new reference, or NULL with an error. */
static PyObject* resolved_path(PyObject* path) {
    if (!PyUnicode_Check(path) || PyUnicode_GET_LENGTH(path) == 0 || PyUnicode_READ_CHAR(path, 0) == '/') {
        Py_INCREF(path);
        return path;
    }
    PyObject* os = PyImport_ImportModule("os");
    PyObject* folder = os ? PyObject_CallMethod(os, "getcwd", NULL) : NULL;
    if (folder == NULL && os != NULL && PyErr_ExceptionMatches(PyExc_OSError)) {
        PyErr_Clear();
        Py_DECREF(os);
        Py_INCREF(path);
        return path;
    }
    PyObject* os_path = folder ? PyObject_GetAttrString(os, "path") : NULL;
    PyObject* joined = os_path ? PyObject_CallMethod(os_path, "join", "OO", folder, path) : NULL;
    Py_XDECREF(os_path);
    Py_XDECREF(folder);
    Py_XDECREF(os);
    return joined;
}

static PyObject* reader_open_turn(ReaderObject* self) {
    if (self->is_open) Py_RETURN_NONE;

    PyObject* resolved = resolved_path(self->path);
    if (resolved == NULL) return NULL;
    store(&self->file_path, resolved);
    PyObject* encoded;
    if (PyUnicode_Check(self->file_path)) {
        encoded = PyUnicode_AsUTF8String(self->file_path);
        if (encoded == NULL) return NULL;
    } else if (PyBytes_Check(self->file_path)) {
        encoded = self->file_path;
        Py_INCREF(encoded);
    } else {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(self->file_path)->tp_name);
        return NULL;
    }
    /* A NUL inside the path would silently name another file. */
    const char* text = PyBytes_AS_STRING(encoded);
    const int whole = strlen(text) == (size_t)PyBytes_GET_SIZE(encoded);
    void* fh = NULL;
    int outcome = TOV_ERR_INVALIDARG;
    int error = 0;
    FileIdentity file;
    memset(&file, 0, sizeof file);
    Py_BEGIN_ALLOW_THREADS;
    fh = whole ? Tov_FileOpenForReadUtf8(text) : NULL;
    if (whole) outcome = Tov_FileGetLastError(&error);
    if (fh != NULL) file = identity_of(text);
    Py_END_ALLOW_THREADS;
    Py_DECREF(encoded);
    if (fh == NULL) {
        /* The text stays as it always was; the errno says why. */
        PyObject* message = outcome == TOV_ERR_OUTOFMEMORY
                                ? NULL
                                : PyUnicode_FromFormat("Could not open file: %S", self->path);
        if (outcome == TOV_ERR_OUTOFMEMORY || message != NULL)
            raise_outcome(outcome, error, NULL, NULL, message);
        Py_XDECREF(message);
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
        PyObject* binary = open_binary(self->file_path);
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
        if (map == NULL) return close_after(binary, NULL);
        store(&self->mmap, map);
        self->map_generation = reader_fork_generation();
        /* The chunk map is read from the same file (the map stays valid
         * once it is closed). */
        store(&self->map_file, binary);
    }
    if (fresh && reader_take_road(self, self->file_path, self->validate_frames, self->search_window) < 0)
        return through_library ? NULL : reader_drop_new_map(self);
    /* Only a reader being made takes its road after the open. */
    if (self->constructed) reader_close_map_file(self);
    self->file = file;
    if (reader_set_ready(self, 1) < 0) return through_library ? NULL : reader_drop_new_map(self);
    Py_RETURN_NONE;
}

PyObject* reader_open_impl(ReaderObject* self) {
    if (self->is_open) Py_RETURN_NONE;
    if (reader_begin_turn(self) < 0) return NULL;
    PyObject* result = reader_open_turn(self);
    if (result == NULL && self->fh != NULL) {
        /* An open that failed after the handle was opened (its attributes
         * could not be read, say) leaves the reader closed. */
        Tov_FileClose(self->fh);
        self->fh = NULL;
        self->is_open = 0;
    }
    reader_end_turn(self);
    return result;
}

static PyObject* reader_close_turn(ReaderObject* self) {
    if (!self->is_open) Py_RETURN_NONE;
    reader_close_map_file(self);
    if (reader_retire_handle(self) < 0) return NULL;
    Tov_FileClose(self->fh);
    self->fh = NULL;
    const int through_library = PyObject_IsTrue(self->read_using_sdk);
    if (through_library < 0) return NULL;
    if (!through_library) {
        /* BufferError while frame views are alive: the reader stays open
         * with a null handle, its map still read, and a later close()
         * finishes. */
        PyObject* result = PyObject_CallMethod(self->mmap, "close", NULL);
        if (result == NULL && self->map_generation != reader_fork_generation() &&
            PyErr_ExceptionMatches(PyExc_BufferError)) {
            /* A map inherited through fork() may be held by views of threads
             * that do not exist here and never let it go: the reader drops
             * it instead, and the views that remain keep it mapped. */
            PyErr_Clear();
            Py_INCREF(Py_None);
            result = Py_None;
            store_none(&self->mmap);
        }
        if (result == NULL) {
            (void)reader_set_ready(self, 1); /* cannot fail: the retire above set the locks back */
            return NULL;
        }
        Py_DECREF(result);
    }
    self->is_open = 0;
    Py_RETURN_NONE;
}

PyObject* reader_close_impl(ReaderObject* self) {
    if (!self->is_open) Py_RETURN_NONE;
    if (reader_begin_turn(self) < 0) return NULL;
    PyObject* result = reader_close_turn(self);
    reader_end_turn(self);
    return result;
}

PyObject* Reader_open(ReaderObject* self, PyObject* unused) {
    (void)unused;
    return reader_open_impl(self);
}

PyObject* Reader_close(ReaderObject* self, PyObject* unused) {
    (void)unused;
    return reader_close_impl(self);
}

PyObject* Reader_enter(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* result = call_table(self, "open", Reader_open);
    if (result == NULL) return NULL;
    Py_DECREF(result);
    Py_INCREF(self);
    return (PyObject*)self;
}

PyObject* Reader_exit(ReaderObject* self, PyObject* args) {
    (void)args;
    PyObject* result = call_table(self, "close", Reader_close);
    if (result == NULL) return NULL;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

/* ------------------------------------------------------------------ */
/* QX5Reader: the frame road of a file                                  */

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
 * reads the file through a Python file object: the one the map was made
 * from when it is still open, else one of its own. */
static int reader_read_chunkmap(ReaderObject* self, PyObject* path, PyObject* validate_frames,
                                PyObject* search_window) {
    /* Frame chunks too short for a whole frame stay out of the map. */
    PyObject* attributes = PyObject_GetAttrString((PyObject*)self, "attributes");
    PyObject* frame_size = call_layout("frame_bytes", attributes);
    Py_XDECREF(attributes);
    if (frame_size == NULL) return -1;
    PyObject* file = self->map_file;
    if (file != Py_None) {
        self->map_file = Py_None; /* the reference passes to `file` */
        Py_INCREF(Py_None);
    } else {
        file = open_binary(path);
    }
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
    TOVUINT count = 0;
    if (reader_seq_count(self, &count) < 0) return -1;
    const long long last = (long long)count - 1;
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

static int reader_take_road_from(ReaderObject* self, PyObject* path, PyObject* validate_frames,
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

/* The frame road of _read_using_sdk: the bound frame reader, and on the
 * memory-map road the maps of the chunk map read from `path` (from the file
 * the map was made from while it is open). That file is closed after. */
int reader_take_road(ReaderObject* self, PyObject* path, PyObject* validate_frames, PyObject* search_window) {
    const int taken = reader_take_road_from(self, path, validate_frames, search_window);
    reader_close_map_file(self);
    return taken;
}
