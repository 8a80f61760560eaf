// The tokens of the literals that the native reader takes: string
// literals with their escapes and decimal numbers, read as the host's
// tokenizer reads them. Each reader states what it reads and where it stops.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline bool lit_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
inline int lit_hex(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}
inline bool lit_letter(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The first character from i on that a string literal's reader must look
// at: its quote, a backslash, a control character; n if none.
template <typename C>
inline Py_ssize_t next_special(const C *, Py_ssize_t i, Py_ssize_t n, C) {
    return i < n ? i : n;
}

#if defined(__SSE2__)
template <>
inline Py_ssize_t next_special<Py_UCS1>(const Py_UCS1 *s, Py_ssize_t i, Py_ssize_t n,
                                        Py_UCS1 quote) {
    const __m128i q = _mm_set1_epi8(static_cast<char>(quote));
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i below_space = _mm_set1_epi8(0x1f);
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);  // v <= 0x1f
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_or_si128(control, _mm_cmpeq_epi8(v, del)));
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return i;
}
#endif

// One string literal of a text: the characters between its quotes.
struct StrPiece {
    Py_ssize_t begin, end;
    bool escapes;
};

// Decodes the escape at s[i] (a backslash, checked by the first pass) and
// returns its character; i moves past it.
template <typename C>
inline Py_UCS4 decode_escape(const C *s, Py_ssize_t &i) {
    Py_UCS4 e = s[i + 1];
    i += 2;
    switch (e) {
        case 'a': return 7;
        case 'b': return 8;
        case 't': return 9;
        case 'n': return 10;
        case 'v': return 11;
        case 'f': return 12;
        case 'r': return 13;
        case 'x': case 'u': case 'U': {
            int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            Py_UCS4 v = 0;
            for (int k = 0; k < digits; k++) v = v * 16 + static_cast<Py_UCS4>(lit_hex(s[i++]));
            return v;
        }
        default:
            break;
    }
    if (e >= '0' && e <= '7') {
        Py_UCS4 v = e - '0';
        for (int k = 0; k < 2 && s[i] >= '0' && s[i] <= '7'; k++) v = v * 8 + (s[i++] - '0');
        return v;
    }
    return e;  // \\ \' \"
}

template <typename C>
struct LiteralReader {
    const C *s;
    Py_ssize_t n;
    Py_ssize_t i = 0;

    // The escape at s[k] (a backslash) is one this reader decodes as the
    // host does, without a warning; k moves past it.
    bool check_escape(Py_ssize_t &k) const {
        if (k + 1 >= n) return false;
        Py_UCS4 e = s[k + 1];
        switch (e) {
            case '\\': case '\'': case '"': case 'a': case 'b': case 'f': case 'n': case 'r':
            case 't': case 'v':
                k += 2;
                return true;
            case 'x': case 'u': case 'U': {
                int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                if (n - (k + 2) < digits) return false;
                Py_UCS4 v = 0;
                for (int d = 0; d < digits; d++) {
                    int h = lit_hex(s[k + 2 + d]);
                    if (h < 0) return false;
                    v = v * 16 + static_cast<Py_UCS4>(h);
                }
                if (v > 0x10ffff) return false;
                k += 2 + digits;
                return true;
            }
            default:
                break;
        }
        if (e >= '0' && e <= '7') {
            Py_UCS4 v = e - '0';
            Py_ssize_t j = k + 2;
            for (int d = 0; d < 2 && j < n && s[j] >= '0' && s[j] <= '7'; d++) v = v * 8 + (s[j++] - '0');
            if (v > 0377) return false;  // newer hosts warn about these
            k = j;
            return true;
        }
        return false;
    }

    // The string literal whose opening quote is at i: false where it is not
    // one this reader takes.
    bool string_piece(StrPiece *piece) {
        const C quote = s[i];
        Py_ssize_t k = i + 1;
        bool triple = false;
        if (k < n && s[k] == quote) {
            if (k + 1 < n && s[k + 1] == quote) {
                triple = true;
                k += 2;
            } else {  // the empty string
                *piece = StrPiece{k, k, false};
                i = k + 1;
                return true;
            }
        }
        const Py_ssize_t begin = k;
        bool escapes = false;
        while (k < n) {
            k = next_special(s, k, n, quote);  // past plain characters, 16 at a time
            if (k >= n) break;
            C c = s[k];
            if (c == quote) {
                if (!triple) {
                    *piece = StrPiece{begin, k, escapes};
                    i = k + 1;
                    return true;
                }
                if (k + 2 < n && s[k + 1] == quote && s[k + 2] == quote) {
                    *piece = StrPiece{begin, k, escapes};
                    i = k + 3;
                    return true;
                }
                k++;
            } else if (c == '\\') {
                if (!check_escape(k)) return false;
                escapes = true;
            } else if (static_cast<Py_UCS4>(c) < 0x20 || c == 0x7f ||
                       (static_cast<Py_UCS4>(c) >= 0xd800 && static_cast<Py_UCS4>(c) <= 0xdfff)) {
                return false;  // control characters and raw surrogates: the host's tokenizer decides
            } else {
                k++;
            }
        }
        return false;  // unterminated
    }

    // The number at i (a digit, or a point before one; its sign, if any,
    // is the caller's). false where it is not one this reader takes.
    bool number_token(bool *is_float) {
        auto digitpart = [&]() {
            if (i >= n || !lit_digit(s[i])) return false;
            i++;
            for (;;) {
                if (i < n && lit_digit(s[i])) {
                    i++;
                } else if (i + 1 < n && s[i] == '_' && lit_digit(s[i + 1])) {
                    i += 2;
                } else {
                    return true;
                }
            }
        };
        const Py_ssize_t start = i;
        bool fl = false;
        if (s[i] == '.') {
            i++;
            if (!digitpart()) return false;
            fl = true;
        } else {
            digitpart();
            if (i < n && s[i] == '.') {
                i++;
                fl = true;
                if (i < n && lit_digit(s[i])) digitpart();
            }
        }
        if (i < n && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if (i < n && (s[i] == '+' || s[i] == '-')) i++;
            if (!digitpart()) return false;
            fl = true;
        }
        if (!fl && s[start] == '0') {
            for (Py_ssize_t k = start; k < i; k++) {
                if (s[k] != '0' && s[k] != '_') return false;  // leading zeros: an error
            }
        }
        // What follows a number: a separator, a closing bracket or the end.
        if (i < n) {
            C c = s[i];
            if (c != ',' && c != ':' && c != ')' && c != ']' && c != '}') return false;
        }
        *is_float = fl;
        return true;
    }
};

}  // namespace
