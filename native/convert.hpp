// Exact-type checks and the argument conversions that annotated parameters
// go through (float, truth value, and the lenient int rule).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "ref.hpp"

namespace vesk {

namespace detail {
inline constexpr const char kSubclassNote[] =
    "Subclasses of built-in types are rejected here; pass an instance of the exact type";
}

// Raises the exact-type TypeError for `argname`. An instance of a subclass of
// `expected` gets the note on subclasses appended.
inline void raise_arg_type(PyObject *value, PyTypeObject *expected, const char *argname) {
    if (PyObject_TypeCheck(value, expected)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s). %s",
                     argname, expected->tp_name, Py_TYPE(value)->tp_name, detail::kSubclassNote);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     argname, expected->tp_name, Py_TYPE(value)->tp_name);
    }
}

// True when `value` is exactly of type `expected` (or None where allowed);
// otherwise raises the exact-type TypeError and returns false.
inline bool check_exact(PyObject *value, PyTypeObject *expected, const char *argname,
                        bool none_ok = false) {
    if (Py_IS_TYPE(value, expected) || (none_ok && value == Py_None)) {
        return true;
    }
    raise_arg_type(value, expected, argname);
    return false;
}

// The host's float conversion: an exact float is read directly, anything
// else goes through __float__ / __index__. Returns false with the
// conversion's own exception set.
inline bool to_double(PyObject *value, double *out) {
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) {
        return false;
    }
    *out = d;
    return true;
}

// The host's truth test: 1, 0, or -1 with an exception set.
inline int truth(PyObject *value) {
    if (value == Py_True) return 1;
    if (value == Py_False || value == Py_None) return 0;
    return PyObject_IsTrue(value);
}

// The int rule for a parameter annotated `int`: an exact int is kept as it
// is; a value with an integer, index or float conversion is replaced by
// int() of it; anything else is rejected with a TypeError that carries no
// subclass note. Returns a new reference, or an empty Ref with an error set.
inline Ref to_int(PyObject *value, const char *argname) {
    if (PyLong_CheckExact(value)) {
        return Ref::hold(value);
    }
    PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
    if (nb != nullptr && (nb->nb_int != nullptr || nb->nb_index != nullptr ||
                          nb->nb_float != nullptr)) {
        return Ref::steal(PyNumber_Long(value));
    }
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)",
                 argname, "int", Py_TYPE(value)->tp_name);
    return Ref();
}

// Enforces a declared return type of exactly `expected`. Steals `result`.
inline PyObject *return_exact(PyObject *result, PyTypeObject *expected) {
    if (result == nullptr || Py_IS_TYPE(result, expected)) {
        return result;
    }
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", expected->tp_name,
                 Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return nullptr;
}

}  // namespace vesk
