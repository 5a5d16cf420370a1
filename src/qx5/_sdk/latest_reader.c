/*
 * qx5._sdk.latest: QX5Reader, one handle of the C interface: its fields,
 * construction and destruction, its settable properties, and the type
 * itself with its table of methods, on top of the files that hold them
 * (latest_private.h lists which).
 */
#include "latest_private.h"

#include <string.h>

/* ------------------------------------------------------------------ */
/* QX5Reader: fields                                                    */

/* The object fields after `path`, for traversal and clearing. */
#define READER_OBJECT_FIELDS(X) \
    X(file_path)                \
    X(frame_map)                \
    X(meta_map)                 \
    X(mmap)                     \
    X(map_file)                 \
    X(strides)                  \
    X(attributes)               \
    X(dtype)                    \
    X(raw_frame_shape)          \
    X(read_image)               \
    X(read_using_sdk)           \
    X(read_using_sdk_arg)       \
    X(validate_frames)          \
    X(search_window)

/* Visits the fields of the list, and Py_VISIT returns at once when the visitor gives a nonzero
   result. The list leaves `path` out: its setter checks for an exact str, which refers to no other
   object and so cannot close a reference cycle. */
static int Reader_traverse(ReaderObject* self, visitproc visit, void* arg) {
#define VISIT_FIELD(f) Py_VISIT(self->f);
    READER_OBJECT_FIELDS(VISIT_FIELD)
#undef VISIT_FIELD
    return 0;
}

/* Breaks reference cycles by putting None, not NULL, in each field. The reader may still be
   reached after the collector has cleared it, and the getters take a reference to whatever the
   field holds without testing for NULL. */
static int Reader_clear(ReaderObject* self) {
#define CLEAR_FIELD(f) store_none(&self->f);
    READER_OBJECT_FIELDS(CLEAR_FIELD)
#undef CLEAR_FIELD
    return 0;
}

/* A reader that is destroyed while open (never closed, or half-built by a
 * failed constructor) still gives its handle, and so its file, back. No
 * thread reads through it then: each holds the reader. */
static void Reader_dealloc(ReaderObject* self) {
    /* Untracked first, so that a collection set off by the releases below cannot traverse a reader
       whose fields are partly gone. */
    PyObject_GC_UnTrack(self);
    /* The handle is NULL here when the reader never opened a file or has already given the handle
       back. */
    if (self->fh != NULL) {
        Tov_FileClose(self->fh);
        self->fh = NULL;
    }
    /* Also right after a failed reader_make_sync: the sync_made bits tell which of the turn, the
       mutex and the condition exist, and only those are released. */
    reader_free_sync(self);
#define DROP_FIELD(f) Py_CLEAR(self->f);
    /* Unlike Reader_clear this leaves NULL behind, which is enough once no reference to the reader
       remains. Py_CLEAR also accepts a field that is already NULL. */
    READER_OBJECT_FIELDS(DROP_FIELD)
#undef DROP_FIELD
    Py_CLEAR(self->path);
    /* Freed through the object's own type, since a Python subclass may be what is being destroyed. */
    Py_TYPE(self)->tp_free((PyObject*)self);
}

/* ------------------------------------------------------------------ */
/* QX5Reader: construction                                              */

static int reader_set_path(ReaderObject* self, PyObject* value);

/* Does the whole construction, opening included, so a subclass's __init__ already finds an open
   reader. Every failure after the allocation ends in Py_DECREF(self), so the fields must be fit
   for Reader_dealloc from the start. */
static PyObject* Reader_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    /* tp_alloc zeroes the memory. make_sync relies on that, as it only adds bits to sync_made, and
       so does the is_open test on the failure path. */
    ReaderObject* self = (ReaderObject*)type->tp_alloc(type, 0);
    if (self == NULL) return NULL;
    self->fh = NULL;
    Py_INCREF(Py_None);
    self->path = Py_None;
#define INIT_FIELD(f)   \
    Py_INCREF(Py_None); \
    self->f = Py_None;
    /* All object fields hold None before the first step that can fail, and from here on the
       getters can count on a real object. */
    READER_OBJECT_FIELDS(INIT_FIELD)
#undef INIT_FIELD
    if (reader_make_sync(self) < 0) goto fail;

    static char* keywords[] = {"path", "validate_frames", "search_window", "read_using_sdk", NULL};
    PyObject* path = NULL;
    PyObject* validate_frames = Py_False;
    /* Stays NULL when the argument is left out, which keeps that case apart from an explicit None;
       None is passed on as given. */
    PyObject* search_window = NULL;
    PyObject* read_using_sdk = Py_None;
    /* The parsed arguments are borrowed references, so each one kept in a field below needs its
       own Py_INCREF. The name after the colon is the one shown in argument errors. */
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOO:__cinit__", keywords, &path, &validate_frames,
                                     &search_window, &read_using_sdk))
        goto fail;
    PyObject* default_window = NULL;
    /* default_window owns the new number and search_window only borrows it, so both the success
       path and fail_window release default_window, which is NULL when the caller gave a window.
       Earlier failures go to `fail`, past that release. */
    if (search_window == NULL) {
        default_window = PyLong_FromLong(100);
        if (default_window == NULL) goto fail;
        search_window = default_window;
    }

    self->is_open = 0;
    store_none(&self->raw_frame_shape);
    self->fh = NULL;
    /* str() is applied to whatever was passed, so a pathlib.Path("a.qx5") is kept as the text
       "a.qx5". */
    PyObject* text = PyObject_Str(path);
    /* reader_set_path takes a reference of its own, so `text` is released here whether it succeeds
       or not. */
    if (text == NULL || reader_set_path(self, text) < 0) {
        Py_XDECREF(text);
        goto fail_window;
    }
    Py_DECREF(text);
    Py_INCREF(read_using_sdk);
    /* Keeps the argument as the caller gave it, apart from the decision stored in read_using_sdk
       further down. With the default, this field holds None while the other ends up True or False. */
    store(&self->read_using_sdk_arg, read_using_sdk);
    Py_INCREF(validate_frames);
    store(&self->validate_frames, validate_frames);
    Py_INCREF(search_window);
    store(&self->search_window, search_window);

    PyObject* opened = call_table(self, "open", Reader_open);
    if (opened == NULL) goto fail_window;
    Py_DECREF(opened);

    PyObject* choice = read_using_sdk;
    Py_INCREF(choice);
    /* None leaves the choice to the file: reader_needs_library answers below 0 for an error,
       otherwise 0 or 1, which becomes False or True. Any other value is stored unchanged, without
       conversion to bool. */
    if (choice == Py_None) {
        Py_DECREF(choice);
        int compressed = 0;
        const int needed = reader_needs_library(self, &compressed);
        if (needed < 0) goto fail_window;
        choice = PyBool_FromLong(needed);
    }
    store(&self->read_using_sdk, choice);
    if (reader_take_road(self, self->file_path, validate_frames, search_window) < 0) goto fail_window;
    /* Set last, so it marks only a reader for which every step above succeeded. */
    self->constructed = 1;
    Py_XDECREF(default_window);
    return (PyObject*)self;

fail_window:
    Py_XDECREF(default_window);
    if (self->is_open) {
        /* The file and its map are let go now: the bound frame reader ties
         * the reader to itself, and only the collector would end it. */
        PyObject *type, *value, *traceback;
        /* The error that stopped the construction is set aside while closing runs, since closing
           may raise one of its own. That second error is dropped and the caller sees the first. */
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* closed = reader_close_impl(self);
        if (closed == NULL) PyErr_Clear();
        Py_XDECREF(closed);
        PyErr_Restore(type, value, traceback);
    }
    /* A bound frame reader holds a reference to this reader. Dropping it lets the Py_DECREF below
       be the last one and destroy the object now. */
    store_none(&self->read_image);
fail:
    Py_DECREF(self); /* the deallocation releases a handle open() had opened */
    return NULL;
}
/* ------------------------------------------------------------------ */
/* QX5Reader: settable properties                                       */

static int reader_set_path(ReaderObject* self, PyObject* value) {
    /* `del reader.path` arrives as NULL and goes on as None. Only the field changes here: a file
       that is open stays open. */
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
    /* The field is never NULL while Python code can reach it, as Reader_new fills it with None and
       both deletion and Reader_clear put None back. */
    PyObject* value = *(PyObject**)((char*)self + (size_t)closure);
    Py_INCREF(value);
    return value;
}

static int Reader_field_set(ReaderObject* self, PyObject* value, void* closure) {
    /* Deleting the attribute resets it to None. */
    if (value == NULL) value = Py_None;
    Py_INCREF(value);
    store((PyObject**)((char*)self + (size_t)closure), value);
    return 0;
}

/* Lets deletion (NULL) past the type check, then leaves the storing to Reader_field_set. A refused
   value leaves the field as it was. */
static int Reader_dict_field_set(ReaderObject* self, PyObject* value, void* closure) {
    if (value != NULL && check_exact(value, &PyDict_Type, "dict") < 0) return -1;
    return Reader_field_set(self, value, closure);
}
/* ------------------------------------------------------------------ */
/* QX5Reader: pickling, refused                                         */

PyObject* Reader_reduce(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return NULL;
}

PyObject* Reader_setstate(PyObject* self, PyObject* state) {
    (void)state;
    /* Raises the same TypeError as __reduce__; Reader_reduce ignores both arguments, so NULL will
       do for the second. */
    return Reader_reduce(self, NULL);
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
    "IndexError \"Sequence N out of range (sequence count: M)\" for an index past the last frame,\n"
    "ValueError \"Attempt to read from closed qx5 file\" on a closed reader, OverflowError for a\n"
    "negative index, RuntimeError\n"
    "\"Error retrieving image data: TOV_ERR_FAIL\" for a frame the library cannot read, ValueError\n"
    "\"Unexpected bits per component: 24\" for 24-bit samples. Read without the interpreter lock.");

PyDoc_STRVAR(open_doc,
             "open()\n\nOpens the file at `path` again after close(); nothing while open. What the reader\n"
             "learnt of its file is kept only when it is the same file, unchanged.");

PyDoc_STRVAR(close_doc,
             "close()\n\nReleases the file, once the reads under way in other threads are done; nothing\n"
             "while closed. BufferError while a view of the memory map is alive: the reader then stays\n"
             "open on its map, and close() once the views are gone finishes.");

/* The casts are needed because these functions take a ReaderObject* where the table expects a
   PyObject*. The function with keywords has a third parameter as well, so it is cast by way of
   void (*)(void). The NULL entry ends the table. */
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

/* Carries a byte offset in the closure pointer, which lets one getter and setter pair serve
   several fields. It is a number, not an address, and must not be dereferenced. */
#define FIELD_OFFSET(f) ((void*)offsetof(ReaderObject, f))

/* An entry without a setter is read-only, so assigning to `attributes` or `_strides` raises
   AttributeError. The two maps go through the dict check; `_read_image` and `_read_using_sdk`
   accept any object. */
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

/* PyType_Ready must run on this type before its first use: it fills in the base type and the
   inherited tp_alloc and tp_free that Reader_new and Reader_dealloc call. A new object field
   belongs in READER_OBJECT_FIELDS, or the collector will not see it. */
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
