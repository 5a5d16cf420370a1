/*
 * qx5._sdk.latest: the module's state and the small helpers every other
 * file of the module uses (the bottom of the module, with latest_state.c):
 * names of the module and of builtins, calls, type checks and conversions.
 */
#define QX5_LATEST_IMPORTS_ARRAY
#include "latest_private.h"

#include <stdint.h>

PyObject* g_globals = NULL; /* borrowed: the module's namespace, set by its execution */
PyObject* g_layout = NULL;  /* the package's _layout module, kept from the execution step */

/* The numpy C interface table of the whole module lives here. */
int import_numpy_api(void) {
    return _import_array();
}

/* ------------------------------------------------------------------ */
/* Small helpers                                                        */

/* A module-level name, looked up at the time of the call. */
PyObject* get_global(const char* name) {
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
PyObject* call_builtin(const char* name, PyObject* args) {
    PyObject* f = get_builtin(name);
    if (f == NULL) return NULL;
    PyObject* result = PyObject_Call(f, args, NULL);
    Py_DECREF(f);
    return result;
}

/* Calls `callable(**mapping)`; `what` names the callable in the error. */
PyObject* call_with_keywords(PyObject* callable, PyObject* mapping, const char* what) {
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
PyObject* call_layout(const char* name, PyObject* argument) {
    if (argument == NULL) return NULL;
    /* Not PyObject_CallMethod's "O", which would spread a tuple argument. */
    PyObject* function = PyObject_GetAttrString(g_layout, name);
    PyObject* result = function ? PyObject_CallFunctionObjArgs(function, argument, NULL) : NULL;
    Py_XDECREF(function);
    return result;
}

/* Closes a file object after a call whose result (a new reference or NULL)
 * is passed on: the call's error wins over one of the close. */
PyObject* close_after(PyObject* file, PyObject* result) {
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
int check_exact(PyObject* value, PyTypeObject* type, const char* name) {
    if (value == Py_None || Py_IS_TYPE(value, type)) return 0;
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", name, Py_TYPE(value)->tp_name);
    return -1;
}

/* value (a new reference, or NULL with an error) when of the type or None,
 * else NULL with check_exact's error. */
PyObject* checked(PyObject* value, PyTypeObject* type, const char* name) {
    if (value != NULL && check_exact(value, type, name) < 0) Py_CLEAR(value);
    return value;
}

/* Replaces *field (an owned reference) by value (a new reference, stolen). */
void store(PyObject** field, PyObject* value) {
    PyObject* old = *field;
    *field = value;
    Py_XDECREF(old);
}

void store_none(PyObject** field) {
    Py_INCREF(Py_None);
    store(field, Py_None);
}

/* Converts a sequence index or coordinate: an int, or any object with an
 * integer conversion (floats truncate), into a 32-bit unsigned value. */
int as_tovuint(PyObject* obj, TOVUINT* out) {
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

/* `from ..<module> import <name>`, relative to the package root. */
PyObject* import_from_package(const char* module, const char* name) {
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
