/*
 * qx5._sdk.latest: module set-up (creation, execution, the checks of the
 * interpreter and of numpy), on top of every other file of the module.
 * latest_private.h says which file holds what.
 */
#include "latest_private.h"

#include <stdio.h>

#include <numpy/ufuncobject.h>

/* Two levels are needed because # does not expand its operand: STR(PY_MINOR_VERSION) first becomes
   STR_ of the number and then a string, while STR_ alone would give the text "PY_MINOR_VERSION". */
#define STR_(x) #x
#define STR(x) STR_(x)
/* The interpreter version the module is compiled for. */
#define COMPILE_VERSION STR(PY_MAJOR_VERSION) "." STR(PY_MINOR_VERSION)

static PyObject* g_module = NULL;     /* the one module object of the process */
static int g_initialised = 0;         /* the execution step has completed */
static int64_t g_interpreter_id = -1; /* the interpreter that first created it */

/* ------------------------------------------------------------------ */
/* Module                                                               */

/* A type imported from another module must be at least as large as the
 * header this module was compiled with; `warn_larger` also warns about a
 * larger one. */
static int check_type_size(const char* module_name, const char* type_name, Py_ssize_t expected,
                           int warn_larger) {
    PyObject* module = PyImport_ImportModule(module_name);
    /* A failed import leaves type NULL as well, so the single test below covers both failures and
       keeps the exception already set. */
    PyObject* type = module ? PyObject_GetAttrString(module, type_name) : NULL;
    Py_XDECREF(module);
    if (type == NULL) return -1;
    int result = 0;
    if (!PyType_Check(type)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        result = -1;
    } else {
        const Py_ssize_t size = ((PyTypeObject*)type)->tp_basicsize;
        /* A smaller type is an error because field accesses compiled from the header would run
           past the object. With 80 bytes expected, a type of 72 raises ValueError, one of 88
           passes, and warns only if warn_larger is set. */
        if (size < expected) {
            PyErr_Format(
                PyExc_ValueError,
                "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                "header, got %zd from PyObject",
                module_name, type_name, expected, size);
            result = -1;
        } else if (warn_larger && size > expected) {
            /* The result is 0 when the warning is merely issued and -1 when a warnings filter
               turned it into an exception, so the caller sees that case as a failure. */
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

/* The checks run in order and stop at the first failure, whose exception stays set. The builtins
   also warn when they are larger than expected; the numpy types may grow silently. bool is
   measured against PyLongObject because it is a subclass of int and shares its layout. */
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
    /* Keeps the text up to the first space, at most 15 characters plus the terminator: "3.11.4
       (main, ...)" is shown as "3.11.4". */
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
    /* Without a name, value takes over the module's reference; with one, the module is released as
       soon as the attribute is held. Either way exactly one reference is left for the Py_DECREF at
       the end. */
    PyObject* value = module;
    if (name != NULL) {
        value = PyObject_GetAttrString(module, name);
        Py_DECREF(module);
        if (value == NULL) {
            /* Only a missing attribute becomes an ImportError, as a "from module import name"
               statement would report it; other exceptions pass through unchanged. */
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

/* Unlike import_into, this stores the value under its own name, so the key cannot differ from the
   name imported. */
static int import_from_package_into(PyObject* dict, const char* module, const char* name) {
    PyObject* value = import_from_package(module, name);
    if (value == NULL) return -1;
    const int result = PyDict_SetItemString(dict, name, value);
    Py_DECREF(value);
    return result;
}

/* Builds the dictionary from error code to name that frame_refused reads to word its RuntimeError.
   The rows are expanded from TOV_ERROR_CODES, so a code added to that list appears here without
   further change. */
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
        /* name is NULL also when code could not be made, so one test covers all three steps. The
           dictionary takes its own references, hence both are released on success and on failure. */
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

/* The type must be readied before Python code can reach it. PyModule_AddObject steals the
   reference only when it succeeds, so the failure path has to give back the one taken here. */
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
    /* latest_create hands out the same module object on a repeated import, and the execution step
       then runs on it again; that is answered with success and no work. Another module object is
       refused, since the state is held in process-wide statics. */
    if (g_initialised) {
        if (module == g_module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'latest' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    PyObject* dict = PyModule_GetDict(module); /* borrowed */
    /* A borrowed pointer: the dictionary lives as long as the module, which g_module keeps alive.
       The failure path therefore resets it before letting the module go. */
    g_globals = dict;
    if (check_version() < 0) goto fail;

    PyObject* modules = PyImport_GetModuleDict(); /* borrowed */
    PyObject* full_name = PyUnicode_FromString(MODULE_NAME);
    if (full_name == NULL) goto fail;
    /* known is 1 when sys.modules already has the name, 0 when it does not and -1 on an error.
       Only 0 leads to an insertion, so an existing entry is left as it is and both kinds of error
       end up negative in entered. */
    const int known = PyDict_Contains(modules, full_name);
    const int entered = known != 0 ? known : PyDict_SetItem(modules, full_name, module);
    Py_DECREF(full_name);
    if (entered < 0) goto fail;

    if (add_type(module, &PicWrapperType, "PicWrapper") < 0 || add_type(module, &ReaderType, "QX5Reader") < 0)
        goto fail;
    if (check_type_sizes() < 0) goto fail;
    if (reader_state_init_module() < 0) goto fail;

    /* These names become attributes of the module. "np" is more than decoration: the frame code
       fetches it with get_global to make zero frames and views, so renaming the key would break
       those. */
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
        /* Level 2 makes the import relative to the parent of the package named by __package__ in
           dict, which latest_create copied from the spec: from qx5._sdk it reaches qx5._layout. */
        PyObject* layout = fromlist ? PyImport_ImportModuleLevel("_layout", dict, NULL, fromlist, 2) : NULL;
        Py_XDECREF(fromlist);
        if (layout == NULL) goto fail;
        store(&g_layout, layout);
    }

    /* Loads numpy's table of C functions, which must be in place before any array call from C. The
       exception set here replaces whatever the import raised. */
    if (import_numpy_api() < 0) {
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        goto fail;
    }
    if (add_error_codes(dict) < 0) goto fail;
    {
        /* doctest looks for extra tests in a module's __test__ dictionary; an empty one adds none. */
        PyObject* test = PyDict_New();
        if (test == NULL || PyDict_SetItemString(dict, "__test__", test) < 0) {
            Py_XDECREF(test);
            goto fail;
        }
        Py_DECREF(test);
    }
    /* Set only after every step has succeeded, so that a failed run is not mistaken for a finished
       one by the test at the top. */
    g_initialised = 1;
    return 0;
fail:
    /* The half-initialised module is dropped; a later import starts afresh. */
    g_globals = NULL;
    /* Drops the reference latest_create kept; with g_module NULL again, the next creation builds a
       new module object instead of returning this one. */
    Py_CLEAR(g_module);
    return -1;
}

/* Copies <module spec>.<attribute> to module.<name> when the module spec has that attribute. */
static int copy_spec_attribute(PyObject* spec, PyObject* module, const char* attribute, const char* name,
                               int skip_none) {
    PyObject* value = PyObject_GetAttrString(spec, attribute);
    if (value == NULL) {
        /* A spec without the attribute is no failure: the module simply goes without it. Any other
           exception is passed on. */
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int result = 0;
    if (!(skip_none && value == Py_None)) result = PyObject_SetAttrString(module, name, value);
    Py_DECREF(value);
    return result;
}

/* Runs before latest_exec and decides which module object that step receives. */
static PyObject* latest_create(PyObject* spec, PyModuleDef* def) {
    (void)def;
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return NULL;
    if (g_interpreter_id == -1) {
        /* The first interpreter to get here is recorded and the value is not reset, even if
           creation or execution fails later. */
        g_interpreter_id = current;
    } else if (g_interpreter_id != current) {
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per "
            "process.");
        return NULL;
    }
    if (g_module != NULL) {
        /* The caller receives a reference of its own, separate from the one g_module holds. */
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == NULL) return NULL;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == NULL) return NULL;
    /* Only __path__ skips None: its mere presence marks a module as a package, and the spec of a
       plain module has None there. */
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

/* Multi-phase initialisation requires a size that is not negative; 0 says there is no per-module
   state, which fits the static variables above. */
static struct PyModuleDef latest_module = {
    PyModuleDef_HEAD_INIT, .m_name = "latest", .m_doc = NULL,
    .m_size = 0,           .m_methods = NULL,  .m_slots = latest_slots,
};

/* Returns the definition, not a module: the import system then runs the create slot and the exec
   slot. */
PyMODINIT_FUNC PyInit_latest(void) {
    return PyModuleDef_Init(&latest_module);
}
