/* The C driver loop of bench/bench_floor.py: calls a callable, or drives
 * async_chat runs by send, N times from C, so that callgrind can count the
 * instructions of the calls alone (--toggle-collect=floor_measured_*).
 * Also the cheap stand-ins the runs need: a print that does nothing and an
 * async_call_api that returns one object given in advance. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *returned;  /* what returner() gives back */

static PyObject *noop(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    (void)self, (void)args, (void)nargsf, (void)kwnames;
    Py_RETURN_NONE;
}

static PyObject *returner(PyObject *self, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) {
    (void)self, (void)args, (void)nargsf, (void)kwnames;
    if (returned == NULL) Py_RETURN_NONE;
    Py_INCREF(returned);
    return returned;
}

static PyObject *set_returned(PyObject *self, PyObject *value) {
    (void)self;
    Py_INCREF(value);
    Py_XSETREF(returned, value);
    Py_RETURN_NONE;
}

/* The vector form of f(*args, **kwargs) for the loops below. */
typedef struct {
    PyObject *items[16];
    Py_ssize_t nargs;
    PyObject *kwnames;
} Call;

static int make_call(Call *c, PyObject *args, PyObject *kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args), k = 0;
    Py_ssize_t nkw = kwargs != Py_None ? PyDict_GET_SIZE(kwargs) : 0;
    if (n + nkw > 16) {
        PyErr_SetString(PyExc_ValueError, "too many arguments");
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) c->items[i] = PyTuple_GET_ITEM(args, i);
    c->nargs = n;
    c->kwnames = NULL;
    if (nkw > 0) {
        c->kwnames = PyTuple_New(nkw);
        if (c->kwnames == NULL) return -1;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(c->kwnames, k, key);
            c->items[n + k++] = value;
        }
    }
    return 0;
}

__attribute__((noinline)) static int call_body(PyObject *f, Call *c, long n) {
    for (long i = 0; i < n; i++) {
        PyObject *r = PyObject_Vectorcall(f, c->items, c->nargs, c->kwnames);
        if (r == NULL) return -1;
        Py_DECREF(r);
    }
    return 0;
}

/* Each round: the coroutine made, sent None until it returns, dropped. */
__attribute__((noinline)) static int run_body(PyObject *f, Call *c, long n) {
    for (long i = 0; i < n; i++) {
        PyObject *coro = PyObject_Vectorcall(f, c->items, c->nargs, c->kwnames);
        if (coro == NULL) return -1;
        PyObject *r = NULL;
        PySendResult sent;
        while ((sent = PyIter_Send(coro, Py_None, &r)) == PYGEN_NEXT) Py_DECREF(r);
        Py_DECREF(coro);
        if (sent == PYGEN_ERROR) return -1;
        Py_DECREF(r);
    }
    return 0;
}

/* Counted by callgrind. */
__attribute__((noinline)) int floor_measured_calls(PyObject *f, Call *c, long n) {
    return call_body(f, c, n);
}
__attribute__((noinline)) int floor_measured_runs(PyObject *f, Call *c, long n) {
    return run_body(f, c, n);
}

/* loop(f, args, kwargs, n, runs, measured) */
static PyObject *loop(PyObject *self, PyObject *args) {
    (void)self;
    PyObject *f, *fargs, *fkwargs;
    long n;
    int runs, measured;
    if (!PyArg_ParseTuple(args, "OO!Olpp", &f, &PyTuple_Type, &fargs, &fkwargs, &n, &runs,
                          &measured)) {
        return NULL;
    }
    Call c;
    if (make_call(&c, fargs, fkwargs) < 0) return NULL;
    int rc;
    if (runs) {
        rc = measured ? floor_measured_runs(f, &c, n) : run_body(f, &c, n);
    } else {
        rc = measured ? floor_measured_calls(f, &c, n) : call_body(f, &c, n);
    }
    Py_XDECREF(c.kwnames);
    if (rc < 0) return NULL;
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"noop", (PyCFunction)(void (*)(void))noop, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"returner", (PyCFunction)(void (*)(void))returner, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"set_returned", set_returned, METH_O, NULL},
    {"loop", loop, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_driver", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_floor_driver(void) { return PyModule_Create(&module); }
