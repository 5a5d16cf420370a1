/*
 * qx5._sdk.latest: QX5Reader's metadata chunks and custom data, read from
 * the file through the package's chunk reader at the offsets of the chunk
 * map the reader found at open. They are read again at every call, so they
 * also answer once the reader is closed.
 */
#include "latest_private.h"

/* ------------------------------------------------------------------ */
/* QX5Reader: chunks                                                    */

PyObject* Reader__get_meta_chunk(ReaderObject* self, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {"key", NULL};
    PyObject* key;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_get_meta_chunk", keywords, &key)) return NULL;
    /* None passes this test and goes on to the lookup like any key, while an instance of a str
       subclass is refused because the check is for the exact type. */
    if (key != Py_None && !PyUnicode_CheckExact(key)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "key", "str", Py_TYPE(key)->tp_name);
        return NULL;
    }
    PyObject* read_chunk = import_from_package("_chunkmap", "read_chunk");
    if (read_chunk == NULL) return NULL;
    PyObject* position = PyObject_GetItem(self->meta_map, key);
    if (position == NULL) {
        /* Only a KeyError is reworded to list the keys that exist. If the set or the text cannot
           be built, message is NULL and the exception of that failure stands instead. */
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
    PyObject* file = open_binary(self->file_path);
    PyObject* data = file ? PyObject_CallFunctionObjArgs(read_chunk, file, position, NULL) : NULL;
    Py_DECREF(position);
    Py_DECREF(read_chunk);
    /* Taken also when the read failed and data is NULL, so a file that was opened goes through
       close_after on both outcomes. */
    if (file != NULL) data = close_after(file, data);
    return checked(data, &PyBytes_Type, "bytes");
}

PyObject* Reader__custom_data(ReaderObject* self, PyObject* unused) {
    (void)unused;
    static const char prefix[] = "CustomDataVar|";
    /* sizeof counts the terminating NUL, so 15 - 1 = 14 characters are cut off: the key
       "CustomDataVar|abc" gives the name "abc". */
    const Py_ssize_t prefix_length = (Py_ssize_t)sizeof prefix - 1;
    PyObject* parse = import_from_package("_xml", "parse_xml_block");
    if (parse == NULL) return NULL;
    PyObject* items = PyObject_CallMethod(self->meta_map, "items", NULL);
    PyObject* iterator = items ? PyObject_GetIter(items) : NULL;
    Py_XDECREF(items);
    PyObject* result = iterator ? PyDict_New() : NULL;
    PyObject* pair;
    /* Clearing result is how the body reports a failure, and it also ends the loop before another
       pair is fetched. */
    while (result != NULL && (pair = PyIter_Next(iterator)) != NULL) {
        PyObject* key = PySequence_GetItem(pair, 0);
        Py_DECREF(pair);
        PyObject* starts = key ? PyObject_CallMethod(key, "startswith", "s", prefix) : NULL;
        /* Three outcomes: 1 for a custom entry, 0 for a key that is passed over, and -1 for an
           error, including a key that could not be fetched. */
        const int custom = starts ? PyObject_IsTrue(starts) : -1;
        Py_XDECREF(starts);
        if (custom > 0) {
            PyObject* name = PySequence_GetSlice(key, prefix_length, PY_SSIZE_T_MAX);
            /* Looked up by name on the object, so a subclass's _get_meta_chunk is used. Each step
               runs only if the one before succeeded, which leaves parsed NULL after any failure. */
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
    /* PyIter_Next returns NULL both at the end and on an error; only the pending exception tells
       them apart, and a partly filled dictionary must not be returned with one set. */
    if (PyErr_Occurred()) Py_CLEAR(result);
    Py_XDECREF(iterator);
    Py_DECREF(parse);
    return result;
}
