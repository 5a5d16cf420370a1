/*
 * qx5._sdk.latest: QX5Reader's frames, through the library (a PicWrapper
 * over the picture Tov_FileGetImageData filled) or as read-only numpy views
 * of a memory map of the whole file at the offsets the package's chunk-map
 * reader found. The layout of those views (shape, dtype, strides, the bytes
 * they reach) is computed by the package's _layout module from the reader's
 * attributes; this file caches what the reader keeps.
 */
#include "latest_private.h"

#include <string.h>

/* ------------------------------------------------------------------ */
/* QX5Reader: frames                                                    */

/* Temporaries released together at the end of a computation, at most
 * TEMPS_MAX of them: one more is released at once and fails the
 * computation (RuntimeError) instead of being written past the array. */
#define TEMPS_MAX 16
typedef struct {
    PyObject* items[TEMPS_MAX];
    int count;
} Temps;

static PyObject* keep(Temps* temps, PyObject* object) {
    if (object == NULL) return NULL;
    if (temps->count >= TEMPS_MAX) {
        Py_DECREF(object);
        PyErr_SetString(PyExc_RuntimeError, "qx5._sdk.latest: too many temporaries");
        return NULL;
    }
    temps->items[temps->count++] = object;
    return object;
}

static void release(Temps* temps) {
    while (temps->count > 0) Py_DECREF(temps->items[--temps->count]);
}

static PyObject* get_attributes(ReaderObject* self) {
    return PyObject_GetAttrString((PyObject*)self, "attributes");
}

static PyObject* get_bytes_per_pixel(ReaderObject* self) {
    return PyObject_CallMethod((PyObject*)self, "_bytes_per_pixel", NULL);
}

/* Bytes per component (the name says pixel), by the size class of the
 * stored bits as the library sizes its rows: 12 bits take two bytes. */
PyObject* Reader__bytes_per_pixel(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* a = get_attributes(self);
    PyObject* bits = a ? PyObject_GetAttrString(a, "bitsPerComponentInMemory") : NULL;
    Py_XDECREF(a);
    PyObject* result = call_layout("bytes_per_component", bits);
    Py_XDECREF(bits);
    return result;
}

/* _layout.<name>(self.attributes, self._bytes_per_pixel()) */
static PyObject* layout_of_sized(ReaderObject* self, const char* name) {
    Temps t = {.count = 0};
    PyObject* result = NULL;
    PyObject* a = keep(&t, get_attributes(self));
    PyObject* size = a ? keep(&t, get_bytes_per_pixel(self)) : NULL;
    if (size != NULL) result = PyObject_CallMethod(g_layout, name, "OO", a, size);
    release(&t);
    return result;
}

/* The answer kept in *cache (a reader field, None until it is known), or
 * _layout.<name> of the attributes and the sample size, then kept. */
static PyObject* cached_layout(ReaderObject* self, PyObject** cache, const char* name) {
    if (*cache == Py_None) {
        PyObject* computed = layout_of_sized(self, name);
        if (computed == NULL) return NULL;
        store(cache, computed);
    }
    Py_INCREF(*cache);
    return *cache;
}

static PyObject* reader_raw_frame_shape(ReaderObject* self) {
    return cached_layout(self, &self->raw_frame_shape, "raw_frame_shape");
}

static PyObject* reader_dtype(ReaderObject* self) {
    return cached_layout(self, &self->dtype, "frame_dtype");
}

static PyObject* reader_actual_frame_shape(ReaderObject* self) {
    PyObject* a = get_attributes(self);
    PyObject* shape = call_layout("actual_frame_shape", a);
    Py_XDECREF(a);
    return shape;
}

PyObject* Reader_strides_get(ReaderObject* self, void* closure) {
    (void)closure;
    if (!self->strides_known) {
        /* The sample size is asked only for a frame with rows. */
        PyObject* a = get_attributes(self);
        PyObject* size_of = a ? PyObject_GetAttrString((PyObject*)self, "_bytes_per_pixel") : NULL;
        PyObject* strides = size_of ? PyObject_CallMethod(g_layout, "strides", "OO", a, size_of) : NULL;
        Py_XDECREF(size_of);
        Py_XDECREF(a);
        if (strides == NULL) return NULL;
        store(&self->strides, strides);
        self->strides_known = 1;
    }
    Py_INCREF(self->strides);
    return self->strides;
}

/* RuntimeError "Error retrieving image data: <name of the code>", the
 * answer to a frame that cannot be read, on either road; NULL. */
static PyObject* frame_refused(int code) {
    PyObject* table = get_global("TOV_ERR_CODE");
    PyObject* key = table ? PyLong_FromLong(code) : NULL;
    PyObject* name = key ? PyObject_GetItem(table, key) : NULL;
    if (name != NULL) PyErr_Format(PyExc_RuntimeError, "Error retrieving image data: %S", name);
    Py_XDECREF(name);
    Py_XDECREF(key);
    Py_XDECREF(table);
    return NULL;
}

/* The zero frame of a frame the map does not hold, made only where the
 * mapped file's bytes could hold such a frame (_layout.zeros_fit): a larger
 * one is a claim the file cannot back, refused as the library refuses the
 * frame, so that it costs no more memory than the file's size. */
static PyObject* reader_missing_frame(ReaderObject* self, PyObject* map) {
    Temps t = {.count = 0};
    PyObject* zeros = NULL;
    PyObject* shape = keep(&t, reader_raw_frame_shape(self));
    PyObject* dtype = shape ? keep(&t, reader_dtype(self)) : NULL;
    PyObject* item_size = dtype ? keep(&t, PyObject_GetAttrString(dtype, "itemsize")) : NULL;
    const Py_ssize_t length = item_size ? PyObject_Length(map) : -1;
    PyObject* fits =
        length >= 0 ? keep(&t, PyObject_CallMethod(g_layout, "zeros_fit", "OOn", shape, item_size, length))
                    : NULL;
    const int holds = fits ? PyObject_IsTrue(fits) : -1;
    PyObject* np = holds > 0 ? keep(&t, get_global("np")) : NULL;
    if (np != NULL) zeros = PyObject_CallMethod(np, "zeros", "OO", shape, dtype);
    release(&t);
    return holds == 0 ? frame_refused(TOV_ERR_FAIL) : zeros;
}

/* A read-only view of the map at `offset`, bounded by the map's length
 * (_layout.view_bytes says how many bytes the view takes). The view holds an
 * export of the map, so closing the map under it is refused. Py_None (a new
 * reference) when the frame does not lie inside the map. */
static PyObject* reader_map_view(PyObject* map, PyObject* shape, PyObject* dtype, PyObject* strides,
                                 PyObject* offset) {
    Temps t = {.count = 0};
    PyObject* view = NULL;
    PyObject* item_size = keep(&t, PyObject_GetAttrString(dtype, "itemsize"));
    if (item_size == NULL) goto done;
    const Py_ssize_t length = PyObject_Length(map);
    if (length < 0) goto done;
    PyObject* count = keep(
        &t, PyObject_CallMethod(g_layout, "view_bytes", "OOOOn", shape, strides, item_size, offset, length));
    if (count == NULL) goto done;
    if (count == Py_None) {
        view = Py_None;
        Py_INCREF(view);
        goto done;
    }
    /* Both lie within [0, length]: view_bytes checked them. */
    const Py_ssize_t span = PyLong_AsSsize_t(count);
    const Py_ssize_t start = span < 0 ? -1 : PyNumber_AsSsize_t(offset, PyExc_OverflowError);
    if (start < 0) goto done;
    /* The file may have been cut short since it was mapped: a page of the map
     * past the file's end faults (SIGBUS) at the first touch, so no view
     * reaches one. mmap.size() is the file's size now (fstat). */
    PyObject* now = keep(&t, PyObject_CallMethod(map, "size", NULL));
    const Py_ssize_t file_size = now ? PyLong_AsSsize_t(now) : -1;
    if (file_size < 0) goto done;
    if (start > file_size || span > file_size - start) {
        PyErr_Format(PyExc_OSError,
                     "qx5 file shrank to %zd bytes since it was opened: the frame at byte %zd is gone",
                     file_size, start);
        goto done;
    }
    PyObject* np = keep(&t, get_global("np"));
    PyObject* uint8 = np ? keep(&t, PyObject_GetAttrString(np, "uint8")) : NULL;
    PyObject* bytes =
        uint8 ? keep(&t, PyObject_CallMethod(np, "frombuffer", "OOnn", map, uint8, span, start)) : NULL;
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

static PyObject* reader_memmap_view(ReaderObject* self, PyObject* index);

/* A closed reader (or one being closed or opened) answers first, as on the
 * library road; the index is judged against the open file's map. */
PyObject* Reader__read_image_from_memmap(ReaderObject* self, PyObject* index) {
    if (reader_begin_read_or_raise(self) < 0) return NULL;
    PyObject* view = NULL;
    PyObject* largest = PyLong_FromLong(self->max_frame_index);
    const int beyond = largest ? PyObject_RichCompareBool(index, largest, Py_GT) : -1;
    Py_XDECREF(largest);
    if (beyond > 0)
        PyErr_Format(PyExc_IndexError, "Frame out of range: %S", index);
    else if (beyond == 0)
        view = reader_memmap_view(self, index);
    reader_end_read(self);
    return view;
}

/* The frame's view, while close() waits: the map and the offset are taken
 * together, and the map stays open until the view is made (CPython's
 * mmap.close() lets the interpreter lock go before the map is gone). */
static PyObject* reader_memmap_view(ReaderObject* self, PyObject* index) {
    Temps t = {.count = 0};
    PyObject* map = self->mmap;
    Py_INCREF(map);
    keep(&t, map);
    PyObject* offset = keep(&t, PyObject_CallMethod(self->frame_map, "get", "O", index));
    if (offset == NULL || offset == Py_None) {
        PyObject* missing = offset == NULL ? NULL : reader_missing_frame(self, map);
        release(&t);
        return missing;
    }
    PyObject* view = NULL;
    PyObject* shape = keep(&t, reader_actual_frame_shape(self));
    PyObject* dtype = shape ? keep(&t, reader_dtype(self)) : NULL;
    PyObject* strides = dtype ? keep(&t, PyObject_GetAttrString((PyObject*)self, "_strides")) : NULL;
    if (strides != NULL) view = reader_map_view(map, shape, dtype, strides, offset);
    /* A frame that does not fit the map (numpy says so with a TypeError) reads as zeros. */
    if (view == NULL && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
    } else if (view != Py_None) {
        release(&t);
        return view;
    }
    Py_XDECREF(view);
    view = reader_missing_frame(self, map);
    release(&t);
    return view;
}

static int check_seq(TOVUINT index, TOVUINT n) {
    if (index < n) return 0;
    PyErr_Format(PyExc_IndexError, "Sequence %u out of range (sequence count: %u)", (unsigned)index,
                 (unsigned)n);
    return -1;
}

/* The failure of a frame read: OSError or MemoryError when a system call or
 * an allocation failed, else RuntimeError "Error retrieving image data:
 * <name of the code>" (also for a read the library answered with a record
 * no array can show: its outcome is TOV_OK). */
static PyObject* image_data_error(ReaderObject* self, int code) {
    if (raise_library_failure(self->path) < 0) return NULL;
    return frame_refused(code);
}

/* Whether a filled record describes rows that its buffer holds, at least one
 * component a pixel, each component in the bytes the interface gives its
 * bits: else an array over it would read past the buffer, or divide by a
 * pixel of no bytes. */
static int picture_holds_frame(const TovPicture* picture) {
    const unsigned bits = picture->bitsPerComponent;
    const size_t sample = bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : 8;
    const size_t pixel = sample * picture->components;
    if (picture->components == 0 || (picture->buffer == NULL && picture->size != 0)) return 0;
    if (picture->width != 0 && pixel > picture->widthBytes / picture->width) return 0;
    return picture->height == 0 || picture->widthBytes <= picture->size / picture->height;
}

/* A closed reader answers as on the memory-map road, also one closed
 * between the range check and the read, or being opened again. */
PyObject* Reader__read_image_with_sdk(ReaderObject* self, PyObject* index_object) {
    TOVUINT index;
    if (as_tovuint(index_object, &index) < 0) return NULL;
    if (!self->is_open) {
        reader_closed_read_error();
        return NULL;
    }
    TOVUINT count = 0;
    if (reader_seq_count(self, &count) < 0 || check_seq(index, count) < 0) return NULL;
    const int reading = reader_begin_read(self);
    if (reading < 0) return NULL;
    void* fh = reading ? self->fh : NULL;
    if (fh == NULL) {
        if (reading) reader_end_read(self);
        reader_closed_read_error();
        return NULL;
    }
    TovPicture picture;
    memset(&picture, 0, sizeof picture);
    int code;
    /* Read and decoded without the interpreter lock: other threads read
     * other frames meanwhile, through this handle too. */
    Py_BEGIN_ALLOW_THREADS;
    code = Tov_FileGetImageData(fh, index, &picture);
    reader_end_read(self);
    Py_END_ALLOW_THREADS;
    /* Success with a record no array can show is a failure of the library. */
    if (code == TOV_OK && !picture_holds_frame(&picture)) code = TOV_ERR_FAIL;
    if (code != TOV_OK) {
        Tov_DestroyPicture(&picture); /* a failure after the record was initialised leaves a buffer */
        return image_data_error(self, code);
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
