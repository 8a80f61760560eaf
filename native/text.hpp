// Reading a str's characters in their own width.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk {

// f(data, length) with the characters of the (ready) str `text` as
// Py_UCS1, Py_UCS2 or Py_UCS4, by its kind; returns what f returns.
template <typename F>
inline auto with_chars(PyObject *text, F &&f) {
    const void *data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return f(static_cast<const Py_UCS1 *>(data), n);
        case PyUnicode_2BYTE_KIND: return f(static_cast<const Py_UCS2 *>(data), n);
        default: return f(static_cast<const Py_UCS4 *>(data), n);
    }
}

}  // namespace vesk
