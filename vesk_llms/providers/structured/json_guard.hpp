// The stack guard for the host's JSON decoder in llm_postprocess.
//
// The decoder's C scanner recurses once per nested array or object (128 to
// 144 bytes of C stack a level, see host_limits.hpp) and stops where the
// limit it counts against runs out: the recursion limit on 3.10 and 3.11,
// the C recursion limit (10000 levels on 3.13) from 3.12 on. Where this
// thread's stack holds that many levels, any text may go to it; otherwise
// the text's nesting is counted first, and one the stack cannot take counts
// as rejected, as the decoder's own RecursionError would.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>

#include "../chat_names.hpp"
#include "guard.hpp"
#include "../host_function.hpp"
#include "host_limits.hpp"
#include "literal_lex.hpp"
#include "text.hpp"

namespace {

// The deepest nesting of arrays and objects in `s`, brackets inside strings
// not counted. Never below what the decoder reaches on the same text.
template <typename C>
inline size_t json_depth_kind(const C *s, Py_ssize_t n) {
    const AnyOf<5> structure{{'"', '[', '{', ']', '}'}};
    const AnyOf<2> string_stops{{'"', '\\'}};
    size_t depth = 0, deepest = 0;
    for (Py_ssize_t i = lex_find(s, 0, n, structure); i < n; i = lex_find(s, i + 1, n, structure)) {
        const C c = s[i];
        if (c == '"') {  // to its closing quote, past escaped characters
            for (i = lex_find(s, i + 1, n, string_stops); i < n && s[i] == '\\';
                 i = lex_find(s, i + 2, n, string_stops)) {
            }
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if (depth > 0) {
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
    const long levels = recursion_left().c;  // what the decoder may recurse before it stops
    const size_t limit = levels > 0 ? static_cast<size_t>(levels) : 0;
    if (left >= kJsonStackReserve && (left - kJsonStackReserve) / kJsonStackPerLevel >= limit) {
        return 1;  // the decoder's recursion limit comes first
    }
    int own = is_module_function(loads, names::json, "loads");
    if (own <= 0) return own < 0 ? -1 : 1;  // anything else is called with no check
    if (left < kJsonStackReserve) return 0;
    return json_depth(text) <= (left - kJsonStackReserve) / kJsonStackPerLevel;
}

}  // namespace
