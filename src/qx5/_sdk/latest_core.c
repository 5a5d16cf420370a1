/*
 * qx5._sdk.latest: what every road of QX5Reader takes, below the open,
 * the metadata, the frames and the chunks: the one way the outcome of a C
 * call becomes a Python exception, the reader's own opens of its file (by
 * the library's rule for regular files), the closed reader's refusal, the
 * table through which the reader's code calls its methods (a subclass's
 * override is used), and the sequence count every road needs.
 */
#include "latest_private.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

/* ------------------------------------------------------------------ */
/* The outcome of a C call as a Python exception                        */

/* The OSError subclass Python gives the errno (FileNotFoundError for
 * ENOENT, ...), or OSError itself; a new reference, NULL with an error. */
static PyObject* os_error_type(int error) {
    PyObject* probe = PyObject_CallFunction(PyExc_OSError, "is", error, "");
    if (probe == NULL) return NULL;
    PyObject* type = (PyObject*)Py_TYPE(probe);
    Py_INCREF(type);
    Py_DECREF(probe);
    return type;
}

/* Raises `exception` (a new reference, stolen; NULL keeps its error). */
static int raise_object(PyObject* exception) {
    if (exception == NULL) return -1;
    PyErr_SetObject((PyObject*)Py_TYPE(exception), exception);
    Py_DECREF(exception);
    return -1;
}

/* The refusal's text, whole, as the exception's text, and the errno kept
 * apart from it (str() of an OSError with one argument is that argument). */
static PyObject* refusal_error(int error, PyObject* refusal) {
    PyObject* type = error != 0 ? os_error_type(error) : (Py_INCREF(PyExc_OSError), PyExc_OSError);
    PyObject* exception = type ? PyObject_CallOneArg(type, refusal) : NULL;
    Py_XDECREF(type);
    if (exception != NULL && error != 0) {
        PyObject* number = PyLong_FromLong(error);
        if (number == NULL || PyObject_SetAttrString(exception, "errno", number) < 0) Py_CLEAR(exception);
        Py_XDECREF(number);
    }
    return exception;
}

int raise_outcome(int code, int error, PyObject* path, const char* text, PyObject* refusal) {
    if (code == TOV_ERR_OUTOFMEMORY) {
        PyErr_NoMemory();
        return -1;
    }
    if (code == TOV_ERR_OS_FAIL && error == 0) code = TOV_ERR_FAIL; /* no errno to name */
    if (refusal != NULL) return raise_object(refusal_error(code == TOV_ERR_OS_FAIL ? error : 0, refusal));
    if (code != TOV_ERR_OS_FAIL) return 0;
    if (text == NULL) text = strerror(error);
    /* OSError(errno, text[, path]) makes the errno's subclass itself. */
    if (path == NULL || path == Py_None)
        return raise_object(PyObject_CallFunction(PyExc_OSError, "is", error, text));
    return raise_object(PyObject_CallFunction(PyExc_OSError, "isO", error, text, path));
}

int raise_library_failure(PyObject* path) {
    int error = 0;
    const int code = Tov_FileGetLastError(&error);
    return raise_outcome(code, error, path, NULL, NULL);
}

/* ------------------------------------------------------------------ */
/* The reader's own opens of its file                                   */

/* The library's rule decides what may be opened (a FIFO named like the
 * file, put there after the library opened it, fails at once instead of
 * blocking); a file that is not a regular one is refused with the text
 * "Not a regular file", as OSError(EISDIR) (IsADirectoryError) for a
 * folder and OSError(ENOTSUP) for the rest. */
PyObject* open_binary(PyObject* path) {
    PyObject* encoded = NULL; /* bytes, or NULL with the converter's error */
    if (!PyUnicode_FSConverter(path, &encoded)) return NULL;
    const int fd = Tov_FileOpenRegularForRead(PyBytes_AS_STRING(encoded));
    int error = 0;
    const int code = fd < 0 ? Tov_FileGetLastError(&error) : TOV_OK;
    Py_DECREF(encoded);
    if (fd < 0) {
        const int refused = code == TOV_ERR_OS_FAIL && (error == EISDIR || error == ENOTSUP);
        if (raise_outcome(code, error, path, refused ? "Not a regular file" : NULL, NULL) == 0)
            PyErr_SetString(PyExc_OSError, "Could not open the file");
        return NULL;
    }
    /* Unbuffered: every read of it is a pread at an offset of its own, and
     * a buffered reader only costs the open system calls and objects. */
    PyObject* args = Py_BuildValue("(isi)", fd, "rb", 0);
    PyObject* file = args ? call_builtin("open", args) : NULL; /* owns fd once made */
    Py_XDECREF(args);
    if (file == NULL) close(fd);
    return file;
}

/* ------------------------------------------------------------------ */
/* The closed reader, and the table of methods its own code calls       */

int reader_closed_error(ReaderObject* self, const char* what) {
    if (self->is_open) return 0;
    PyErr_Format(PyExc_ValueError, "Attempt to %s from closed qx5 file", what);
    return -1;
}

/* The reader's own method answers unless the subclass (or the instance)
 * has one of its own under the name. *bound: NULL for the reader's own,
 * else the override (a new reference); -1 with an error. QX5Reader itself
 * is the only type of readers that is not made at run time. */
static int find_override(ReaderObject* self, const char* name, ReaderMethod method, PyObject** bound) {
    *bound = NULL;
    if (!PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_HEAPTYPE)) return 0;
    PyObject* found = PyObject_GetAttrString((PyObject*)self, name);
    if (found == NULL) return -1;
    if (PyCFunction_Check(found) && PyCFunction_GET_SELF(found) == (PyObject*)self &&
        PyCFunction_GET_FUNCTION(found) == (PyCFunction)(void (*)(void))method) {
        Py_DECREF(found);
        return 0;
    }
    *bound = found;
    return 0;
}

PyObject* call_table(ReaderObject* self, const char* name, ReaderMethod method) {
    PyObject* bound = NULL;
    if (find_override(self, name, method, &bound) < 0) return NULL;
    if (bound == NULL) return method(self, NULL);
    PyObject* result = PyObject_CallNoArgs(bound);
    Py_DECREF(bound);
    return result;
}

/* The reader's own method's failure (a failed allocation or read) is the
 * caller's; an override that fails, or answers something else than an
 * integer in range, is reported as unraisable and read as 0. */
int call_table_unsigned(ReaderObject* self, const char* name, ReaderMethod method, unsigned long long max,
                        unsigned long long* out) {
    *out = 0;
    PyObject* bound = NULL;
    if (find_override(self, name, method, &bound) < 0) return -1;
    PyObject* result = bound == NULL ? method(self, NULL) : PyObject_CallNoArgs(bound);
    Py_XDECREF(bound);
    if (result == NULL && bound == NULL) return -1;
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
    if (!PyErr_Occurred()) {
        *out = value;
        return 0;
    }
    PyObject* where = PyUnicode_FromString(name);
    if (where == NULL) return -1;
    PyErr_WriteUnraisable(where);
    Py_DECREF(where);
    return 0;
}

/* ------------------------------------------------------------------ */
/* The sequence count                                                   */

/* 0 is the count of a closed reader (no handle), or of a file of no frames
 * or loops, and otherwise a failure of the library. */
PyObject* Reader__seq_count(ReaderObject* self, PyObject* unused) {
    (void)unused;
    const TOVUINT count = Tov_FileGetSeqCount(self->fh);
    if (count == 0 && raise_library_failure(self->path) < 0) return NULL;
    return PyLong_FromUnsignedLong(count);
}

int reader_seq_count(ReaderObject* self, TOVUINT* count) {
    unsigned long long value = 0;
    const int result = call_table_unsigned(self, "_seq_count", Reader__seq_count, UINT32_MAX, &value);
    *count = (TOVUINT)value;
    return result;
}
