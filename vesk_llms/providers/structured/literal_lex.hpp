// The tokens of Python source as the host's tokenizer reads them, for every
// pass of the literal subsystem: the character tests, one vector finder,
// string literals with their prefixes, quotes and escapes, numbers in every
// form, names, and a token stream with brackets and operators. Each pass
// keeps only its own grammar on top of these. Each function states what it
// reads and where it stops.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline bool lex_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
inline bool lex_octal(Py_UCS4 c) { return c >= '0' && c <= '7'; }
// The value of a hexadecimal digit, -1 for any other character.
inline int lex_hex(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}
// An ASCII character a name may start with.
inline bool lex_name_start(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// A character a name may go on with (every non-ASCII one: the tokenizer
// decides which are identifiers).
inline bool lex_name_char(Py_UCS4 c) { return lex_name_start(c) || lex_digit(c) || c >= 128; }
inline bool lex_quote(Py_UCS4 c) { return c == '\'' || c == '"'; }
inline bool lex_newline(Py_UCS4 c) { return c == '\r' || c == '\n'; }
// The bracket that closes the opening one `c`.
inline Py_UCS4 lex_closer(Py_UCS4 c) { return c == '(' ? ')' : c == '[' ? ']' : '}'; }

// Past the line break at s[k]: CR LF counts as one, as the tokenizer reads it.
template <typename C>
inline Py_ssize_t lex_past_newline(const C *s, Py_ssize_t k, Py_ssize_t n) {
    return (s[k] == '\r' && k + 1 < n && s[k + 1] == '\n') ? k + 2 : k + 1;
}

// Whether s[start:end] is the ASCII word `w`.
template <typename C>
inline bool lex_word_is(const C *s, Py_ssize_t start, Py_ssize_t end, const char *w) {
    Py_ssize_t k = start;
    for (; *w != '\0'; w++, k++) {
        if (k >= end || s[k] != static_cast<C>(*w)) return false;
    }
    return k == end;
}

// Whether s[start:end] begins with the ASCII word `w`.
template <typename C>
inline bool lex_starts_with(const C *s, Py_ssize_t start, Py_ssize_t end, const char *w) {
    for (Py_ssize_t k = start; *w != '\0'; w++, k++) {
        if (k >= end || s[k] != static_cast<C>(*w)) return false;
    }
    return true;
}

// The character sets lex_find() looks for: has(c) for one character and,
// with SSE2, hits(v), the lane mask of the 16 bytes of v in the set.

// What a string body's reader must look at: its quote, a backslash, a
// control character, a raw surrogate.
struct StringStops {
    Py_UCS4 quote;
    bool has(Py_UCS4 c) const {
        return c == quote || c == '\\' || c < 0x20 || c == 0x7f || (c >= 0xd800 && c <= 0xdfff);
    }
#if defined(__SSE2__)
    __m128i hits(__m128i v) const {
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);  // <= 0x1f
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(quote))),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                            _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f))));
    }
#endif
};

// A backslash or an ASCII digit.
struct BackslashOrDigit {
    bool has(Py_UCS4 c) const { return c == '\\' || lex_digit(c); }
#if defined(__SSE2__)
    __m128i hits(__m128i v) const {
        // Signed compares: bytes from 0x80 on are negative, never digits.
        __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
        return _mm_or_si128(digit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    }
#endif
};

// Any of N ASCII characters.
template <int N>
struct AnyOf {
    Py_UCS4 chars[N];
    bool has(Py_UCS4 x) const {
        for (int k = 0; k < N; k++) {
            if (x == chars[k]) return true;
        }
        return false;
    }
#if defined(__SSE2__)
    __m128i hits(__m128i v) const {
        __m128i hit = _mm_setzero_si128();
        for (int k = 0; k < N; k++) {
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(chars[k]))));
        }
        return hit;
    }
#endif
};

// The first character of s[i:n] in `set`, 16 bytes a step for one-byte
// text; n when there is none.
template <typename C, typename Set>
inline Py_ssize_t lex_find(const C *s, Py_ssize_t i, Py_ssize_t n, const Set &set) {
#if defined(__SSE2__)
    if constexpr (sizeof(C) == 1) {
        for (; i + 16 <= n; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            int mask = _mm_movemask_epi8(set.hits(v));
            if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
        }
    }
#endif
    while (i < n && !set.has(s[i])) i++;
    return i;
}

// The end of the run of name characters from s[i]; *ascii: whether all of
// it is ASCII.
template <typename C>
inline Py_ssize_t lex_name_end(const C *s, Py_ssize_t i, Py_ssize_t n, bool *ascii) {
    *ascii = true;
    while (i < n && lex_name_char(s[i])) {
        if (s[i] >= 128) *ascii = false;
        i++;
    }
    return i;
}

// A string prefix (b, r, u, f, and the pairs the tokenizer takes) from s[i]
// to its quote.
struct LexPrefix {
    Py_ssize_t quote;  // where its quote is; -1 when s[i] starts no prefixed string
    bool fstring, raw, bytes;
};

// Reads the prefix letters from s[i] as the tokenizer does; stops at the
// first letter that cannot go on the prefix, or at the quote after it.
template <typename C>
inline LexPrefix lex_prefix(const C *s, Py_ssize_t i, Py_ssize_t n) {
    bool saw_b = false, saw_r = false, saw_u = false, saw_f = false;
    while (i < n) {
        C c = s[i];
        if (!(saw_b || saw_u || saw_f) && (c == 'b' || c == 'B')) {
            saw_b = true;
        } else if (!(saw_b || saw_u || saw_r || saw_f) && (c == 'u' || c == 'U')) {
            saw_u = true;
        } else if (!(saw_r || saw_u) && (c == 'r' || c == 'R')) {
            saw_r = true;
        } else if (!(saw_f || saw_b || saw_u) && (c == 'f' || c == 'F')) {
            saw_f = true;
        } else {
            break;
        }
        i++;
        if (i < n && lex_quote(s[i])) return LexPrefix{i, saw_f, saw_r, saw_b};
    }
    return LexPrefix{-1, false, false, false};
}

// What the lexer found, for an escape and for a string literal.
enum class Lex : unsigned char {
    Read,   // read to its end: an escape the host decodes without a warning,
            // a string to its closing quotes
    Warns,  // an escape the host warns about: an unknown one, octal above \377
    Defer,  // one the host decides and the native reader leaves to it: \N{...},
            // a malformed \x, \u or \U, a line continuation, the text's end;
            // in a string, such an escape, a control character, a raw surrogate
    Open,   // a string the tokenizer finds unterminated (the end, a line break in '...')
};

// Reads the escape whose backslash is at s[k], in a str literal (`bytes`:
// a bytes one); stops past it (*end) for Read.
template <typename C>
inline Lex lex_escape(const C *s, Py_ssize_t k, Py_ssize_t n, bool bytes, Py_ssize_t *end) {
    if (k + 1 >= n) return Lex::Defer;
    const Py_UCS4 e = s[k + 1];
    switch (e) {
        case '\\': case '\'': case '"': case 'a': case 'b': case 'f': case 'n': case 'r':
        case 't': case 'v':
            *end = k + 2;
            return Lex::Read;
        case '\n': case '\r':
            return Lex::Defer;
        case 'N':
            return bytes ? Lex::Warns : Lex::Defer;
        case 'u': case 'U':
            if (bytes) return Lex::Warns;
            [[fallthrough]];
        case 'x': {
            const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (n - (k + 2) < digits) return Lex::Defer;
            Py_UCS4 v = 0;
            for (int d = 0; d < digits; d++) {
                int h = lex_hex(s[k + 2 + d]);
                if (h < 0) return Lex::Defer;
                v = v * 16 + static_cast<Py_UCS4>(h);
            }
            if (v > 0x10ffff) return Lex::Defer;
            *end = k + 2 + digits;
            return Lex::Read;
        }
        default:
            break;
    }
    if (!lex_octal(e)) return Lex::Warns;
    Py_UCS4 v = e - '0';
    Py_ssize_t j = k + 2;
    for (int d = 0; d < 2 && j < n && lex_octal(s[j]); d++) v = v * 8 + (s[j++] - '0');
    if (v > 0377) return Lex::Warns;  // newer hosts warn about these
    *end = j;
    return Lex::Read;
}

// One string literal: the characters between its quotes and where it ends.
struct LexString {
    Py_ssize_t begin, body_end, end;  // end: past the closing quotes
    bool escapes;
};

// Reads the string literal whose opening quote is at s[i] to past its
// closing quotes: Read or Open. Strict, as the native reader takes it: only
// escapes read without a warning, no control characters or raw surrogates
// (Defer where it meets one); otherwise as the tokenizer reads it (any
// escape, line continuations, a line break in a triple-quoted string).
// (Always inlined: the native reader calls it for every string it reads.)
template <bool Strict, typename C>
__attribute__((always_inline)) inline Lex lex_string(const C *s, Py_ssize_t i, Py_ssize_t n, LexString *out) {
    const C quote = s[i];
    Py_ssize_t k = i + 1;
    bool triple = false;
    if (k < n && s[k] == quote) {
        if (k + 1 < n && s[k + 1] == quote) {
            triple = true;
            k += 2;
        } else {  // the empty string
            *out = LexString{k, k, k + 1, false};
            return Lex::Read;
        }
    }
    const Py_ssize_t begin = k;
    bool escapes = false;
    const StringStops stops{quote};
    for (;;) {
        k = lex_find(s, k, n, stops);  // past plain characters, 16 at a time
        if (k >= n) return Lex::Open;
        const C c = s[k];
        if (c == quote) {
            if (!triple) {
                *out = LexString{begin, k, k + 1, escapes};
                return Lex::Read;
            }
            if (k + 2 < n && s[k + 1] == quote && s[k + 2] == quote) {
                *out = LexString{begin, k, k + 3, escapes};
                return Lex::Read;
            }
            k++;
        } else if (c == '\\') {
            escapes = true;
            if (Strict) {
                if (lex_escape(s, k, n, false, &k) != Lex::Read) return Lex::Defer;
            } else {
                if (k + 1 >= n) return Lex::Open;
                k = lex_newline(s[k + 1]) ? lex_past_newline(s, k + 1, n) : k + 2;
            }
        } else if (Strict) {
            return Lex::Defer;  // control characters and raw surrogates: the tokenizer decides
        } else if (!triple && lex_newline(c)) {
            return Lex::Open;
        } else {
            k++;
        }
    }
}

// A number as the tokenizer reads it.
struct LexNumber {
    Py_ssize_t end;
    int radix;          // 10, 16, 8 or 2
    bool is_float;      // a point or an exponent
    bool imaginary;     // a j at its end
    bool well_formed;   // the tokenizer takes it: underscores between digits,
                        // digits in every part, no leading zeros in an int
};

// The end of the run of digits (of `radix`) and underscores from s[i];
// *ok: whether underscores only stand between digits (`lead`: one may also
// stand first) and the run is not empty.
template <typename C>
inline Py_ssize_t lex_digits(const C *s, Py_ssize_t i, Py_ssize_t n, int radix, bool lead, bool *ok) {
    auto digit = [radix](Py_UCS4 c) {
        return radix == 16 ? lex_hex(c) >= 0 : radix == 8 ? lex_octal(c)
                           : radix == 2 ? (c == '0' || c == '1') : lex_digit(c);
    };
    const Py_ssize_t start = i;
    bool good = true, last_digit = false;
    while (i < n && (digit(s[i]) || s[i] == '_')) {
        if (s[i] == '_') {
            if (!last_digit && !(lead && i == start)) good = false;
            last_digit = false;
        } else {
            last_digit = true;
        }
        i++;
    }
    *ok = good && last_digit;
    return i;
}

// Reads the number whose first character (a digit, or a point before one)
// is at s[i], to the end of the characters it can be made of: a 0x, 0o or
// 0b prefix and its digits, or digits, a fraction, an exponent and a j.
template <typename C>
inline LexNumber lex_number(const C *s, Py_ssize_t i, Py_ssize_t n) {
    LexNumber num{i, 10, false, false, true};
    if (s[i] == '0' && i + 1 < n) {
        Py_UCS4 p = s[i + 1];
        num.radix = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8
                    : (p == 'b' || p == 'B') ? 2 : 10;
        if (num.radix != 10) {
            num.end = lex_digits(s, i + 2, n, num.radix, true, &num.well_formed);
            return num;
        }
    }
    bool ok_int = false, ok_frac = true;
    const Py_ssize_t start = i;
    i = lex_digits(s, i, n, 10, false, &ok_int);
    const bool has_int = i > start;
    if (i < n && s[i] == '.') {
        num.is_float = true;
        const Py_ssize_t frac = i + 1;
        i = lex_digits(s, frac, n, 10, false, &ok_frac);
        if (i == frac) ok_frac = has_int;  // "5." is a float, "." is none
        if (!has_int) ok_int = true;       // ".5"
    }
    num.well_formed = ok_int && ok_frac;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        num.is_float = true;
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-')) i++;
        bool ok_exp = false;
        i = lex_digits(s, i, n, 10, false, &ok_exp);
        num.well_formed = num.well_formed && ok_exp;
    }
    if (i < n && (s[i] == 'j' || s[i] == 'J')) {
        num.imaginary = true;
        i++;
    } else if (!num.is_float && s[start] == '0') {
        for (Py_ssize_t k = start; k < i; k++) {
            if (s[k] != '0' && s[k] != '_') num.well_formed = false;  // leading zeros
        }
    }
    num.end = i;
    return num;
}

// Whether a keyword the tokenizer warns about when a number runs into it
// ("1if", "0x1for", "1else", "1e+5in") starts after the first character of
// the number s[i:end] (as lex_number() reads it) or in the run of name
// characters and points that follows. Generous: any of them, anywhere there.
template <typename C>
inline bool lex_number_runs_into_keyword(const C *s, Py_ssize_t i, Py_ssize_t end, Py_ssize_t n) {
    Py_ssize_t j = end > i + 1 ? end : i + 1;
    while (j < n && (lex_name_char(s[j]) || s[j] == '.')) j++;
    for (Py_ssize_t k = i + 1; k < j; k++) {
        const C first = s[k];
        if (first != 'a' && first != 'e' && first != 'f' && first != 'i' && first != 'n' &&
            first != 'o') {
            continue;
        }
        auto at = [&](const char *w) { return lex_starts_with(s, k, j, w); };
        if (at("and") || at("else") || at("for") || at("if") || at("in") || at("is") ||
            at("not") || at("or")) {
            return true;
        }
    }
    return false;
}

// Whether an escape of the string body s[i:end] makes the host warn (`bytes`:
// a bytes literal's).
template <typename C>
inline bool lex_escapes_warn(const C *s, Py_ssize_t i, Py_ssize_t end, bool bytes) {
    const AnyOf<1> backslash{{'\\'}};
    for (i = lex_find(s, i, end, backslash); i < end; i = lex_find(s, i, end, backslash)) {
        Py_ssize_t past = i + 2;
        Lex e = lex_escape(s, i, end, bytes, &past);
        if (e == Lex::Warns) return true;
        i = e == Lex::Read ? past : i + 2;
    }
    return false;
}

// The first replacement field of the f-string body s[i:end] (its "{"), end
// when there is none: "{{" is a brace of the text, and in an f-string that
// is not raw, "\N{...}" a named escape.
template <typename C>
inline Py_ssize_t lex_fstring_field(const C *s, Py_ssize_t i, Py_ssize_t end, bool raw) {
    const AnyOf<2> stops{{'{', '\\'}};
    for (i = lex_find(s, i, end, stops); i < end; i = lex_find(s, i, end, stops)) {
        if (s[i] == '\\') {
            if (!raw && i + 2 < end && s[i + 1] == 'N' && s[i + 2] == '{') {
                const AnyOf<1> close{{'}'}};
                i = lex_find(s, i + 3, end, close);
                if (i >= end) return end;
                i++;
            } else {
                // Past what the backslash escapes, except a "{": that still
                // opens a field.
                i += i + 1 < end && s[i + 1] == '{' ? 1 : 2;
            }
        } else if (i + 1 < end && s[i + 1] == '{') {
            i += 2;  // "{{"
        } else {
            return i;
        }
    }
    return end;
}

enum class Tok {
    End,
    Bad,
    Operand,   // number, True, False, None, ...
    String,
    Name,      // "set", or a non-ASCII name that may normalise to it
    Word,      // any other name (a keyword included)
    FString,   // an f-string (TokenScan::fields: whether it has a replacement field)
    Error,     // where the tokenizer stops: a string left open, a backslash
               // that continues no line
    Open,      // ( [ {
    Close,     // ) ] }
    Separator, // , :
    Sign,      // + -
};

// The tokens of a text as the host's tokenizer splits them, with blanks,
// line breaks (CR among them), comments and line continuations between
// them; each operator other than the ones named is Bad, one character.
template <typename C>
struct TokenScan {
    const C *s;
    Py_ssize_t n;
    Py_ssize_t i;
    Py_UCS4 bracket;  // the bracket of the last Open or Close token
    Py_ssize_t start = 0;  // where the last token began
    // For an FString: whether its body has a replacement field. One without
    // is read alike by every host; in one with, 3.12 on read the field's
    // expression as tokens of the text (its quotes may be the f-string's
    // own), so where the token ends is this reader's guess only.
    bool fields = false;
    // For a String or FString: its prefix and where its body is.
    LexPrefix prefix{-1, false, false, false};
    Py_ssize_t body = 0, body_end = 0;

    bool at(Py_ssize_t k, Py_UCS4 c) const { return k < n && s[k] == c; }

    Tok string_at(Py_ssize_t quote, LexPrefix read_prefix) {
        LexString str;
        Lex read = lex_string<false>(s, quote, n, &str);
        prefix = read_prefix;
        const bool closed = read == Lex::Read;
        body = closed ? str.begin : quote + 1;
        body_end = closed ? str.body_end : n;
        if (!prefix.fstring) {
            if (!closed) {
                i = n;
                return Tok::Error;
            }
            i = str.end;
            return Tok::String;
        }
        fields = lex_fstring_field(s, body, body_end, prefix.raw) < body_end;
        if (read != Lex::Read && !fields) {
            i = n;
            return Tok::Error;
        }
        i = read == Lex::Read ? str.end : n;
        return Tok::FString;
    }

    Tok number() {
        LexNumber num = lex_number(s, i, n);
        i = num.end;
        return Tok::Operand;
    }

    // A name, or a string with its prefix, starting at i.
    Tok word() {
        LexPrefix prefix = lex_prefix(s, i, n);
        if (prefix.quote >= 0) return string_at(prefix.quote, prefix);
        bool ascii;
        i = lex_name_end(s, start, n, &ascii);
        if (!ascii) return Tok::Name;
        if (token_is("True") || token_is("False") || token_is("None")) return Tok::Operand;
        if (token_is("set")) return Tok::Name;
        return Tok::Word;
    }

    bool token_is(const char *w) const { return lex_word_is(s, start, i, w); }

    // The next token from i; stops past it (at n for End and Error).
    Tok next() {
        for (;;) {
            if (i >= n) return Tok::End;
            C c = s[i];
            if (c == ' ' || c == '\t' || c == '\f' || lex_newline(c)) {
                i++;
            } else if (c == '#') {
                while (i < n && !lex_newline(s[i])) i++;
            } else if (c == '\\') {
                if (!(i + 1 < n && lex_newline(s[i + 1]))) {
                    // "unexpected character after line continuation
                    // character": the tokenizer stops here.
                    start = i;
                    i = n;
                    return Tok::Error;
                }
                i = lex_past_newline(s, i + 1, n);
            } else {
                break;
            }
        }
        start = i;
        C c = s[i];
        switch (c) {
            case '(': case '[': case '{':
                bracket = c;
                i++;
                return Tok::Open;
            case ')': case ']': case '}':
                bracket = c;
                i++;
                return Tok::Close;
            case ',': case ':':
                i++;
                return Tok::Separator;
            case '+': case '-':
                i++;
                return Tok::Sign;
            case '\'': case '"':
                return string_at(i, LexPrefix{i, false, false, false});
            case '.':
                if (i + 1 < n && lex_digit(s[i + 1])) return number();
                if (at(i + 1, '.') && at(i + 2, '.')) {
                    i += 3;
                    return Tok::Operand;
                }
                return Tok::Bad;
            default:
                break;
        }
        if (lex_digit(c)) return number();
        if (lex_name_char(c)) return word();
        return Tok::Bad;
    }
};

}  // namespace
