// The first step of llm_postprocess: the code fences, line breaks and spaces
// taken out of a model's answer in one pass.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

#include "ref.hpp"

namespace {

using vesk::Ref;

// One pass that gives the result of
//   s.replace("```json", "").replace("```", "").replace("\n", "").replace(" ", "")
// The first two passes only touch backticks: "```json" is always the last
// three backticks of a run followed by "json" (the pattern cannot overlap
// itself), and removing it joins what was before with what follows, so the
// backticks left of a run of the first pass's result number its length
// modulo three. The last two passes drop single characters, which can join
// backticks again but no fence pass follows. Writes the kept characters of
// in[start:] to out and returns the new end of out; `bits` gets the OR of the
// characters read (only characters below 128 are ever dropped, so it tells
// the result's widest character class).
template <typename C>
inline Py_ssize_t clean_text(const C *in, Py_ssize_t n, Py_ssize_t start, C *out, Py_ssize_t o,
                             Py_UCS4 *bits) {
    Py_UCS4 acc = 0;
    Py_ssize_t pending = 0;  // backticks of the current run of the first pass's result
    Py_ssize_t i = start;
    while (i < n) {
        C c = in[i];
        if (c != '`') {
            if (pending != 0) {
                for (Py_ssize_t k = pending % 3; k > 0; k--) out[o++] = '`';
                pending = 0;
            }
            // Dropping " " and "\n" without a branch; both are below 128.
            acc |= c;
            out[o] = c;
            o += (c != ' ') & (c != '\n');
            i++;
            continue;
        }
        Py_ssize_t j = i + 1;
        while (j < n && in[j] == '`') j++;
        pending += j - i;
        acc |= '`';
        if (j - i >= 3 && n - j >= 4 && in[j] == 'j' && in[j + 1] == 's' && in[j + 2] == 'o' &&
            in[j + 3] == 'n') {
            pending -= 3;  // "```json" removed: the run goes on after it
            i = j + 4;
        } else {
            i = j;  // the run ends at a character that is no backtick
            for (Py_ssize_t k = pending % 3; k > 0; k--) out[o++] = '`';
            pending = 0;
        }
    }
    for (Py_ssize_t k = pending % 3; k > 0; k--) out[o++] = '`';
    *bits |= acc;
    return o;
}

template <typename C>
inline Py_ssize_t first_removable(const C *in, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++) {
        C c = in[i];
        if (c == '`' || c == ' ' || c == '\n') return i;
    }
    return n;
}

// The widest character class (as PyUnicode_New takes it) of characters whose
// OR is `bits`.
inline Py_UCS4 max_char_class(Py_UCS4 bits) {
    if (bits < 0x80) return 0x7f;
    if (bits < 0x100) return 0xff;
    if (bits < 0x10000) return 0xffff;
    return 0x10ffff;
}

template <typename C>
inline Ref clean_kind(PyObject *text) {
    const C *in = static_cast<const C *>(PyUnicode_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t first = first_removable(in, n);
    if (first == n) return Ref::hold(text);  // as str.replace, unchanged text is itself

    // The result has the kind of the text: every character it drops is ASCII.
    PyObject *out = PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(text));
    if (out == nullptr) return Ref();
    Ref result = Ref::steal(out);
    if (PyUnicode_KIND(out) != sizeof(C)) {
        PyErr_SetString(PyExc_SystemError, "llm_postprocess: unexpected string kind");
        return Ref();
    }
    C *dst = static_cast<C *>(PyUnicode_DATA(out));
    memcpy(dst, in, static_cast<size_t>(first) * sizeof(C));
    Py_UCS4 bits = 0;
    for (Py_ssize_t i = 0; i < first; i++) bits |= in[i];
    Py_ssize_t len = clean_text(in, n, first, dst, first, &bits);
    if (len == n) return Ref::hold(text);  // only lone backticks: nothing removed
    if (max_char_class(bits) != PyUnicode_MAX_CHAR_VALUE(text)) {
        // A text that was not in its narrowest form: make the result canonical.
        return Ref::steal(PyUnicode_FromKindAndData(sizeof(C), dst, len));
    }
    if (PyUnicode_Resize(&out, len) < 0) return Ref();
    result.release();
    return Ref::steal(out);
}

// The cleaned text: `response` itself when nothing is removed, else a new str.
inline Ref clean_response(PyObject *response) {
    if (PyUnicode_READY(response) < 0) return Ref();
    switch (PyUnicode_KIND(response)) {
        case PyUnicode_1BYTE_KIND: return clean_kind<Py_UCS1>(response);
        case PyUnicode_2BYTE_KIND: return clean_kind<Py_UCS2>(response);
        default: return clean_kind<Py_UCS4>(response);
    }
}

}  // namespace
