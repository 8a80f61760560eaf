// What the two modules' definitions and exec steps have in common: the
// multi-phase definition (no state, no docstring, the main interpreter
// only) and the start of the exec step.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "compat.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace vesk {

// The modules keep process-wide state (their interned names, types and
// caches) and run in the main interpreter only: false with ImportError
// set in any other, as the host refuses a module that does not support
// sub-interpreters.
inline bool in_main_interpreter(PyObject *module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return false;
    PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters",
                 name.get());
    return false;
}

// The module's namespace and the builtins, both borrowed.
struct ExecStart {
    PyObject *globals;
    PyObject *builtins;
};

// The start of an exec step: any interpreter but the main one refused, the
// shared names and the module's own (`make_names`) made, and the builtins
// bound as __builtins__ (extension modules get none of their own). False
// with the error set.
inline bool start_exec(PyObject *module, bool (*make_names)(), ExecStart *out) {
    if (!in_main_interpreter(module)) return false;
    // Every name the module uses is made here, once.
    if (!names::make() || !make_names()) return false;
    out->globals = PyModule_GetDict(module);
    out->builtins = PyEval_GetBuiltins();
    if (out->globals == nullptr || out->builtins == nullptr) return false;
    return PyDict_SetItem(out->globals, names::dunder_builtins, out->builtins) == 0;
}

// The slots of a module whose exec step is `Exec`.
template <int (*Exec)(PyObject *)>
inline PyModuleDef_Slot module_slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {Py_mod_exec, reinterpret_cast<void *>(Exec)},
    {0, nullptr},
};

// The definition of the module `Name` (its last component): no state, no
// docstring, no method table.
template <const char *Name, int (*Exec)(PyObject *)>
inline PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, Name,    nullptr, 0,       nullptr, module_slots<Exec>,
    nullptr,               nullptr, nullptr,
};

}  // namespace vesk
