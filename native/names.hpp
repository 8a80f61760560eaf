// Interned strings and other constants made once, at a module's exec step.
//
// A table is an X-macro list of (identifier, text) pairs. VESK_NAME_TABLE
// turns it into one `PyObject *` per entry and a `make()` that interns the
// ones not made yet. Each exec step calls the tables' make() before anything
// else, so that running out of memory fails the import with MemoryError and
// every later use finds its name in place: no use site checks for nullptr.
// The strings stay for the life of the process (a failed import keeps what
// it made, and the next import makes the rest).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>

#define VESK_NAME_SLOT_(id, text) inline PyObject *id = nullptr;
#define VESK_NAME_MAKE_(id, text) \
    if (id == nullptr && (id = PyUnicode_InternFromString(text)) == nullptr) return false;
#define VESK_NAME_TABLE(LIST) \
    LIST(VESK_NAME_SLOT_)     \
    inline bool make() noexcept { LIST(VESK_NAME_MAKE_) return true; }

// The names the shared layer itself uses.
#define VESK_NATIVE_NAMES(X)                             \
    X(dunder_builtins, "__builtins__")                   \
    X(dunder_doc, "__doc__")                             \
    X(dunder_firstlineno, "__firstlineno__")             \
    X(dunder_import, "__import__")                       \
    X(dunder_module, "__module__")                       \
    X(dunder_name, "__name__")                           \
    X(dunder_qualname, "__qualname__")                   \
    X(dunder_static_attributes, "__static_attributes__") \
    X(return_, "return")

namespace vesk {

namespace names {
VESK_NAME_TABLE(VESK_NATIVE_NAMES)
}  // namespace names

// Makes `*slot`, once, the tuple of `items` (names already made): keyword
// names for vectorcall, interned so that the callee matches them by
// identity. False with MemoryError set.
template <size_t N>
bool make_tuple(PyObject **slot, PyObject *const (&items)[N]) noexcept {
    if (*slot != nullptr) return true;
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(N));
    if (tuple == nullptr) return false;
    for (size_t i = 0; i < N; i++) {
        Py_INCREF(items[i]);
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i]);
    }
    *slot = tuple;
    return true;
}

// Makes `*slot`, once, the int `value`. False with MemoryError set.
inline bool make_int(PyObject **slot, long value) noexcept {
    if (*slot == nullptr) *slot = PyLong_FromLong(value);
    return *slot != nullptr;
}

}  // namespace vesk
