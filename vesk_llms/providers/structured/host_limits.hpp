// The limits of the host's parsers that llm_postprocess must respect, as
// measured on CPython 3.10 to 3.13, and the depth of recursion the calling
// thread has left.
//
// Recursion limit, per bracket level of a literal: ast.literal_eval runs one
// Python frame of its _convert per level (on 3.12 and 3.13 also two levels
// of the C recursion limit), and at most five frames besides (literal_eval,
// and for a signed or complex leaf _convert_signed_num and _convert_num): a
// text nested N deep evaluates when N + 5 frames are left. json.loads counts
// one level per array or object against the recursion limit on 3.10 and
// 3.11 and against the C recursion limit (1500 on 3.12, 10000 on 3.13) from
// 3.12 on, plus four frames of its own.
//
// C stack: measured as the deepest text a thread with a 256 KiB and a 512
// KiB (for json.loads a 1 MiB) stack survives, the difference per level or
// link being the figure:
//   - literal_eval, per bracket level: 1.7 KiB (141 to 151 levels in 256
//     KiB on every version);
//   - literal_eval, per link of an unbracketed chain: at most 192 bytes a
//     token, for a unary chain (-x, ~x, not x) on 3.13 (1337 links in 256
//     KiB; 96 to 112 bytes on 3.10 to 3.12); x(), x[0], x+1 and x if y
//     else z cost no more a token, lambda: at most 256 bytes a link of two
//     tokens (3.11);
//   - literal_eval, an f-string: one without a replacement field what a
//     plain string costs, however long; a replacement field what its
//     expression costs where it stands, and a nested parser besides on 3.10
//     and 3.11 (4.9 KiB; 6 KiB in a format spec, 10 KiB for an f-string in
//     a field) or about a bracket level a nested f-string on 3.12 and 3.13
//     (2 KiB);
//   - json.loads, per array or object level: 144 bytes on 3.10, 128 on 3.11
//     to 3.13, and 8 KiB besides.
// The constants below keep a margin on top of these: per bracket level
// 2304 bytes (1.3 times), per token 256 bytes (1.33 times 3.13's unary
// chains, twice 3.11's lambda links), per JSON level 192 bytes (1.33
// times), and twice the five frames of the recursion limit (below). The
// guard counts every character from an f-string with a replacement field
// on as a bracket level: at least three characters a field (seven in a
// format spec, eight for a nested f-string) bound what the field costs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>

#include "compat.hpp"

namespace {

constexpr int kMaxBrackets = 200;  // the host tokenizer's limit on nesting

constexpr size_t kLiteralStackPerBracket = 2304;
constexpr size_t kLiteralStackPerToken = 256;
constexpr size_t kLiteralStackReserve = 32 * 1024;

constexpr size_t kJsonStackPerLevel = 192;
constexpr size_t kJsonStackReserve = 32 * 1024;

// Frames of the recursion limit that literal_eval needs beyond one a
// bracket level (five measured: kept twice), and C levels per bracket level
// (3.12 on).
constexpr long kLiteralFramesBesides = 10;
constexpr long kLiteralCLevelsPerBracket = 2;

// What the current thread has left of the recursion limits (compat.hpp).
using vesk::RecursionLeft;
inline RecursionLeft recursion_left() { return vesk::recursion_left(PyThreadState_Get()); }

// Whether ast.literal_eval evaluates a literal nested `depth` deep without
// running out of recursion here: only then may it be evaluated natively.
inline bool literal_recursion_fits(int depth) {
    RecursionLeft left = recursion_left();
    long need = depth + kLiteralFramesBesides;
    if (left.py < need) return false;
    if (PY_VERSION_HEX >= 0x030C0000 && left.c < depth * kLiteralCLevelsPerBracket + kLiteralFramesBesides) {
        return false;
    }
    return true;
}

}  // namespace
