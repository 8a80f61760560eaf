// Telling the host's own functions from replacements: a module attribute
// that the caller may rebind is trusted for a shortcut only while it is the
// function the module's own source defines.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "chat_names.hpp"
#include "ref.hpp"

namespace {

using vesk::Ref;

// 1 when `fn` is the function that the source of the imported module
// `module` defines as `name`: a Python function whose globals are that
// module's namespace and whose code has that name and the module's file. A
// replacement put in its place, or a wrapper, is not: 0. -1 with the error
// of a lookup on the way.
inline int is_module_function(PyObject *fn, PyObject *module, const char *name) {
    if (!PyFunction_Check(fn)) return 0;
    PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), module);  // borrowed
    if (found == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (!PyModule_Check(found)) return 0;
    Ref mod = Ref::hold(found);  // the lookups below may run code that drops it
    PyObject *ns = PyModule_GetDict(mod.get());  // borrowed
    if (PyFunction_GET_GLOBALS(fn) != ns) return 0;
    PyCodeObject *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(fn));
    if (!PyUnicode_Check(code->co_name) ||
        PyUnicode_CompareWithASCIIString(code->co_name, name) != 0) {
        return 0;
    }
    PyObject *file = PyDict_GetItemWithError(ns, names::dunder_file);  // borrowed
    if (file == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (!PyUnicode_Check(file) || !PyUnicode_Check(code->co_filename)) return 0;
    Ref held = Ref::hold(file);
    int cmp = PyUnicode_Compare(held.get(), code->co_filename);
    if (cmp == -1 && PyErr_Occurred()) return -1;
    return cmp == 0;
}

}  // namespace
