// Binding a call's arguments to a Function's parameters, exactly as the
// interpreter binds a Python function with the same signature, with its
// messages and in its order (function.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "funcspec.hpp"
#include "ref.hpp"

namespace vesk {
namespace detail {

inline void raise_positional_count(const Function *f, Py_ssize_t given) {
    Py_ssize_t n = f->npositional;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f->spec->name, "exactly", n, n == 1 ? "" : "s", given);
}

// Index of the parameter that keyword `key` names; -1 for none, -2 with the
// comparison's error set (a keyword string that could not be readied).
inline int find_param(const Function *f, PyObject *key) {
    const int n = f->spec->nparams;
    for (int j = 0; j < n; j++) {
        if (f->names[j] == key) return j;
    }
    for (int j = 0; j < n; j++) {
        int cmp = PyUnicode_Compare(f->names[j], key);
        if (cmp == 0) return j;
        if (cmp == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// Binds one keyword: the parameter's index, or -1 with TypeError set.
inline int bind_keyword(const Function *f, PyObject *key, PyObject *value, PyObject **out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->spec->name);
        return -1;
    }
    int j = find_param(f, key);
    if (j == -2) return -1;
    if (j < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     f->spec->name, key);
        return -1;
    }
    if (out[j] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     f->spec->name, f->names[j]);
        return -1;
    }
    out[j] = value;
    return j;
}

// Binds the keywords of a vectorcall: as the last call with the same tuple
// and count bound them, else one by one (remembering how, when all are
// exact str: such a tuple holds nothing that could lead back to the
// function). False with TypeError set.
inline bool bind_keywords(Function *f, PyObject *kwnames, PyObject *const *values,
                          Py_ssize_t nargs, PyObject **out) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (kwnames == f->seen_kwnames && nargs == f->seen_nargs) {
        for (Py_ssize_t k = 0; k < nkw; k++) out[f->seen_slots[k]] = values[k];
        return true;
    }
    signed char slots[kMaxParams];
    bool exact = nkw <= kMaxParams;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int j = bind_keyword(f, key, values[k], out);
        if (j < 0) return false;
        exact = exact && PyUnicode_CheckExact(key);
        if (k < kMaxParams) slots[k] = static_cast<signed char>(j);
    }
    if (exact) {
        PyObject *old = f->seen_kwnames;
        f->seen_kwnames = Py_NewRef(kwnames);
        f->seen_nargs = nargs;
        for (Py_ssize_t k = 0; k < nkw; k++) f->seen_slots[k] = slots[k];
        Py_XDECREF(old);  // a tuple of str: its release runs no code
    }
    return true;
}

// Checks the counts and fills in defaults once positionals and keywords are
// in place, adding to `*from_defaults` one bit for each parameter a default
// filled in. Returns false with TypeError set.
inline bool finish_binding(const Function *f, Py_ssize_t nargs, bool had_keywords,
                           PyObject **out, unsigned *from_defaults) {
    const int npos = f->npositional;
    if (nargs > npos) {
        raise_positional_count(f, nargs);
        return false;
    }
    for (int i = static_cast<int>(nargs); i < npos; i++) {
        if (out[i] == nullptr) {
            if (f->defaults[i] == nullptr) {
                raise_positional_count(f, had_keywords ? i : nargs);
                return false;
            }
            out[i] = f->defaults[i];
            *from_defaults |= 1u << i;
        }
    }
    for (int i = npos; i < f->spec->nparams; i++) {
        if (out[i] == nullptr) {
            if (f->defaults[i] == nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U",
                             f->spec->name, f->names[i]);
                return false;
            }
            out[i] = f->defaults[i];
            *from_defaults |= 1u << i;
        }
    }
    return true;
}

inline void copy_positionals(const Function *f, PyObject *const *args, Py_ssize_t nargs,
                             PyObject **out) {
    Py_ssize_t n = nargs < f->npositional ? nargs : f->npositional;
    for (Py_ssize_t i = 0; i < n; i++) out[i] = args[i];
}


}  // namespace detail
}  // namespace vesk
