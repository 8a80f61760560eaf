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

#include "guard.hpp"
#include "host_limits.hpp"
#include "literal_lex.hpp"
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
    TokenScan<C> scan{s, n, 0, 0};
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
                    levels[++depth] = Level{lex_closer(scan.bracket), Expect::Item, false, false, false};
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

template <typename C>
inline bool may_warn_kind(const C *s, Py_ssize_t n, Py_ssize_t i) {
    // Most texts have neither a backslash nor a number that runs on into a
    // name character.
    {
        Py_ssize_t k = i;
        for (;;) {
            k = lex_find(s, k, n, BackslashOrDigit{});
            if (k >= n) return false;
            if (s[k] == '\\') break;
            Py_ssize_t j = k + 1;
            while (j < n && (lex_digit(s[j]) || s[j] == '.' || s[j] == '_')) j++;
            if (j < n && lex_name_char(s[j])) break;
            k = j;
        }
    }
    TokenScan<C> scan{s, n, i, 0};
    for (;;) {
        switch (scan.next()) {
            case Tok::End: case Tok::Error:
                return false;  // the tokenizer stops here
            case Tok::FString:
                // With a field, 3.12 on read on in ways this scan does not:
                // anything may follow.
                if (scan.fields) return true;
                [[fallthrough]];
            case Tok::String:
                if (!scan.prefix.raw &&
                    lex_escapes_warn(s, scan.body, scan.body_end, scan.prefix.bytes)) {
                    return true;
                }
                break;
            case Tok::Operand: {
                const Py_ssize_t at = scan.start;
                const bool number = lex_digit(s[at]) || (s[at] == '.' && at + 1 < n && lex_digit(s[at + 1]));
                if (number && lex_number_runs_into_keyword(s, at, scan.i, n)) return true;
                break;
            }
            case Tok::Bad:
                scan.i++;  // an operator or other character: a token of its own
                break;
            default:
                break;
        }
    }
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
// lambda's parameters; adjacent strings count as one token, and so does an
// f-string without a replacement field, which costs the host's parser what
// a plain string costs on 3.10 to 3.13). Nothing past where the tokenizer
// stops (its 200th level, an unmatched or mismatched closing bracket, an
// unterminated string, a backslash that continues no line) is counted.
template <typename C>
inline size_t parse_stack_kind(const C *s, Py_ssize_t n) {
    struct Item {
        size_t tokens;
        bool lambda;
        Py_UCS4 closer;  // the bracket that closes the level
    };
    Item items[kMaxBrackets + 1];
    TokenScan<C> scan{s, n, 0, 0};
    int depth = 0;
    items[0] = Item{0, false, 0};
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
                items[++depth] = Item{0, false, lex_closer(scan.bracket)};
                tokens = 0;
                break;
            case Tok::Close:
                // The tokenizer stops at an unmatched or mismatched bracket.
                if (scan.bracket != items[depth].closer) return worst;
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
            case Tok::FString:
                if (scan.fields) {
                    // A replacement field costs what its expression costs
                    // where it stands, and a nested parser (3.10, 3.11) or a
                    // bracket level (3.12 on) besides: every character from
                    // here on counted as a bracket level bounds it, however
                    // the host reads on.
                    size_t rest = static_cast<size_t>(n - scan.start) * kLiteralStackPerBracket;
                    size_t need = static_cast<size_t>(depth) * kLiteralStackPerBracket +
                                  (chain + 1) * kLiteralStackPerToken + rest;
                    return need > worst ? need : worst;
                }
                [[fallthrough]];  // one string token, as a plain one
            case Tok::String:
                if (strings) tokens = 0;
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
        strings = t == Tok::String || t == Tok::FString;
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
