// The few places where the interpreter's internals differ between versions,
// and the private interpreter functions used where no public one does the job.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>

namespace vesk {

// Coroutine behaviour that changed after 3.10.
// 3.12: throw(type, value, traceback) is deprecated in favour of throw(exc).
constexpr bool kThrowTripleDeprecated = PY_VERSION_HEX >= 0x030C0000;
// 3.13: close() returns the value that a coroutine returns while closing.
constexpr bool kCloseReturnsValue = PY_VERSION_HEX >= 0x030D0000;
// 3.12: inspect.iscoroutinefunction also knows objects marked with
// inspect.markcoroutinefunction.
constexpr bool kInspectCoroutineMarker = PY_VERSION_HEX >= 0x030C0000;
// 3.12: an exception thrown into a coroutine that has not started leaves it
// as it is: a StopIteration is not turned into RuntimeError.
constexpr bool kThrowBeforeStartUnchanged = PY_VERSION_HEX >= 0x030C0000;

// getattr(obj, name) where a missing attribute is no error: 1 and a new
// reference in *result, 0 and nullptr when missing, -1 on another error.
inline int lookup_attr(PyObject *obj, PyObject *name, PyObject **result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// The code flags of a generator object.
inline int generator_code_flags(PyObject *gen) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(gen));  // new reference
    int flags = code->co_flags;
    Py_DECREF(code);
    return flags;
#else
    return reinterpret_cast<PyCodeObject *>(reinterpret_cast<PyGenObject *>(gen)->gi_code)
        ->co_flags;
#endif
}

// Equality of two exact str objects, without running any code.
inline bool str_equal(PyObject *a, PyObject *b) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyUnicode_EQ(a, b) != 0;
#else
    return PyUnicode_Compare(a, b) == 0;
#endif
}

// A dict's version tag (renewed by every change of the dict, unique in the
// process) where the interpreter keeps one that extensions may read; 0
// where it does not (3.12 deprecated it), which means "unknown".
inline uint64_t dict_version(PyObject *dict) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

// A type's version tag, renewed whenever the type or one of its bases is
// changed; 0 while it has none. 3.13 keeps no flag for it: a tag of 0 means
// none.
inline unsigned int type_version(PyTypeObject *t) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return t->tp_version_tag;
}

}  // namespace vesk
