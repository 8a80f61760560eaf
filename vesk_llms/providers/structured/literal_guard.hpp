// The checks that guard the host's literal parser in llm_postprocess.
//
// Contract. literal_shape(): a text without it can only make literal_eval
// raise (literal_eval takes only constants, tuple, list, set and dict
// displays, set(), a sign on a number and a number plus or minus a complex
// one), so that stage may count as failed without the call. The shape, read
// as the host's tokenizer reads (prefixes, quotes, escapes, numbers,
// comments, continuations, CR as a line break): at each bracket level,
// items separated by "," or ":", each an operand with an optional sign and
// at most one "+" or "-" and a second operand; operands are strings (not
// f-strings), numbers, True, False, None, "...", bracketed groups and the
// name set (or any non-ASCII name, which may normalise to it); a name or a
// parenthesised group may take one empty call "()", whose parenthesis is a
// bracket level too. Nesting is bounded by the tokenizer's 200 levels and
// by the stack this thread has left (1.7 KiB a level).
//
// Why not compile() first: it recurses as deeply as the parse tree's
// conversion (which recurses without a guard, so a long unbracketed chain,
// as prose without spaces makes, kills the process), and in a 256 KiB
// thread it crashes on chains of about 2900 links that literal_eval
// survives; it would also parse every text twice.
//
// may_warn() and host_parse_fits_stack() decide whether a text without the
// shape still goes to the host's parser: when it may issue a warning there,
// and its nesting and chains fit this thread's stack.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "guard.hpp"
#include "host_limits.hpp"
#include "text.hpp"

namespace {

// The deepest nesting the host's literal parser can take on this thread's
// stack: up to kMaxBrackets, or -1 when not even a flat text is safe.
inline int literal_depth_limit() {
    size_t left = vesk::stack_left();
    if (left == vesk::kStackUnknown) return kMaxBrackets;
    if (left < kLiteralStackReserve) return -1;
    size_t levels = (left - kLiteralStackReserve) / kLiteralStackPerBracket;
    return levels < static_cast<size_t>(kMaxBrackets) ? static_cast<int>(levels) : kMaxBrackets;
}

enum class Tok {
    End,
    Bad,
    Operand,   // number, True, False, None, ...
    String,
    Name,      // "set", or a non-ASCII name that may normalise to it
    Word,      // any other name (a keyword included)
    FString,   // an f-string, whole
    Error,     // a string left open: the tokenizer stops there
    Open,      // ( [ {
    Close,     // ) ] }
    Separator, // , :
    Sign,      // + -
};

inline bool ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
inline bool ident_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || ascii_digit(c) ||
           c >= 128;
}

template <typename C>
struct ShapeScan {
    const C *s;
    Py_ssize_t n;
    Py_ssize_t i;
    Py_UCS4 bracket;  // the bracket of the last Open or Close token
    Py_ssize_t start = 0;  // where the last token began

    bool at(Py_ssize_t k, Py_UCS4 c) const { return k < n && s[k] == c; }
    bool newline(Py_ssize_t k) const { return k < n && (s[k] == '\r' || s[k] == '\n'); }
    // Past a line break: CR LF counts as one, as the tokenizer reads it.
    Py_ssize_t past_newline(Py_ssize_t k) const {
        return (s[k] == '\r' && at(k + 1, '\n')) ? k + 2 : k + 1;
    }

    // A string literal whose opening quote is at i.
    Tok string_body() {
        const C quote = s[i++];
        int quote_size = 1, end_quote_size = 0;
        if (at(i, quote)) {
            i++;
            if (at(i, quote)) {
                i++;
                quote_size = 3;
            } else {
                end_quote_size = 1;  // the empty string
            }
        }
        while (end_quote_size != quote_size) {
            if (i >= n) return Tok::Error;
            if (quote_size == 1 && newline(i)) return Tok::Error;
            C c = s[i];
            if (c == quote) {
                end_quote_size++;
                i++;
            } else {
                end_quote_size = 0;
                if (c == '\\') {
                    i++;
                    if (i >= n) return Tok::Error;
                    i = newline(i) ? past_newline(i) : i + 1;
                } else {
                    i++;
                }
            }
        }
        return Tok::String;
    }

    Tok number() {
        if (s[i] == '0' && i + 1 < n) {
            Py_UCS4 p = s[i + 1];
            int base = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8
                       : (p == 'b' || p == 'B') ? 2 : 10;
            if (base != 10) {
                i += 2;
                while (i < n) {
                    Py_UCS4 c = s[i];
                    bool digit = base == 16 ? (ascii_digit(c) || (c >= 'a' && c <= 'f') ||
                                               (c >= 'A' && c <= 'F'))
                                 : base == 8 ? (c >= '0' && c <= '7')
                                             : (c == '0' || c == '1');
                    if (!digit && c != '_') break;
                    i++;
                }
                return Tok::Operand;
            }
        }
        while (i < n && (ascii_digit(s[i]) || s[i] == '_')) i++;
        if (at(i, '.')) {
            i++;
            while (i < n && (ascii_digit(s[i]) || s[i] == '_')) i++;
        }
        if (at(i, 'e') || at(i, 'E')) {
            i++;
            if (at(i, '+') || at(i, '-')) i++;
            while (i < n && (ascii_digit(s[i]) || s[i] == '_')) i++;
        }
        if (at(i, 'j') || at(i, 'J')) i++;
        return Tok::Operand;
    }

    // A name, or a string with its prefix, starting at i.
    Tok word() {
        const Py_ssize_t start = i;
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
            if (at(i, '\'') || at(i, '"')) {
                Tok t = string_body();
                return saw_f && t == Tok::String ? Tok::FString : t;
            }
        }
        bool ascii = true;
        while (i < n && ident_char(s[i])) {
            if (s[i] >= 128) ascii = false;
            i++;
        }
        if (!ascii) return Tok::Name;
        const Py_ssize_t len = i - start;
        auto is = [&](const char *w, Py_ssize_t wl) {
            if (len != wl) return false;
            for (Py_ssize_t k = 0; k < wl; k++) {
                if (s[start + k] != static_cast<C>(w[k])) return false;
            }
            return true;
        };
        if (is("True", 4) || is("False", 5) || is("None", 4)) return Tok::Operand;
        if (is("set", 3)) return Tok::Name;
        return Tok::Word;
    }

    bool token_is(const char *w) const {
        Py_ssize_t k = start;
        for (; *w != '\0'; w++, k++) {
            if (k >= i || s[k] != static_cast<C>(*w)) return false;
        }
        return k == i;
    }

    Tok next() {
        for (;;) {  // blanks, line breaks, comments and line continuations
            if (i >= n) return Tok::End;
            C c = s[i];
            if (c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n') {
                i++;
            } else if (c == '#') {
                while (i < n && !newline(i)) i++;
            } else if (c == '\\') {
                if (!newline(i + 1)) return Tok::Bad;
                i = past_newline(i + 1);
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
                return string_body();
            case '.':
                if (i + 1 < n && ascii_digit(s[i + 1])) return number();
                if (at(i + 1, '.') && at(i + 2, '.')) {
                    i += 3;
                    return Tok::Operand;
                }
                return Tok::Bad;
            default:
                break;
        }
        if (ascii_digit(c)) return number();
        if (ident_char(c)) return word();
        return Tok::Bad;
    }
};

enum class Expect : unsigned char {
    Item,     // start of an item: after an opening bracket or a separator
    Term,     // after the binary sign
    Operand,  // after a unary sign
    After,    // after an operand
};

struct Level {
    Py_UCS4 closer;   // the bracket that closes this level (0 at the top)
    Expect expect;
    bool binary;      // the item has had its binary sign
    bool strings;     // the last operand is a run of strings
    bool call;        // the last operand may take an empty call
};

template <typename C>
inline bool literal_shape_kind(const C *s, Py_ssize_t n, int max_depth) {
    if (max_depth < 0) return false;
    ShapeScan<C> scan{s, n, 0, 0};
    Level levels[kMaxBrackets + 1];
    int depth = 0;
    levels[0] = Level{0, Expect::Item, false, false, false};
    for (;;) {
        Level &L = levels[depth];
        const bool expecting = L.expect != Expect::After;
        switch (scan.next()) {
            case Tok::End:
                return depth == 0;
            case Tok::Bad: case Tok::Word: case Tok::FString: case Tok::Error:
                return false;
            case Tok::String:
                if (!expecting && !L.strings) return false;
                L = Level{L.closer, Expect::After, L.binary, true, false};
                break;
            case Tok::Operand:
                if (!expecting) return false;
                L = Level{L.closer, Expect::After, L.binary, false, false};
                break;
            case Tok::Name:
                if (!expecting) return false;
                L = Level{L.closer, Expect::After, L.binary, false, true};
                break;
            case Tok::Sign:
                if (L.expect == Expect::Item || L.expect == Expect::Term) {
                    L.expect = Expect::Operand;
                } else if (L.expect == Expect::After && !L.binary) {
                    L.binary = true;
                    L.expect = Expect::Term;
                } else {
                    return false;
                }
                break;
            case Tok::Separator:
                if (L.expect != Expect::After) return false;
                L.expect = Expect::Item;
                L.binary = false;
                break;
            case Tok::Open:
                if (expecting) {
                    if (depth >= max_depth) return false;
                    Py_UCS4 closer = scan.bracket == '(' ? ')' : scan.bracket == '[' ? ']' : '}';
                    levels[++depth] = Level{closer, Expect::Item, false, false, false};
                } else if (L.call && scan.bracket == '(') {
                    if (depth >= max_depth) return false;  // a level to the tokenizer too
                    if (scan.next() != Tok::Close || scan.bracket != ')') return false;
                    L.call = false;  // one empty call, no more
                } else {
                    return false;
                }
                break;
            case Tok::Close: {
                if (depth == 0 || scan.bracket != L.closer) return false;
                if (L.expect == Expect::Term || L.expect == Expect::Operand) return false;
                depth--;
                Level &P = levels[depth];
                P.expect = Expect::After;
                P.strings = false;
                P.call = scan.bracket == ')';
                break;
            }
        }
    }
}

// `text` (ready) has the shape of a literal nested at most `max_depth` deep.
inline bool literal_shape(PyObject *text, int max_depth) {
    return vesk::with_chars(text, [&](const auto *s, Py_ssize_t n) {
        return literal_shape_kind(s, n, max_depth);
    });
}

// The first backslash or digit in s[i:n], or n.
template <typename C>
inline Py_ssize_t next_backslash_or_digit(const C *s, Py_ssize_t i, Py_ssize_t n) {
    while (i < n && s[i] != '\\' && !ascii_digit(s[i])) i++;
    return i;
}

#if defined(__SSE2__)
template <>
inline Py_ssize_t next_backslash_or_digit<Py_UCS1>(const Py_UCS1 *s, Py_ssize_t i, Py_ssize_t n) {
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_0 = _mm_set1_epi8('0' - 1), above_9 = _mm_set1_epi8('9' + 1);
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        // Signed compares: bytes from 0x80 on are negative, never digits.
        __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below_0), _mm_cmplt_epi8(v, above_9));
        int hits = _mm_movemask_epi8(_mm_or_si128(digit, _mm_cmpeq_epi8(v, backslash)));
        if (hits != 0) return i + __builtin_ctz(static_cast<unsigned>(hits));
    }
    while (i < n && s[i] != '\\' && !ascii_digit(s[i])) i++;
    return i;
}
#endif

template <typename C>
inline bool may_warn_kind(const C *s, Py_ssize_t n, Py_ssize_t i) {
    // Most texts have neither a backslash nor a number that runs on into a
    // name character.
    {
        Py_ssize_t k = i;
        for (;;) {
            k = next_backslash_or_digit(s, k, n);
            if (k >= n) return false;
            if (s[k] == '\\') break;
            Py_ssize_t j = k + 1;
            while (j < n && (ascii_digit(s[j]) || s[j] == '.' || s[j] == '_')) j++;
            if (j < n && ident_char(s[j])) break;
            k = j;
        }
    }
    Py_UCS4 quote = 0;  // the quote of the string being read, 0 outside
    bool triple = false, bytes = false;
    while (i < n) {
        Py_UCS4 c = s[i];
        if (c == '\\') {
            if (i + 1 >= n) return false;
            Py_UCS4 e = s[i + 1];
            switch (e) {
                case '\\': case '\'': case '"': case 'a': case 'b': case 'f': case 'n': case 'r':
                case 't': case 'v': case 'x': case '\n': case '\r':
                    i += 2;
                    continue;
                case 'u': case 'U': case 'N':
                    if (bytes) return true;  // no such escapes in bytes
                    i += 2;
                    continue;
                default:
                    break;
            }
            if (e >= '4' && e <= '7' && i + 3 < n && s[i + 2] >= '0' && s[i + 2] <= '7' &&
                s[i + 3] >= '0' && s[i + 3] <= '7') {
                return true;  // above \377
            }
            if (e >= '0' && e <= '7') {
                i += 2;
                continue;
            }
            return true;
        }
        if (quote != 0) {
            if (c == quote) {
                if (!triple) {
                    quote = 0;
                } else if (i + 2 < n && s[i + 1] == quote && s[i + 2] == quote) {
                    quote = 0;
                    i += 2;
                }
            }
            i++;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            triple = i + 2 < n && s[i + 1] == c && s[i + 2] == c;
            // A bytes literal: a b among the prefix letters before the quote.
            bytes = false;
            for (Py_ssize_t k = i; k > 0 && k > i - 3; k--) {
                Py_UCS4 p = s[k - 1];
                if (p == 'b' || p == 'B') bytes = true;
                if (p != 'b' && p != 'B' && p != 'r' && p != 'R') break;
            }
            i += triple ? 3 : 1;
            continue;
        }
        if (ascii_digit(c) && (i == 0 || !ident_char(s[i - 1]))) {
            // A number and what sticks to it: does a keyword follow a digit in it?
            Py_ssize_t j = i + 1;
            while (j < n && (ident_char(s[j]) || s[j] == '.')) j++;
            for (Py_ssize_t k = i + 1; k < j; k++) {
                const C first = s[k];
                if (first != 'a' && first != 'e' && first != 'f' && first != 'i' && first != 'n' &&
                    first != 'o') {
                    continue;
                }
                auto at = [&](const char *w) {
                    Py_ssize_t m = k;
                    for (; *w != '\0'; w++, m++) {
                        if (m >= j || s[m] != static_cast<C>(*w)) return false;
                    }
                    return true;
                };
                if (at("and") || at("else") || at("for") || at("if") || at("in") || at("is") ||
                    at("not") || at("or")) {
                    return true;
                }
            }
            i = j;
            continue;
        }
        i++;
    }
    return false;
}

// Whether the host's parser may issue a warning on the way through
// text[from:] (read from outside any string): an escape it does not know
// (\d), an octal one above \377, or a number directly followed by one of
// the keywords its tokenizer warns about ("1if", "0x1for"). Generous: a
// text it passes can make the host's parser issue no warning at all.
inline bool may_warn(PyObject *text, Py_ssize_t from) {
    return vesk::with_chars(text, [&](const auto *s, Py_ssize_t n) {
        return may_warn_kind(s, n, from);
    });
}

// The C stack that the host's parser and its conversion to ast objects may
// need for s[:n], whatever its shape: they recurse once a bracket level and
// once a token of an unbracketed chain, so the bound is the worst, over
// every point of the text, of its bracket depth and of the tokens of the
// items open there (an item ends at a comma of its level, but not in a
// lambda's parameters; adjacent strings count as one token, every
// character of an f-string as a bracket). Nothing past the tokenizer's
// 200th level or an unterminated string, where it stops, is counted.
template <typename C>
inline size_t parse_stack_kind(const C *s, Py_ssize_t n) {
    struct Item {
        size_t tokens;
        bool lambda;
    };
    Item items[kMaxBrackets + 1];
    ShapeScan<C> scan{s, n, 0, 0};
    int depth = 0;
    items[0] = Item{0, false};
    size_t chain = 0;  // the tokens of the open items of every level
    size_t worst = 0;
    bool strings = false;
    for (;;) {
        Tok t = scan.next();
        size_t tokens = 1;
        switch (t) {
            case Tok::End: case Tok::Error:
                return worst;
            case Tok::Open:
                if (depth == kMaxBrackets) return worst;
                items[depth].tokens++;
                chain++;
                items[++depth] = Item{0, false};
                tokens = 0;
                break;
            case Tok::Close:
                if (depth == 0) return worst;  // the tokenizer stops at it
                chain -= items[depth].tokens;
                depth--;
                tokens = 0;
                break;
            case Tok::Separator:
                if (s[scan.start] == ',' && !items[depth].lambda) {
                    chain -= items[depth].tokens;
                    items[depth].tokens = 0;
                    tokens = 0;
                }
                break;
            case Tok::String:
                if (strings) tokens = 0;
                break;
            case Tok::FString:
                tokens = static_cast<size_t>(scan.i - scan.start) *
                         (kLiteralStackPerBracket / kLiteralStackPerToken);
                break;
            case Tok::Word:
                if (scan.token_is("lambda")) items[depth].lambda = true;
                break;
            case Tok::Bad:
                scan.i++;  // an operator or other character: a token of its own
                break;
            default:
                break;
        }
        strings = t == Tok::String;
        items[depth].tokens += tokens;
        chain += tokens;
        size_t need = static_cast<size_t>(depth) * kLiteralStackPerBracket +
                      chain * kLiteralStackPerToken;
        if (need > worst) worst = need;
    }
}

// Whether the host's parser can take `text`, whatever its shape, on this
// thread's stack (where that is unknown, on half a MiB).
inline bool host_parse_fits_stack(PyObject *text) {
    size_t left = vesk::stack_left();
    if (left == vesk::kStackUnknown) left = 512 * 1024;
    if (left < kLiteralStackReserve) return false;
    size_t need = vesk::with_chars(text, [](const auto *s, Py_ssize_t n) {
        return parse_stack_kind(s, n);
    });
    return need <= left - kLiteralStackReserve;
}

}  // namespace
