// The native reader's tokens on top of the lexer: the string literals and
// decimal numbers it takes, and the decoder of the escapes it takes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "literal_lex.hpp"

namespace {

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
            for (int k = 0; k < digits; k++) v = v * 16 + static_cast<Py_UCS4>(lex_hex(s[i++]));
            return v;
        }
        default:
            break;
    }
    if (lex_octal(e)) {
        Py_UCS4 v = e - '0';
        for (int k = 0; k < 2 && lex_octal(s[i]); k++) v = v * 8 + (s[i++] - '0');
        return v;
    }
    return e;  // \\ \' \"
}

template <typename C>
struct LiteralReader {
    const C *s;
    Py_ssize_t n;
    Py_ssize_t i = 0;

    // Reads the string literal whose opening quote is at i, to past its
    // closing quotes; false (i unmoved) where it is not one this reader takes.
    __attribute__((always_inline)) bool string_piece(StrPiece *piece) {
        LexString str;
        if (lex_string<true>(s, i, n, &str) != Lex::Read) return false;
        *piece = StrPiece{str.begin, str.body_end, str.escapes};
        i = str.end;
        return true;
    }

    // Reads the number at i (a digit, or a point before one; its sign, if
    // any, is the caller's) to its end; false where it is not a decimal int
    // or float the tokenizer takes, followed by a separator, a closing
    // bracket or the text's end.
    bool number_token(bool *is_float) {
        LexNumber num = lex_number(s, i, n);
        if (!num.well_formed || num.radix != 10 || num.imaginary) return false;
        i = num.end;
        if (i < n) {
            C c = s[i];
            if (c != ',' && c != ':' && c != ')' && c != ']' && c != '}') return false;
        }
        *is_float = num.is_float;
        return true;
    }
};

}  // namespace
