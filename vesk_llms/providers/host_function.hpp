// Telling the host's own functions from replacements: a module attribute
// that the caller may rebind is trusted for a shortcut only while it is the
// function the module's own source defines.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "chat_names.hpp"
#include "compat.hpp"
#include "ref.hpp"

namespace {

using vesk::Ref;

// 1 when `fn` is a plain Python function (no closure) of the namespace
// `globals` whose code is named `name` and was compiled from the file
// `filename`; 0 otherwise (a file name that is no str included); -1 with an
// error where comparing the names failed. Runs no code of the objects.
inline int is_function_of(PyObject *fn, PyObject *globals, const char *name, PyObject *filename) {
    if (!PyFunction_Check(fn) || vesk::function_globals(fn) != globals ||
        vesk::function_closure(fn) != nullptr) {
        return 0;
    }
    PyObject *code = vesk::function_code(fn);  // borrowed
    PyObject *code_name = vesk::code_name(code), *code_file = vesk::code_filename(code);
    if (!PyUnicode_Check(code_name) || PyUnicode_CompareWithASCIIString(code_name, name) != 0) return 0;
    if (!PyUnicode_Check(filename) || !PyUnicode_Check(code_file)) return 0;
    if (code_file == filename) return 1;
    int cmp = PyUnicode_Compare(filename, code_file);
    if (cmp == -1 && PyErr_Occurred()) return -1;
    return cmp == 0;
}

// 1 when `fn` is the function that the source of the imported module
// `module` defines as `name` (is_function_of() with that module's namespace
// and file). A replacement put in its place, or a wrapper, is not: 0. -1
// with the error of a lookup on the way.
inline int is_module_function(PyObject *fn, PyObject *module, const char *name) {
    if (!PyFunction_Check(fn)) return 0;
    PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), module);  // borrowed
    if (found == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (!PyModule_Check(found)) return 0;
    Ref mod = Ref::hold(found);  // the lookups below may run code that drops it
    PyObject *ns = PyModule_GetDict(mod.get());  // borrowed
    if (vesk::function_globals(fn) != ns) return 0;
    PyObject *file = PyDict_GetItemWithError(ns, names::dunder_file);  // borrowed
    if (file == nullptr) return PyErr_Occurred() ? -1 : 0;
    Ref held = Ref::hold(file);
    return is_function_of(fn, ns, name, held.get());
}

}  // namespace
