/*
 * qx5._sdk.latest: reads Qx5 files from Python through the C interface of
 * libtov (tov/api/Tov.h), which is all this module knows of the library.
 *
 * QX5Reader wraps one handle; frames come either through the library
 * (PicWrapper lets a numpy array own the picture the library filled) or as
 * read-only numpy views of a memory map of the whole file, at the frame
 * offsets the package's own chunk-map reader found.
 *
 * Every call runs with the interpreter lock held; the module never releases
 * it, so calls on one reader are serialised by the lock alone.
 *
 * Reference notes: helpers named get_* and call_* return new references;
 * "borrowed" is said where a pointer is not owned.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include "tov/api/Tov.h"

#define MODULE_NAME "qx5._sdk.latest"
#define STR_(x) #x
#define STR(x) STR_(x)
/* The interpreter version the module is compiled for. */
#define COMPILE_VERSION STR(PY_MAJOR_VERSION) "." STR(PY_MINOR_VERSION)

static PyObject* g_module = NULL;     /* the one module object of the process */
static PyObject* g_globals = NULL;    /* borrowed: its namespace */
static int g_initialised = 0;         /* the execution step has completed */
static int64_t g_interpreter_id = -1; /* the interpreter that first created it */
static PyObject* g_layout = NULL;     /* the package's _layout module, kept from the execution step */

static PyTypeObject ReaderType;
static PyTypeObject PicWrapperType;

/* ------------------------------------------------------------------ */
/* Small helpers                                                        */

/* A module-level name, looked up at the time of the call. */
static PyObject* get_global(const char* name) {
    PyObject* value = g_globals ? PyDict_GetItemString(g_globals, name) : NULL; /* borrowed */
    if (value == NULL) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return NULL;
    }
    Py_INCREF(value);
    return value;
}

static PyObject* get_builtin(const char* name) {
    PyObject* builtins = PyEval_GetBuiltins(); /* borrowed */
    PyObject* value = builtins ? PyDict_GetItemString(builtins, name) : NULL;
    if (value == NULL) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return NULL;
    }
    Py_INCREF(value);
    return value;
}

/* Calls a builtin (open, max, ...) with positional arguments. */
static PyObject* call_builtin(const char* name, PyObject* args) {
    PyObject* f = get_builtin(name);
    if (f == NULL) return NULL;
    PyObject* result = PyObject_Call(f, args, NULL);
    Py_DECREF(f);
    return result;
}

/* Calls `callable(**mapping)`; `what` names the callable in the error. */
static PyObject* call_with_keywords(PyObject* callable, PyObject* mapping, const char* what) {
    PyObject* empty = PyTuple_New(0);
    if (empty == NULL) return NULL;
    PyObject* kwargs = NULL;
    if (PyDict_Check(mapping)) {
        kwargs = mapping;
        Py_INCREF(kwargs);
    } else if (PyMapping_Check(mapping) && !PySequence_Check(mapping)) {
        kwargs = PyDict_New();
        if (kwargs != NULL && PyDict_Merge(kwargs, mapping, 1) < 0) Py_CLEAR(kwargs);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() argument after ** must be a mapping, not %.200s", what,
                     Py_TYPE(mapping)->tp_name);
    }
    PyObject* result = kwargs ? PyObject_Call(callable, empty, kwargs) : NULL;
    Py_XDECREF(kwargs);
    Py_DECREF(empty);
    return result;
}

/* _layout.<name>(argument) */
static PyObject* call_layout(const char* name, PyObject* argument) {
    if (argument == NULL) return NULL;
    return PyObject_CallMethod(g_layout, name, "O", argument);
}

/* Python's open(path, "rb"). */
static PyObject* open_binary(PyObject* path) {
    PyObject* args = Py_BuildValue("(Os)", path, "rb");
    PyObject* file = args ? call_builtin("open", args) : NULL;
    Py_XDECREF(args);
    return file;
}

/* Closes a file object after a call whose result (a new reference or NULL)
 * is passed on: the call's error wins over one of the close. */
static PyObject* close_after(PyObject* file, PyObject* result) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* closed = PyObject_CallMethod(file, "close", NULL);
    Py_DECREF(file);
    if (type != NULL) {
        Py_XDECREF(closed);
        Py_XDECREF(result);
        PyErr_Restore(type, value, traceback);
        return NULL;
    }
    if (closed == NULL) {
        Py_XDECREF(result);
        return NULL;
    }
    Py_DECREF(closed);
    return result;
}

/* "Expected dict, got list": a typed field or result of the wrong type. */
static int check_exact(PyObject* value, PyTypeObject* type, const char* name) {
    if (value == Py_None || Py_IS_TYPE(value, type)) return 0;
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", name, Py_TYPE(value)->tp_name);
    return -1;
}

/* Replaces *field (an owned reference) by value (a new reference, stolen). */
static void store(PyObject** field, PyObject* value) {
    PyObject* old = *field;
    *field = value;
    Py_XDECREF(old);
}

static void store_none(PyObject** field) {
    Py_INCREF(Py_None);
    store(field, Py_None);
}

/* Converts a sequence index or coordinate: an int, or any object with an
 * integer conversion (floats truncate), into a 32-bit unsigned value. */
static int as_tovuint(PyObject* obj, TOVUINT* out) {
    PyObject* number;
    if (PyLong_Check(obj)) {
        number = obj;
        Py_INCREF(number);
    } else {
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (nb == NULL || nb->nb_int == NULL) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        number = nb->nb_int(obj);
        if (number == NULL) return -1;
        if (!PyLong_Check(number)) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(number)->tp_name);
            Py_DECREF(number);
            return -1;
        }
    }
    int overflow = 0;
    const long small = PyLong_AsLongAndOverflow(number, &overflow);
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        Py_DECREF(number);
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_OverflowError, "can't convert negative value to TOVUINT");
        return -1;
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(number);
    Py_DECREF(number);
    if ((value == (unsigned long long)-1 && PyErr_Occurred()) || value > UINT32_MAX) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to TOVUINT");
        return -1;
    }
    *out = (TOVUINT)value;
    return 0;
}

/* ------------------------------------------------------------------ */
/* PicWrapper                                                           */

typedef void (*PictureFinalizer)(TovPicture*);

typedef struct {
    PyObject_HEAD int typenum;
    TovPicture picture;
    PictureFinalizer finalizer;
} PicWrapperObject;

static PyObject* PicWrapper_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    (void)args;
    (void)kwds;
    return type->tp_alloc(type, 0); /* every field zero */
}

static void PicWrapper_dealloc(PicWrapperObject* self) {
    if (self->finalizer != NULL) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        self->finalizer(&self->picture);
        PyErr_Restore(type, value, traceback);
    }
    Py_TYPE(self)->tp_free((PyObject*)self);
}

/* Stores a copy of the picture and its finalizer; refuses bit counts numpy
 * has no unsigned type for (the caller still owns the picture then). */
static int PicWrapper_set_pic(PicWrapperObject* self, const TovPicture* picture, PictureFinalizer finalizer) {
    const unsigned bits = picture->bitsPerComponent;
    int typenum;
    if (bits == 8)
        typenum = NPY_UINT8;
    else if (bits >= 9 && bits <= 16)
        typenum = NPY_UINT16;
    else if (bits == 32)
        typenum = NPY_UINT32;
    else {
        PyErr_Format(PyExc_ValueError, "Unexpected bits per component: %d", (int)bits);
        return -1;
    }
    self->typenum = typenum;
    self->picture = *picture;
    self->finalizer = finalizer;
    return 0;
}

/* The array over the picture. It holds the wrapper as its base, so the
 * pixels live as long as any view of them. */
static PyObject* PicWrapper_array(PicWrapperObject* self, PyObject* unused) {
    (void)unused;
    const TovPicture* pic = &self->picture;
    const double item_size = ceil(pic->bitsPerComponent * 0.125);
    const double pixel_size = item_size * pic->components;
    if (pixel_size == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        return NULL;
    }
    npy_intp dims[3] = {(npy_intp)pic->height, (npy_intp)(pic->widthBytes / pixel_size),
                        (npy_intp)pic->components};
    npy_intp strides[3] = {(npy_intp)pic->widthBytes, (npy_intp)pixel_size, (npy_intp)item_size};
    PyObject* array = PyArray_New(&PyArray_Type, 3, dims, self->typenum, strides, pic->buffer, 0,
                                  NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE, NULL);
    if (array == NULL) return NULL;
    Py_INCREF(self);
    if (PyArray_SetBaseObject((PyArrayObject*)array, (PyObject*)self) < 0) { /* steals self */
        Py_DECREF(array);
        return NULL;
    }
    return array;
}

/* numpy.array(wrapper, copy=False): the array of __array__ itself. */
static PyObject* PicWrapper_to_ndarray(PicWrapperObject* self) {
    PyObject* np = get_global("np");
    if (np == NULL) return NULL;
    PyObject* array_fn = PyObject_GetAttrString(np, "array");
    Py_DECREF(np);
    if (array_fn == NULL) return NULL;
    PyObject* args = PyTuple_Pack(1, (PyObject*)self);
    PyObject* kwargs = Py_BuildValue("{s:O}", "copy", Py_False);
    PyObject* array = (args && kwargs) ? PyObject_Call(array_fn, args, kwargs) : NULL;
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    Py_DECREF(array_fn);
    if (array != NULL && PyArray_Check(array) && PyArray_BASE((PyArrayObject*)array) == NULL) {
        Py_INCREF(self);
        if (PyArray_SetBaseObject((PyArrayObject*)array, (PyObject*)self) < 0) Py_CLEAR(array);
    }
    return array;
}

static PyObject* PicWrapper_reduce(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    PyErr_SetString(PyExc_TypeError,
                    "self.finalizer,self.pic cannot be converted to a Python object for pickling");
    return NULL;
}

static PyObject* PicWrapper_setstate(PyObject* self, PyObject* state) {
    (void)state;
    return PicWrapper_reduce(self, NULL);
}

static PyMethodDef PicWrapper_methods[] = {
    {"__array__", (PyCFunction)PicWrapper_array, METH_NOARGS, NULL},
    {"__reduce__", PicWrapper_reduce, METH_NOARGS, NULL},
    {"__setstate__", PicWrapper_setstate, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject PicWrapperType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = MODULE_NAME ".PicWrapper",
    .tp_basicsize = sizeof(PicWrapperObject),
    .tp_dealloc = (destructor)PicWrapper_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = PicWrapper_methods,
    .tp_new = PicWrapper_new,
};

/* ------------------------------------------------------------------ */
/* QX5Reader: fields                                                    */

typedef struct {
    PyObject_HEAD void* fh; /* the C handle; NULL whenever closed */
    PyObject* path;         /* str or None */
    int is_open;
    PyObject* frame_map; /* dict or None */
    PyObject* meta_map;  /* dict or None */
    int max_frame_index;
    PyObject* mmap;
    PyObject* strides; /* cache of _strides, valid when strides_known */
    PyObject* attributes;
    PyObject* dtype;
    PyObject* raw_frame_shape;
    PyObject* read_image;
    PyObject* read_using_sdk;
    PyObject* read_using_sdk_arg;
    int strides_known;
} ReaderObject;

/* The object fields after `path`, for traversal and clearing. */
#define READER_OBJECT_FIELDS(X) \
    X(frame_map)                \
    X(meta_map)                 \
    X(mmap)                     \
    X(strides) X(attributes) X(dtype) X(raw_frame_shape) X(read_image) X(read_using_sdk) X(read_using_sdk_arg)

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

/* A reader that is destroyed while open (never closed, or half-built by a
 * failed constructor) still gives its handle, and so its file, back. */
static void Reader_dealloc(ReaderObject* self) {
    PyObject_GC_UnTrack(self);
    if (self->fh != NULL) {
        Tov_FileClose(self->fh);
        self->fh = NULL;
    }
#define DROP_FIELD(f) Py_CLEAR(self->f);
    READER_OBJECT_FIELDS(DROP_FIELD)
#undef DROP_FIELD
    Py_CLEAR(self->path);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

static int reader_closed_error(ReaderObject* self, const char* what) {
    if (self->is_open) return 0;
    PyErr_Format(PyExc_ValueError, "Attempt to %s from closed qx5 file", what);
    return -1;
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

static PyObject* reader_open_impl(ReaderObject* self) {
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
    void* fh = strlen(text) == (size_t)PyBytes_GET_SIZE(encoded) ? Tov_FileOpenForReadUtf8(text) : NULL;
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
        PyObject* file = open_binary(self->path);
        if (file == NULL) return NULL;
        PyObject* map = NULL;
        PyObject* fileno = PyObject_CallMethod(file, "fileno", NULL);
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
        map = close_after(file, map);
        if (map == NULL) return NULL;
        store(&self->mmap, map);
    }
    Py_RETURN_NONE;
}

static PyObject* reader_close_impl(ReaderObject* self) {
    if (!self->is_open) Py_RETURN_NONE;
    Tov_FileClose(self->fh);
    self->fh = NULL;
    const int through_library = PyObject_IsTrue(self->read_using_sdk);
    if (through_library < 0) return NULL;
    if (!through_library) {
        /* BufferError while frame views are alive: the reader stays open
         * with a null handle, and a later close() finishes. */
        PyObject* result = PyObject_CallMethod(self->mmap, "close", NULL);
        if (result == NULL) return NULL;
        Py_DECREF(result);
    }
    self->is_open = 0;
    Py_RETURN_NONE;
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

static int reader_find_max_frame_index(ReaderObject* self) {
    PyObject* args = PyTuple_Pack(1, self->frame_map);
    PyObject* largest = args ? call_builtin("max", args) : NULL;
    Py_XDECREF(args);
    if (largest == NULL) return -1;
    int overflow = 0;
    long value = PyLong_Check(largest) ? PyLong_AsLongAndOverflow(largest, &overflow) : -1;
    if (!PyLong_Check(largest)) {
        Py_DECREF(largest);
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    Py_DECREF(largest);
    if (PyErr_Occurred()) return -1;
    if (overflow || value > INT_MAX || value < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, overflow < 0 || value < INT_MIN
                                                 ? "value too small to convert to int"
                                                 : "value too large to convert to int");
        return -1;
    }
    self->max_frame_index = (int)value;
    return 0;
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
    const int through_library = PyObject_IsTrue(choice);
    if (through_library < 0) goto fail_window;

    if (through_library) {
        PyObject* method = PyObject_GetAttrString((PyObject*)self, "_read_image_with_sdk");
        if (method == NULL) goto fail_window;
        store(&self->read_image, method);
        PyObject* frames = PyDict_New();
        if (frames == NULL) goto fail_window;
        store(&self->frame_map, frames);
        PyObject* metas = PyDict_New();
        if (metas == NULL) goto fail_window;
        store(&self->meta_map, metas);
        self->max_frame_index = 0;
    } else {
        PyObject* method = PyObject_GetAttrString((PyObject*)self, "_read_image_from_memmap");
        if (method == NULL) goto fail_window;
        store(&self->read_image, method);
        if (reader_read_chunkmap(self, path, validate_frames, search_window) < 0) goto fail_window;
        const int validate = PyObject_IsTrue(validate_frames);
        if (validate < 0 || (validate && reader_select_good_frames(self) < 0)) goto fail_window;
        if (reader_find_max_frame_index(self) < 0) goto fail_window;
    }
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

static TOVUINT reader_seq_count(ReaderObject* self) {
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

/* `from ..<module> import <name>`, relative to the package root. */
static PyObject* import_from_package(const char* module, const char* name) {
    PyObject* fromlist = Py_BuildValue("(s)", name);
    if (fromlist == NULL) return NULL;
    PyObject* imported = PyImport_ImportModuleLevel(module, g_globals, NULL, fromlist, 2);
    Py_DECREF(fromlist);
    if (imported == NULL) return NULL;
    PyObject* value = PyObject_GetAttrString(imported, name);
    Py_DECREF(imported);
    if (value == NULL && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %s", name);
    }
    return value;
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
/* QX5Reader: frames                                                    */

/* Temporaries released together at the end of a computation. */
typedef struct {
    PyObject* items[16];
    int count;
} Temps;

static PyObject* keep(Temps* temps, PyObject* object) {
    if (object != NULL) temps->items[temps->count++] = object;
    return object;
}

static void release(Temps* temps) {
    while (temps->count > 0) Py_DECREF(temps->items[--temps->count]);
}

/* attributes.channelCount or 1 */
static PyObject* get_channels(PyObject* attributes) {
    PyObject* channels = PyObject_GetAttrString(attributes, "channelCount");
    if (channels == NULL) return NULL;
    const int given = PyObject_IsTrue(channels);
    if (given > 0) return channels;
    Py_DECREF(channels);
    return given < 0 ? NULL : PyLong_FromLong(1);
}

static PyObject* get_bytes_per_pixel(ReaderObject* self) {
    return PyObject_CallMethod((PyObject*)self, "_bytes_per_pixel", NULL);
}

/* Bytes per component (the name says pixel), by the size class of the
 * stored bits as the library sizes its rows: 12 bits take two bytes. */
static PyObject* Reader__bytes_per_pixel(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* a = PyObject_GetAttrString((PyObject*)self, "attributes");
    PyObject* bits = a ? PyObject_GetAttrString(a, "bitsPerComponentInMemory") : NULL;
    Py_XDECREF(a);
    PyObject* result = call_layout("bytes_per_component", bits);
    Py_XDECREF(bits);
    return result;
}

static PyObject* reader_raw_frame_shape(ReaderObject* self) {
    if (self->raw_frame_shape != Py_None) {
        Py_INCREF(self->raw_frame_shape);
        return self->raw_frame_shape;
    }
    Temps t = {.count = 0};
    PyObject* shape = NULL;
    PyObject* a = keep(&t, PyObject_GetAttrString((PyObject*)self, "attributes"));
    PyObject* channels = a ? keep(&t, get_channels(a)) : NULL;
    PyObject* height = channels ? keep(&t, PyObject_GetAttrString(a, "heightPx")) : NULL;
    PyObject* width_bytes = height ? keep(&t, PyObject_GetAttrString(a, "widthBytes")) : NULL;
    PyObject* bpp = width_bytes ? keep(&t, get_bytes_per_pixel(self)) : NULL;
    PyObject* components = bpp ? keep(&t, PyObject_GetAttrString(a, "componentCount")) : NULL;
    PyObject* per_row = components ? keep(&t, PyNumber_FloorDivide(width_bytes, bpp)) : NULL;
    PyObject* width = per_row ? keep(&t, PyNumber_FloorDivide(per_row, components)) : NULL;
    PyObject* per_channel = width ? keep(&t, PyNumber_FloorDivide(components, channels)) : NULL;
    if (per_channel != NULL) shape = PyTuple_Pack(4, height, width, channels, per_channel);
    release(&t);
    if (shape != NULL) {
        Py_INCREF(shape);
        store(&self->raw_frame_shape, shape);
    }
    return shape;
}

static PyObject* reader_actual_frame_shape(ReaderObject* self) {
    Temps t = {.count = 0};
    PyObject* shape = NULL;
    PyObject* a = keep(&t, PyObject_GetAttrString((PyObject*)self, "attributes"));
    PyObject* channels = a ? keep(&t, get_channels(a)) : NULL;
    PyObject* height = channels ? keep(&t, PyObject_GetAttrString(a, "heightPx")) : NULL;
    PyObject* width = height ? keep(&t, PyObject_GetAttrString(a, "widthPx")) : NULL;
    PyObject* components = width ? keep(&t, PyObject_GetAttrString(a, "componentCount")) : NULL;
    PyObject* per_channel = components ? keep(&t, PyNumber_FloorDivide(components, channels)) : NULL;
    if (per_channel != NULL) shape = PyTuple_Pack(4, height, width, channels, per_channel);
    release(&t);
    return shape;
}

static PyObject* reader_dtype(ReaderObject* self) {
    if (self->dtype != Py_None) {
        Py_INCREF(self->dtype);
        return self->dtype;
    }
    Temps t = {.count = 0};
    PyObject* dtype = NULL;
    PyObject* a = keep(&t, PyObject_GetAttrString((PyObject*)self, "attributes"));
    PyObject* kind = a ? keep(&t, PyObject_GetAttrString(a, "pixelDataType")) : NULL;
    const int named = kind ? PyObject_IsTrue(kind) : -1;
    PyObject* letter = NULL;
    if (named > 0)
        letter = keep(&t, PySequence_GetItem(kind, 0));
    else if (named == 0)
        letter = keep(&t, PyUnicode_FromString("u"));
    PyObject* bpp = letter ? keep(&t, get_bytes_per_pixel(self)) : NULL;
    PyObject* size = bpp ? keep(&t, PyObject_Str(bpp)) : NULL;
    PyObject* spec = size ? keep(&t, PyNumber_Add(letter, size)) : NULL;
    PyObject* np = spec ? keep(&t, get_global("np")) : NULL;
    if (np != NULL) dtype = PyObject_CallMethod(np, "dtype", "O", spec);
    release(&t);
    if (dtype != NULL) {
        Py_INCREF(dtype);
        store(&self->dtype, dtype);
    }
    return dtype;
}

/* Byte strides of a padded frame, or None when rows are contiguous. */
static PyObject* reader_compute_strides(ReaderObject* self) {
    Temps t = {.count = 0};
    PyObject* strides = NULL;
    PyObject* a = keep(&t, PyObject_GetAttrString((PyObject*)self, "attributes"));
    PyObject* width = a ? keep(&t, PyObject_GetAttrString(a, "widthPx")) : NULL;
    PyObject* width_bytes = width ? keep(&t, PyObject_GetAttrString(a, "widthBytes")) : NULL;
    if (width_bytes == NULL) goto done;
    const int has_width = PyObject_IsTrue(width);
    const int has_width_bytes = has_width > 0 ? PyObject_IsTrue(width_bytes) : has_width;
    if (has_width < 0 || has_width_bytes < 0) goto done;
    if (!has_width || !has_width_bytes) {
        strides = Py_None;
        Py_INCREF(strides);
        goto done;
    }
    PyObject* b = keep(&t, get_bytes_per_pixel(self));
    PyObject* components = b ? keep(&t, PyObject_GetAttrString(a, "componentCount")) : NULL;
    PyObject* row = components ? keep(&t, PyNumber_Multiply(b, width)) : NULL;
    PyObject* row_bytes = row ? keep(&t, PyNumber_Multiply(row, components)) : NULL;
    PyObject* padding = row_bytes ? keep(&t, PyNumber_Subtract(width_bytes, row_bytes)) : NULL;
    if (padding == NULL) goto done;
    const int padded = PyObject_IsTrue(padding);
    if (padded <= 0) {
        if (padded == 0) {
            strides = Py_None;
            Py_INCREF(strides);
        }
        goto done;
    }
    /* A channel count of 0 or None counts as one channel, as in the shapes. */
    PyObject* channels = keep(&t, get_channels(a));
    PyObject* row_stride = channels ? keep(&t, PyNumber_Add(padding, row_bytes)) : NULL;
    PyObject* pixel = row_stride ? keep(&t, PyNumber_Multiply(components, b)) : NULL;
    PyObject* per_channel = pixel ? keep(&t, PyNumber_FloorDivide(components, channels)) : NULL;
    PyObject* channel = per_channel ? keep(&t, PyNumber_Multiply(per_channel, b)) : NULL;
    if (channel != NULL) strides = PyTuple_Pack(4, row_stride, pixel, channel, b);
done:
    release(&t);
    return strides;
}

static PyObject* Reader_strides_get(ReaderObject* self, void* closure) {
    (void)closure;
    if (!self->strides_known) {
        PyObject* strides = reader_compute_strides(self);
        if (strides == NULL) return NULL;
        store(&self->strides, strides);
        self->strides_known = 1;
    }
    Py_INCREF(self->strides);
    return self->strides;
}

static PyObject* reader_missing_frame(ReaderObject* self) {
    Temps t = {.count = 0};
    PyObject* zeros = NULL;
    PyObject* shape = keep(&t, reader_raw_frame_shape(self));
    PyObject* dtype = shape ? keep(&t, reader_dtype(self)) : NULL;
    PyObject* np = dtype ? keep(&t, get_global("np")) : NULL;
    if (np != NULL) zeros = PyObject_CallMethod(np, "zeros", "OO", shape, dtype);
    release(&t);
    return zeros;
}

/* A dimension or stride: -2 on overflow, -3 with another error pending;
 * other negative values come back as -1. */
static Py_ssize_t as_extent(PyObject* value) {
    const Py_ssize_t n = PyNumber_AsSsize_t(value, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -3;
        PyErr_Clear();
        return -2;
    }
    return n < 0 ? -1 : n;
}

/* Bytes an array of this shape and these strides reaches from its first
 * byte; -2 when that does not fit in Py_ssize_t, -3 with an error pending.
 * Dimensions or strides that numpy itself refuses give the rest of the map,
 * and numpy's own check. */
static Py_ssize_t array_span(PyObject* shape, PyObject* strides, Py_ssize_t item_size, Py_ssize_t rest) {
    const Py_ssize_t ndim = PyTuple_Check(shape) ? PyTuple_GET_SIZE(shape) : -1;
    if (ndim < 0 || (strides != Py_None && (!PyTuple_Check(strides) || PyTuple_GET_SIZE(strides) != ndim)))
        return rest;
    Py_ssize_t span = item_size;
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        const Py_ssize_t dim = as_extent(PyTuple_GET_ITEM(shape, i));
        if (dim < -1) return dim;
        if (dim == 0) return 0;
        if (dim < 0) return rest;
        Py_ssize_t step = 0;
        if (strides == Py_None) {
            if (__builtin_mul_overflow(span, dim, &span)) return -2;
            continue;
        }
        step = as_extent(PyTuple_GET_ITEM(strides, i));
        if (step < -1) return step;
        if (step < 0) return rest;
        Py_ssize_t reach;
        if (__builtin_mul_overflow(dim - 1, step, &reach) || __builtin_add_overflow(span, reach, &span))
            return -2;
    }
    return span;
}

/* A read-only view of the map at `offset`, bounded by the map's length. The
 * view holds an export of the map, so closing the map under it is refused.
 * Py_None (a new reference) when the frame does not lie inside the map. */
static PyObject* reader_map_view(ReaderObject* self, PyObject* shape, PyObject* dtype, PyObject* strides,
                                 PyObject* offset) {
    Temps t = {.count = 0};
    PyObject* view = NULL;
    PyObject* item_size_object = keep(&t, PyObject_GetAttrString(dtype, "itemsize"));
    if (item_size_object == NULL) goto done;
    const Py_ssize_t item_size = PyNumber_AsSsize_t(item_size_object, PyExc_OverflowError);
    if (item_size == -1 && PyErr_Occurred()) goto done;
    const long long start = PyLong_AsLongLong(offset);
    if (start == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) goto done;
        PyErr_Clear();
        view = Py_None;
        Py_INCREF(view);
        goto done;
    }
    const Py_ssize_t length = PyObject_Length(self->mmap);
    if (length < 0) goto done;
    const Py_ssize_t rest = start >= 0 && start <= length ? length - (Py_ssize_t)start : 0;
    const Py_ssize_t span = array_span(shape, strides, item_size, rest);
    if (span == -3) goto done;
    if (start < 0 || start > length || span < 0 || span > rest) {
        view = Py_None;
        Py_INCREF(view);
        goto done;
    }
    PyObject* np = keep(&t, get_global("np"));
    PyObject* uint8 = np ? keep(&t, PyObject_GetAttrString(np, "uint8")) : NULL;
    PyObject* bytes =
        uint8 ? keep(&t, PyObject_CallMethod(np, "frombuffer", "OOnL", self->mmap, uint8, span, start))
              : NULL;
    PyObject* ndarray = bytes ? keep(&t, PyObject_GetAttrString(np, "ndarray")) : NULL;
    PyObject* empty = ndarray ? keep(&t, PyTuple_New(0)) : NULL;
    PyObject* kwargs = empty ? keep(&t, Py_BuildValue("{s:O,s:O,s:O,s:i,s:O}", "shape", shape, "dtype", dtype,
                                                      "buffer", bytes, "offset", 0, "strides", strides))
                             : NULL;
    if (kwargs != NULL) view = PyObject_Call(ndarray, empty, kwargs);
done:
    release(&t);
    return view;
}

static PyObject* Reader__read_image_from_memmap(ReaderObject* self, PyObject* index) {
    PyObject* largest = PyLong_FromLong(self->max_frame_index);
    const int beyond = largest ? PyObject_RichCompareBool(index, largest, Py_GT) : -1;
    Py_XDECREF(largest);
    if (beyond < 0) return NULL;
    if (beyond) {
        PyErr_Format(PyExc_IndexError, "Frame out of range: %S", index);
        return NULL;
    }
    if (reader_closed_error(self, "read") < 0) return NULL;
    PyObject* offset = PyObject_CallMethod(self->frame_map, "get", "O", index);
    if (offset == NULL) return NULL;
    if (offset == Py_None) {
        Py_DECREF(offset);
        return reader_missing_frame(self);
    }
    Temps t = {.count = 0};
    keep(&t, offset);
    PyObject* view = NULL;
    PyObject* shape = keep(&t, reader_actual_frame_shape(self));
    PyObject* dtype = shape ? keep(&t, reader_dtype(self)) : NULL;
    PyObject* strides = dtype ? keep(&t, PyObject_GetAttrString((PyObject*)self, "_strides")) : NULL;
    if (strides != NULL) view = reader_map_view(self, shape, dtype, strides, offset);
    release(&t);
    /* A frame that does not fit the map (numpy says so with a TypeError) reads as zeros. */
    if (view == NULL && PyErr_ExceptionMatches(PyExc_TypeError))
        PyErr_Clear();
    else if (view != Py_None)
        return view;
    Py_XDECREF(view);
    return reader_missing_frame(self);
}

static int reader_validate_seq(ReaderObject* self, TOVUINT index) {
    const TOVUINT n = reader_seq_count(self);
    if (index < n) return 0;
    PyErr_Format(PyExc_IndexError, "Sequence %u out of range (sequence count: %u)", (unsigned)index,
                 (unsigned)n);
    return -1;
}

static PyObject* Reader__read_image_with_sdk(ReaderObject* self, PyObject* index_object) {
    TOVUINT index;
    if (as_tovuint(index_object, &index) < 0 || reader_validate_seq(self, index) < 0) return NULL;
    TovPicture picture;
    memset(&picture, 0, sizeof picture);
    const int code = Tov_FileGetImageData(self->fh, index, &picture);
    if (code != TOV_OK) {
        /* A failure after the record was initialised still leaves a buffer. */
        Tov_DestroyPicture(&picture);
        PyObject* table = get_global("TOV_ERR_CODE");
        PyObject* key = table ? PyLong_FromLong(code) : NULL;
        PyObject* name = key ? PyObject_GetItem(table, key) : NULL;
        if (name != NULL) PyErr_Format(PyExc_RuntimeError, "Error retrieving image data: %S", name);
        Py_XDECREF(name);
        Py_XDECREF(key);
        Py_XDECREF(table);
        return NULL;
    }
    PicWrapperObject* wrapper = (PicWrapperObject*)PyObject_CallNoArgs((PyObject*)&PicWrapperType);
    if (wrapper == NULL || PicWrapper_set_pic(wrapper, &picture, Tov_DestroyPicture) < 0) {
        Tov_DestroyPicture(&picture); /* the wrapper did not take it */
        Py_XDECREF(wrapper);
        return NULL;
    }
    PyObject* array = PicWrapper_to_ndarray(wrapper);
    Py_DECREF(wrapper); /* the array holds it as its base */
    if (array == NULL) return NULL;
    PyObject* width = PyLong_FromUnsignedLong(picture.width);
    PyObject* columns = width ? PySlice_New(NULL, width, NULL) : NULL;
    PyObject* rows = columns ? PySlice_New(NULL, NULL, NULL) : NULL;
    PyObject* key = rows ? PyTuple_Pack(2, rows, columns) : NULL;
    PyObject* view = key ? PyObject_GetItem(array, key) : NULL;
    Py_XDECREF(key);
    Py_XDECREF(rows);
    Py_XDECREF(columns);
    Py_XDECREF(width);
    Py_DECREF(array);
    return view;
}

/* ------------------------------------------------------------------ */
/* QX5Reader: type                                                      */

PyDoc_STRVAR(coord_info_doc,
             "Returns a list of tuples (index, type, size) for each coordinate.\n"
             "\n"
             "        e.g. [(0, 'NETimeLoop', 5), (1, 'XYPosLoop', 2), (2, 'ZStackLoop', 5)]\n"
             "        ");

static PyMethodDef Reader_methods[] = {
    {"open", (PyCFunction)Reader_open, METH_NOARGS, NULL},
    {"close", (PyCFunction)Reader_close, METH_NOARGS, NULL},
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
    {"_read_image_with_sdk", (PyCFunction)Reader__read_image_with_sdk, METH_O, NULL},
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

static PyTypeObject ReaderType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = MODULE_NAME ".QX5Reader",
    .tp_basicsize = sizeof(ReaderObject),
    .tp_dealloc = (destructor)Reader_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = (traverseproc)Reader_traverse,
    .tp_clear = (inquiry)Reader_clear,
    .tp_methods = Reader_methods,
    .tp_getset = Reader_getset,
    .tp_new = Reader_new,
};

/* ------------------------------------------------------------------ */
/* Module                                                               */

/* A type imported from another module must be at least as large as the
 * header this module was compiled with; `warn_larger` also warns about a
 * larger one. */
static int check_type_size(const char* module_name, const char* type_name, Py_ssize_t expected,
                           int warn_larger) {
    PyObject* module = PyImport_ImportModule(module_name);
    PyObject* type = module ? PyObject_GetAttrString(module, type_name) : NULL;
    Py_XDECREF(module);
    if (type == NULL) return -1;
    int result = 0;
    if (!PyType_Check(type)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        result = -1;
    } else {
        const Py_ssize_t size = ((PyTypeObject*)type)->tp_basicsize;
        if (size < expected) {
            PyErr_Format(
                PyExc_ValueError,
                "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                "header, got %zd from PyObject",
                module_name, type_name, expected, size);
            result = -1;
        } else if (warn_larger && size > expected) {
            result =
                PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                                 "%s.%s size changed, may indicate binary incompatibility. Expected %zd from "
                                 "C header, got %zd from PyObject",
                                 module_name, type_name, expected, size);
        }
    }
    Py_DECREF(type);
    return result;
}

static int check_type_sizes(void) {
    return check_type_size("builtins", "type", sizeof(PyHeapTypeObject), 1) < 0 ||
                   check_type_size("builtins", "bool", sizeof(PyLongObject), 1) < 0 ||
                   check_type_size("builtins", "complex", sizeof(PyComplexObject), 1) < 0 ||
                   check_type_size("numpy", "dtype", sizeof(PyArray_Descr), 0) < 0 ||
                   check_type_size("numpy", "flatiter", sizeof(PyArrayIterObject), 0) < 0 ||
                   check_type_size("numpy", "broadcast", sizeof(PyArrayMultiIterObject), 0) < 0 ||
                   check_type_size("numpy", "ndarray", sizeof(PyArrayObject_fields), 0) < 0 ||
                   check_type_size("numpy", "ufunc", sizeof(PyUFuncObject), 0) < 0
               ? -1
               : 0;
}

/* The running interpreter must be the one the module was compiled for;
 * otherwise a warning (which warnings filters may turn into an error). */
static int check_version(void) {
    const char* runtime = Py_GetVersion();
    int major = 0, minor = 0;
    if (sscanf(runtime, "%d.%d", &major, &minor) == 2 && major == PY_MAJOR_VERSION &&
        minor == PY_MINOR_VERSION)
        return 0;
    char shown[16];
    size_t n = 0;
    while (n + 1 < sizeof shown && runtime[n] != '\0' && runtime[n] != ' ') {
        shown[n] = runtime[n];
        ++n;
    }
    shown[n] = '\0';
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime version %s",
                            COMPILE_VERSION, MODULE_NAME, shown);
}

/* Stores `module.name` (or the module itself when name is NULL) under key. */
static int import_into(PyObject* dict, const char* key, const char* module_name, const char* name) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (module == NULL) return -1;
    PyObject* value = module;
    if (name != NULL) {
        value = PyObject_GetAttrString(module, name);
        Py_DECREF(module);
        if (value == NULL) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %s", name);
            }
            return -1;
        }
    }
    const int result = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return result;
}

static int import_from_package_into(PyObject* dict, const char* module, const char* name) {
    PyObject* value = import_from_package(module, name);
    if (value == NULL) return -1;
    const int result = PyDict_SetItemString(dict, name, value);
    Py_DECREF(value);
    return result;
}

static int add_error_codes(PyObject* dict) {
    static const struct {
        int code;
        const char* name;
    } rows[] = {
#define ERROR_ROW(name, value) {value, #name},
        TOV_ERROR_CODES(ERROR_ROW)
#undef ERROR_ROW
    };
    PyObject* table = PyDict_New();
    if (table == NULL) return -1;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        PyObject* code = PyLong_FromLong(rows[i].code);
        PyObject* name = code ? PyUnicode_FromString(rows[i].name) : NULL;
        const int failed = name == NULL || PyDict_SetItem(table, code, name) < 0;
        Py_XDECREF(name);
        Py_XDECREF(code);
        if (failed) {
            Py_DECREF(table);
            return -1;
        }
    }
    const int result = PyDict_SetItemString(dict, "TOV_ERR_CODE", table);
    Py_DECREF(table);
    return result;
}

static int add_type(PyObject* module, PyTypeObject* type, const char* name) {
    if (PyType_Ready(type) < 0) return -1;
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, (PyObject*)type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

static int latest_exec(PyObject* module) {
    if (g_initialised) {
        if (module == g_module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'latest' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    PyObject* dict = PyModule_GetDict(module); /* borrowed */
    g_globals = dict;
    if (check_version() < 0) goto fail;

    PyObject* modules = PyImport_GetModuleDict(); /* borrowed */
    PyObject* full_name = PyUnicode_FromString(MODULE_NAME);
    if (full_name == NULL) goto fail;
    const int known = PyDict_Contains(modules, full_name);
    const int entered = known != 0 ? known : PyDict_SetItem(modules, full_name, module);
    Py_DECREF(full_name);
    if (entered < 0) goto fail;

    if (add_type(module, &PicWrapperType, "PicWrapper") < 0 || add_type(module, &ReaderType, "QX5Reader") < 0)
        goto fail;
    if (check_type_sizes() < 0) goto fail;

    if (import_into(dict, "json", "json", NULL) < 0 || import_into(dict, "mmap", "mmap", NULL) < 0 ||
        import_into(dict, "Path", "pathlib", "Path") < 0 || import_into(dict, "List", "typing", "List") < 0 ||
        import_into(dict, "Optional", "typing", "Optional") < 0 ||
        import_into(dict, "Sequence", "typing", "Sequence") < 0 ||
        import_into(dict, "Tuple", "typing", "Tuple") < 0 || import_into(dict, "np", "numpy", NULL) < 0)
        goto fail;
    {
        PyObject* package = import_from_package("", "structures");
        if (package == NULL) goto fail;
        const int stored = PyDict_SetItemString(dict, "structures", package);
        Py_DECREF(package);
        if (stored < 0) goto fail;
    }
    if (import_from_package_into(dict, "_chunkmap", "read_new_chunkmap") < 0) goto fail;
    {
        /* Kept outside the namespace: the module's own arithmetic. */
        PyObject* fromlist = Py_BuildValue("(s)", "map_reads");
        PyObject* layout = fromlist ? PyImport_ImportModuleLevel("_layout", dict, NULL, fromlist, 2) : NULL;
        Py_XDECREF(fromlist);
        if (layout == NULL) goto fail;
        store(&g_layout, layout);
    }

    if (_import_array() < 0) {
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        goto fail;
    }
    if (add_error_codes(dict) < 0) goto fail;
    {
        PyObject* test = PyDict_New();
        if (test == NULL || PyDict_SetItemString(dict, "__test__", test) < 0) {
            Py_XDECREF(test);
            goto fail;
        }
        Py_DECREF(test);
    }
    g_initialised = 1;
    return 0;
fail:
    /* The half-initialised module is dropped; a later import starts afresh. */
    g_globals = NULL;
    Py_CLEAR(g_module);
    return -1;
}

/* Copies <module spec>.<attribute> to module.<name> when the module spec has that attribute. */
static int copy_spec_attribute(PyObject* spec, PyObject* module, const char* attribute, const char* name,
                               int skip_none) {
    PyObject* value = PyObject_GetAttrString(spec, attribute);
    if (value == NULL) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int result = 0;
    if (!(skip_none && value == Py_None)) result = PyObject_SetAttrString(module, name, value);
    Py_DECREF(value);
    return result;
}

static PyObject* latest_create(PyObject* spec, PyModuleDef* def) {
    (void)def;
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return NULL;
    if (g_interpreter_id == -1) {
        g_interpreter_id = current;
    } else if (g_interpreter_id != current) {
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per "
            "process.");
        return NULL;
    }
    if (g_module != NULL) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == NULL) return NULL;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == NULL) return NULL;
    if (copy_spec_attribute(spec, module, "loader", "__loader__", 0) < 0 ||
        copy_spec_attribute(spec, module, "origin", "__file__", 0) < 0 ||
        copy_spec_attribute(spec, module, "parent", "__package__", 0) < 0 ||
        copy_spec_attribute(spec, module, "submodule_search_locations", "__path__", 1) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    Py_INCREF(module);
    g_module = module; /* kept for the life of the process */
    return module;
}

static PyModuleDef_Slot latest_slots[] = {
    {Py_mod_create, (void*)latest_create},
    {Py_mod_exec, (void*)latest_exec},
    {0, NULL},
};

static struct PyModuleDef latest_module = {
    PyModuleDef_HEAD_INIT, .m_name = "latest", .m_doc = NULL,
    .m_size = 0,           .m_methods = NULL,  .m_slots = latest_slots,
};

PyMODINIT_FUNC PyInit_latest(void) {
    return PyModuleDef_Init(&latest_module);
}
