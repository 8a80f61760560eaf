// The stack guard for the host's JSON decoder in llm_postprocess.
//
// The decoder's C scanner recurses once per nested array or object, about
// 140 bytes of C stack a level, and stops at the recursion limit. At the
// default limit that fits any thread the host itself can run in; with a
// raised limit and a small stack it may not, so there the text's nesting is
// counted first, and one the stack cannot take counts as rejected, as the
// decoder's own RecursionError would.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>

#include "chat_names.hpp"
#include "guard.hpp"
#include "host_function.hpp"
#include "text.hpp"

namespace {

constexpr size_t kJsonStackPerLevel = 192;
constexpr size_t kJsonStackReserve = 32 * 1024;

// The deepest nesting of arrays and objects in `s`, brackets inside strings
// not counted. Never below what the decoder reaches on the same text.
template <typename C>
inline size_t json_depth_kind(const C *s, Py_ssize_t n) {
    size_t depth = 0, deepest = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        C c = s[i];
        if (c == '"') {
            for (i++; i < n && s[i] != '"'; i++) {
                if (s[i] == '\\') i++;
            }
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return deepest;
}

inline size_t json_depth(PyObject *text) {
    return vesk::with_chars(text, [](const auto *s, Py_ssize_t n) { return json_depth_kind(s, n); });
}

// 1 when the decoder `loads` may be handed `text` on this thread's stack, 0
// when the text is nested too deep for it, -1 with an error set.
inline int json_fits_stack(PyObject *loads, PyObject *text) {
    size_t left = vesk::stack_left();
    if (left == vesk::kStackUnknown) return 1;
    size_t limit = static_cast<size_t>(Py_GetRecursionLimit());
    if (left >= kJsonStackReserve && (left - kJsonStackReserve) / kJsonStackPerLevel >= limit) {
        return 1;  // the decoder's recursion limit comes first
    }
    int own = is_module_function(loads, names::json, "loads");
    if (own <= 0) return own < 0 ? -1 : 1;  // anything else is called with no check
    if (left < kJsonStackReserve) return 0;
    return json_depth(text) <= (left - kJsonStackReserve) / kJsonStackPerLevel;
}

}  // namespace
