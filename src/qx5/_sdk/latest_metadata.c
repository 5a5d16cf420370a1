/*
 * qx5._sdk.latest: QX5Reader's metadata documents (JSON texts of the C
 * interface, decoded) and the records of the package's structures module
 * built from them, the attributes record, and the loop coordinates.
 */
#include "latest_private.h"

#include <string.h>

/* ------------------------------------------------------------------ */
/* QX5Reader: metadata                                                  */

/* Decodes a JSON text that the reader's C call just gave and releases it in
 * every case. NULL, when the file has no such document (or the library
 * could not read it), gives an empty dict, or an empty list; a failed read
 * or allocation is raised. */
static PyObject* loads(ReaderObject* self, char* text, int empty_list) {
    if (text == NULL) {
        /* A negative return means an exception is already set. Zero means the library reported no
           failure, so the NULL stands for an absent document and the empty container is the
           answer. */
        if (raise_library_failure(self->path) < 0) return NULL;
        return empty_list ? PyList_New(0) : PyDict_New();
    }
    PyObject* result = NULL;
    PyObject* decoded = PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "strict");
    /* The text is released before the decode is checked, so invalid UTF-8 does not leak it.
       Nothing may read `text` after this. */
    Tov_FileFreeString(text);
    if (decoded == NULL) return NULL;
    /* The module is looked up in the namespace at each call, so a missing or replaced `json` name
       shows here, as a NameError or as the replacement being called. */
    PyObject* json = get_global("json");
    if (json != NULL) {
        result = PyObject_CallMethod(json, "loads", "O", decoded);
        Py_DECREF(json);
    }
    Py_DECREF(decoded);
    return result;
}

/* Every file the library opens has attributes: no document from an open
 * handle is a failure inside the library (a failed allocation, a damaged
 * attributes record), raised, never read as a file without attributes. */
PyObject* Reader__attributes(ReaderObject* self, PyObject* unused) {
    (void)unused;
    /* There is no closed check here. With a null handle, a NULL answer skips the branch below and
       goes to loads, which gives an empty dict unless the library reports a failure. */
    char* text = Tov_FileGetAttributes(self->fh);
    if (text == NULL && self->fh != NULL) {
        /* The general error is set only when the library gave none of its own, so NULL is not
           returned without an exception. */
        if (raise_library_failure(self->path) == 0)
            PyErr_SetString(PyExc_RuntimeError, "Error retrieving attributes");
        return NULL;
    }
    /* The check accepts None as well as an exact dict: the JSON text `null` decodes to None and
       passes, while `[]` raises "Expected dict, got list". */
    return checked(loads(self, text, 0), &PyDict_Type, "dict");
}

PyObject* Reader__metadata(ReaderObject* self, PyObject* unused) {
    (void)unused;
    if (reader_closed_error(self, "get metadata") < 0) return NULL;
    return checked(loads(self, Tov_FileGetMetadata(self->fh), 0), &PyDict_Type, "dict");
}

PyObject* Reader__frame_metadata(ReaderObject* self, PyObject* index) {
    if (reader_closed_error(self, "get frame_metadata") < 0) return NULL;
    TOVUINT seq;
    /* An index of 2.7 reads frame 2, and -1 raises OverflowError instead of counting from the end.
       The upper end is not checked here: any 32-bit value goes to the library. */
    if (as_tovuint(index, &seq) < 0) return NULL;
    return checked(loads(self, Tov_FileGetFrameMetadata(self->fh, seq), 0), &PyDict_Type, "dict");
}

PyObject* Reader_text_info(ReaderObject* self, PyObject* unused) {
    (void)unused;
    if (reader_closed_error(self, "get text_info") < 0) return NULL;
    return checked(loads(self, Tov_FileGetTextinfo(self->fh), 0), &PyDict_Type, "dict");
}

PyObject* Reader__experiment(ReaderObject* self, PyObject* unused) {
    (void)unused;
    if (reader_closed_error(self, "get experiment") < 0) return NULL;
    /* The flag 1 makes an absent document an empty list, which the list check needs; the default
       dict would fail it. */
    return checked(loads(self, Tov_FileGetExperiment(self->fh), 1), &PyList_Type, "list");
}

PyObject* Reader__coord_size(ReaderObject* self, PyObject* unused) {
    (void)unused;
    const size_t size = Tov_FileGetCoordSize(self->fh);
    /* Zero is ambiguous: a file without coordinates, or a failed call. Only the library's failure
       state tells them apart. */
    if (size == 0 && raise_library_failure(self->path) < 0) return NULL;
    return PyLong_FromSize_t(size);
}

static int reader_coord_size(ReaderObject* self, size_t* size) {
    unsigned long long value = 0;
    /* `value` starts at 0 and is copied to *size even when the call fails, so callers must test
       the result before they use the size. */
    const int result = call_table_unsigned(self, "_coord_size", Reader__coord_size, SIZE_MAX, &value);
    *size = (size_t)value;
    return result;
}

/* structures.<name>(**self.<method>(args...)) */
static PyObject* reader_record(ReaderObject* self, const char* record, PyObject* document) {
    /* Takes over the reference to `document` and lets NULL through with its error, so callers can
       pass a method call's result straight in. */
    if (document == NULL) return NULL;
    PyObject* structures = get_global("structures");
    PyObject* cls = structures ? PyObject_GetAttrString(structures, record) : NULL;
    Py_XDECREF(structures);
    /* The document's keys become keyword arguments, so a key the class does not accept is a
       TypeError. A None document fails too, with "argument after ** must be a mapping, not
       NoneType". */
    PyObject* result = cls ? call_with_keywords(cls, document, record) : NULL;
    Py_XDECREF(cls);
    Py_DECREF(document);
    (void)self;
    return result;
}

PyObject* Reader_metadata(ReaderObject* self, PyObject* unused) {
    (void)unused;
    /* The method is called by name on the object, so an override of `_metadata` is respected. */
    return reader_record(self, "Metadata", PyObject_CallMethod((PyObject*)self, "_metadata", NULL));
}

PyObject* Reader_frame_metadata(ReaderObject* self, PyObject* index) {
    return reader_record(self, "FrameMetadata",
                         PyObject_CallMethod((PyObject*)self, "_frame_metadata", "O", index));
}

PyObject* Reader_experiment(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* loop_class = import_from_package("structures", "_Loop");
    if (loop_class == NULL) return NULL;
    PyObject* loops = PyObject_CallMethod((PyObject*)self, "_experiment", NULL);
    PyObject* iterator = loops ? PyObject_GetIter(loops) : NULL;
    Py_XDECREF(loops);
    PyObject* result = iterator ? PyList_New(0) : NULL;
    PyObject* loop;
    /* `result` is tested first: once an item has failed and cleared it, the iterator is not
       advanced again with an exception set. */
    while (result != NULL && (loop = PyIter_Next(iterator)) != NULL) {
        PyObject* item = PyObject_CallMethod(loop_class, "create", "O", loop);
        Py_DECREF(loop);
        if (item == NULL || PyList_Append(result, item) < 0) Py_CLEAR(result);
        Py_XDECREF(item);
    }
    /* PyIter_Next returns NULL both at the end and on an error. Without this check, a failing
       iterator would return a shortened list with an exception pending. */
    if (PyErr_Occurred()) Py_CLEAR(result);
    Py_XDECREF(iterator);
    Py_DECREF(loop_class);
    return result;
}

PyObject* Reader__description(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* info = PyObject_CallMethod((PyObject*)self, "text_info", NULL);
    if (info == NULL) return NULL;
    /* An absent key gives "", but a key stored as null gives None, which `checked` also lets
       through. */
    PyObject* description = PyObject_CallMethod(info, "get", "ss", "description", "");
    Py_DECREF(info);
    return checked(description, &PyUnicode_Type, "unicode");
}

PyObject* Reader_attributes_get(ReaderObject* self, void* closure) {
    (void)closure;
    /* None marks a record not built yet; reader_forget_file sets it back when another file is
       opened. The cached record is returned before the closed check, so it stays readable on a
       closed reader. */
    if (self->attributes != Py_None) {
        Py_INCREF(self->attributes);
        return self->attributes;
    }
    if (reader_closed_error(self, "get attributes") < 0) return NULL;
    /* All of these start as NULL because any step below may jump to `done`, which releases them
       whether or not they were reached. */
    PyObject *metadata = NULL, *contents = NULL, *document = NULL, *count = NULL, *kwargs = NULL,
             *record = NULL;
    metadata = PyObject_CallMethod((PyObject*)self, "_metadata", NULL);
    if (metadata == NULL) goto done;
    contents = PyObject_CallMethod(metadata, "get", "s", "contents");
    if (contents == NULL) goto done;
    document = checked(call_table(self, "_attributes", Reader__attributes), &PyDict_Type, "dict");
    if (document == NULL) goto done;
    /* An absent key (None) and an empty dict both count as no contents. Contents {"channelCount":
       2} give 2; without contents, a componentCount of 3 gives 3, and a document lacking that key
       gives 1. */
    const int has_contents = PyObject_IsTrue(contents);
    if (has_contents < 0) goto done;
    if (has_contents)
        count = PyObject_CallMethod(contents, "get", "s", "channelCount");
    else
        count = PyObject_CallMethod(document, "get", "si", "componentCount", 1);
    if (count == NULL) goto done;
    /* The count is added to a copy, so the decoded document itself stays unchanged. */
    kwargs = PyDict_New();
    if (kwargs == NULL || PyDict_Merge(kwargs, document, 1) < 0) goto done;
    PyObject* key = PyUnicode_FromString("channelCount");
    /* PyDict_Contains gives 1, 0 or -1. Setting the item without asking would silently overwrite
       the document's own channelCount; 1 raises the error a duplicate keyword gives in Python, and
       -1 keeps the error already set. */
    const int twice = key ? PyDict_Contains(kwargs, key) : -1;
    Py_XDECREF(key);
    if (twice != 0) {
        if (twice > 0)
            PyErr_SetString(PyExc_TypeError,
                            "Attributes() got multiple values for keyword argument 'channelCount'");
        goto done;
    }
    if (PyDict_SetItemString(kwargs, "channelCount", count) < 0) goto done;
    /* reader_record releases the reference it is given, and `done` releases `kwargs` again, so a
       second one is needed. */
    Py_INCREF(kwargs);
    record = reader_record(self, "Attributes", kwargs);
    if (record != NULL) {
        /* One reference goes to the cache and one to the caller. A failed build stores nothing, so
           the next access tries again. */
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

PyObject* Reader_voxel_size(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* metadata = PyObject_CallMethod((PyObject*)self, "metadata", NULL);
    if (metadata == NULL) return NULL;
    PyObject* result = NULL;
    PyObject* channels = NULL;
    /* `usable` has three states: 1 reads the first channel, 0 (empty metadata or no channels)
       gives the default (1, 1, 1), and -1 leaves `result` NULL with the error set. */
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

PyObject* Reader_channel_names(ReaderObject* self, PyObject* unused) {
    (void)unused;
    PyObject* metadata = PyObject_CallMethod((PyObject*)self, "metadata", NULL);
    PyObject* channels = metadata ? PyObject_GetAttrString(metadata, "channels") : NULL;
    Py_XDECREF(metadata);
    if (channels == NULL) return NULL;
    const int any = PyObject_IsTrue(channels);
    PyObject* names = any >= 0 ? PyList_New(0) : NULL;
    PyObject* iterator = (names && any) ? PyObject_GetIter(channels) : NULL;
    Py_DECREF(channels);
    /* With `any` 0 this returns the new empty list, so channels of None are not iterated; with -1
       `names` is NULL and the error goes up. */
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
    /* Catches an error of the iteration and also a failed PyObject_GetIter, which skips the loop
       and leaves `names` an empty list. */
    if (PyErr_Occurred()) Py_CLEAR(names);
    return names;
}

/* Every frame takes at least this many bytes of its file: a Qx5 frame a
 * chunk header of 16 bytes and a name of 15 or more, and the name again in
 * the chunk map (equal frames that share a chunk too); a TIFF page a
 * directory of more. */
#define LEAST_FRAME_BYTES 32

/* The time stamps of every frame, one frame's metadata after another: a
 * file that claims more frames than its bytes can hold is refused at once,
 * so that the answer costs in proportion to the file, not to its claim. */
PyObject* Reader_time_stamps(ReaderObject* self, PyObject* unused) {
    (void)unused;
    TOVUINT n = 0;
    if (reader_seq_count(self, &n) < 0) return NULL;
    /* A file of 3200 bytes may claim up to 100 frames; 101 are refused. The size is the one noted
       at open, and the test is skipped when it could not be learnt. */
    if (self->file.known && (long long)n > (long long)self->file.size / LEAST_FRAME_BYTES) {
        PyErr_Format(PyExc_RuntimeError,
                     "Error retrieving time stamps: %lu frames claimed, more than the file's %lld bytes hold",
                     (unsigned long)n, (long long)self->file.size);
        return NULL;
    }
    PyObject* stamps = PyList_New(0);
    for (TOVUINT i = 0; stamps != NULL && i < n; ++i) {
        PyObject* frame = PyObject_CallMethod((PyObject*)self, "_frame_metadata", "k", (unsigned long)i);
        PyObject* channels = frame ? PyObject_CallMethod(frame, "get", "s", "channels") : NULL;
        Py_XDECREF(frame);
        const int any = channels ? PyObject_IsTrue(channels) : -1;
        /* A frame without channels ends the list without an error: if frame 3 of 5 has none, the
           stamps of frames 0, 1 and 2 are returned. Callers cannot count on one stamp per frame. */
        if (any <= 0) {
            Py_XDECREF(channels);
            if (any < 0) Py_CLEAR(stamps);
            break;
        }
        PyObject* first = PySequence_GetItem(channels, 0);
        Py_DECREF(channels);
        /* Unlike the `get` for channels, a missing key raises KeyError here, and the whole call
           fails. */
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
/* QX5Reader: coordinates                                               */

PyObject* Reader__seq_index_from_coords(ReaderObject* self, PyObject* coords) {
    if (reader_closed_error(self, "seq_index") < 0) return NULL;
    size_t n = 0;
    if (reader_coord_size(self, &n) < 0) return NULL;
    /* Answered before `coords` is looked at, so a file without coordinates gives -1 for whatever
       is passed. */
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
        /* Items are fetched by the integer keys 0 to n-1, so `coords` needs only a length and item
           access, not to be a list or tuple. */
        PyObject* item = position ? PyObject_GetItem(coords, position) : NULL;
        Py_XDECREF(position);
        const int bad = item == NULL || as_tovuint(item, &values[i]) < 0;
        Py_XDECREF(item);
        if (bad) goto done;
    }
    TOVUINT index = 0;
    if (Tov_FileGetSeqIndexFromCoords(self->fh, values, n, &index))
        result = PyLong_FromUnsignedLong(index);
    else if (raise_library_failure(self->path) == 0)
        PyErr_Format(PyExc_ValueError, "Coordinate %R has no sequence index", coords);
done:
    PyMem_Free(values);
    return result;
}

PyObject* Reader__coords_from_seq_index(ReaderObject* self, PyObject* index) {
    size_t n = 0;
    if (reader_coord_size(self, &n) < 0) return NULL;
    /* Without coordinates the answer is () and `index` is not even converted. */
    if (n == 0) return PyTuple_New(0);
    TOVUINT* values = PyMem_New(TOVUINT, n);
    if (values == NULL) return PyErr_NoMemory();
    PyObject* result = NULL;
    TOVUINT seq;
    if (as_tovuint(index, &seq) == 0) {
        size_t k = Tov_FileGetCoordsFromSeqIndex(self->fh, seq, values, n);
        /* `values` holds n entries, so a larger returned count is cut to n: with n = 2 and k = 3,
           two are read. */
        if (k > n) k = n;
        /* No coordinates: an index past the file's table, or a failure. */
        result = k == 0 && raise_library_failure(self->path) < 0 ? NULL : PyTuple_New((Py_ssize_t)k);
        /* If a value cannot be made, the tuple is released with its remaining slots still NULL,
           which tuple deallocation allows. */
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

PyObject* Reader__coord_info(ReaderObject* self, PyObject* unused) {
    (void)unused;
    size_t n = 0;
    if (reader_coord_size(self, &n) < 0) return NULL;
    PyObject* info = PyList_New(0);
    char type[COORD_TYPE_BUFFER];
    for (size_t i = 0; info != NULL && i < n; ++i) {
        /* Cleared on each turn so that a short name does not keep the tail of a longer one before
           it. */
        memset(type, 0, sizeof type);
        const TOVUINT count = Tov_FileGetCoordInfo(self->fh, (TOVUINT)i, type, sizeof type);
        /* A count of 0 without a reported failure is kept as a row; only a failure drops the list. */
        if (count == 0 && raise_library_failure(self->path) < 0) {
            Py_CLEAR(info);
            break;
        }
        /* The length is bounded by the buffer: a name that fills all 256 bytes without a NUL is
           decoded as 256 bytes instead of being read past the end. */
        const char* end = memchr(type, '\0', sizeof type);
        const Py_ssize_t length = end ? end - type : (Py_ssize_t)sizeof type;
        PyObject* name = PyUnicode_DecodeUTF8(type, length, "strict");
        /* The casts match the format, since variadic arguments are not converted: `n` takes a
           Py_ssize_t and `k` an unsigned long. `O` adds its own reference, so `name` is still
           released below. */
        PyObject* row = name ? Py_BuildValue("(nOk)", (Py_ssize_t)i, name, (unsigned long)count) : NULL;
        Py_XDECREF(name);
        if (row == NULL || PyList_Append(info, row) < 0) Py_CLEAR(info);
        Py_XDECREF(row);
    }
    return info;
}
