/*
 * qx5._sdk.latest: PicWrapper, the holder of one picture the library filled;
 * the arrays over the picture hold the wrapper as their base, and the last
 * of them to go frees the picture through the stored finalizer.
 */
#include "latest_private.h"

/* ------------------------------------------------------------------ */
/* PicWrapper                                                           */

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

/* The one rule by which the extension sizes a picture's samples: the numpy
 * type of a sample of `bits` bits and its bytes, as the library stores them
 * (8 bits in one byte, 9 to 16 in two, 32 in four). Other widths are not
 * served: NPY_NOTYPE and 0 bytes. */
typedef struct {
    int typenum;
    npy_intp item_size;
} PictureSample;

static PictureSample picture_sample(unsigned bits) {
    const PictureSample none = {NPY_NOTYPE, 0};
    const PictureSample u8 = {NPY_UINT8, 1}, u16 = {NPY_UINT16, 2}, u32 = {NPY_UINT32, 4};
    return bits == 8 ? u8 : bits >= 9 && bits <= 16 ? u16 : bits == 32 ? u32 : none;
}

int PicWrapper_set_pic(PicWrapperObject* self, const TovPicture* picture, PictureFinalizer finalizer) {
    const unsigned bits = picture->bitsPerComponent;
    const PictureSample sample = picture_sample(bits);
    if (sample.typenum == NPY_NOTYPE) {
        PyErr_Format(PyExc_ValueError, "Unexpected bits per component: %d", (int)bits);
        return -1;
    }
    self->typenum = sample.typenum;
    self->picture = *picture;
    self->finalizer = finalizer;
    return 0;
}

/* The array over the picture. It holds the wrapper as its base, so the
 * pixels live as long as any view of them. Its rows are the picture's
 * widthBytes apart, as the library laid them out. */
static PyObject* PicWrapper_array(PicWrapperObject* self, PyObject* unused) {
    (void)unused;
    const TovPicture* pic = &self->picture;
    const npy_intp item_size = picture_sample(pic->bitsPerComponent).item_size;
    const npy_intp pixel_size = item_size * (npy_intp)pic->components;
    if (pixel_size == 0) { /* a wrapper without a picture */
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        return NULL;
    }
    npy_intp dims[3] = {(npy_intp)pic->height, (npy_intp)(pic->widthBytes / (size_t)pixel_size),
                        (npy_intp)pic->components};
    npy_intp strides[3] = {(npy_intp)pic->widthBytes, pixel_size, item_size};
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

PyObject* PicWrapper_to_ndarray(PicWrapperObject* self) {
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

PyTypeObject PicWrapperType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = MODULE_NAME ".PicWrapper",
    .tp_basicsize = sizeof(PicWrapperObject),
    .tp_dealloc = (destructor)PicWrapper_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = PicWrapper_methods,
    .tp_new = PicWrapper_new,
};
