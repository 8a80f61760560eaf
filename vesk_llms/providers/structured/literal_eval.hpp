// Native evaluation of the literals that model answers are made of, giving
// exactly what the host's ast.literal_eval gives for them.
//
// read_literal() reads a cleaned text in one pass that does not recurse,
// checking that it is made of the forms below and building its value as it
// goes; scan_literal() is the same pass without building. A text with
// anything else is left to the host's parser (LiteralScan::Defer); one that
// the host's tokenizer would reject before reaching anything this reader
// leaves to it is marked as such (LiteralScan::Reject). Building fails
// only where the host's evaluation fails on a well-formed text: an
// unhashable dict key or set member (TypeError), an int longer than the
// host's digit limit, memory.
//
// Forms read here (the text has no spaces or line feeds; every other blank
// or control character outside a string defers):
//   - dict and set displays, lists, tuples with and without parentheses
//     (the 1-tuple, the empty tuple), parenthesised values, trailing
//     commas, set(), nesting up to the tokenizer's 200 brackets;
//   - str literals in single, double and triple quotes, adjacent ones
//     joined, with the escapes \\ \' \" \a \b \f \n \r \t \v, octal up to
//     \377, \xhh, \uXXXX and \UXXXXXXXX (lone surrogates kept, as the host
//     keeps them);
//   - decimal ints and floats (1, 1_000, 00, 1.5, .5, 5., 1e-3) with one
//     unary + or - before them, True, False, None.
// Deferred: string prefixes, \N{...}, escapes the host warns about or
// rejects, control characters and raw surrogates in strings, hex, octal and
// binary ints, complex numbers, "...", names other than the four above,
// non-ASCII outside strings, and every other token.
//
// Values are made the way the host makes them: small ints accumulated here
// and longer ones through PyLong_FromString, floats through
// PyOS_string_to_double (the host's own conversions; a float whose digits
// and power of ten give it in one exact operation, by that operation, which
// gives the same double), str in its canonical kind (one Latin-1 character
// as the shared single-character string), dicts and sets by inserting in
// text order (the later value of a key wins, at the first one's position),
// and lists with the capacity that the host's list(map(...)) leaves them.
// In a long ASCII text, equal dict keys are one object within the value
// (KeyMemo): the same values, one string and one hash for each key.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "compat.hpp"
#include "literal_guard.hpp"
#include "literal_read.hpp"
#include "literal_values.hpp"
#include "ref.hpp"
#include "text.hpp"

namespace {

using vesk::Ref;

enum class LiteralScan {
    Native,  // made of the forms above
    Reject,  // the host's tokenizer rejects it (an unknown name, too deep, empty)
    Defer,   // anything else: the host's parser decides
};

enum class FrameKind : unsigned char { Top, Paren, List, Brace, Dict, Set };
enum class Want : unsigned char {
    First,      // just after the opening bracket (or at the start)
    Item,       // after a comma
    DictValue,  // after a colon
    After,      // after a value
};

struct LiteralFrame {
    FrameKind kind;
    Want want;
    bool comma;        // a comma was seen (a tuple, for Top and Paren)
    bool key;          // in a dict, the last value read was a key
    bool number;       // the last value read was a number
    Py_ssize_t base;   // the first of the frame's values on the value stack
};

// Share: equal ASCII keys made once (KeyMemo), for long one-byte texts.
template <typename C, bool Build, bool Share = false>
class LiteralPass {
public:
    // `ascii`: the text is all ASCII (taken for one-byte units only).
    LiteralPass(const C *s, Py_ssize_t n, bool ascii = false)
        : r_{s, n}, ascii_(sizeof(C) == 1 && ascii) {
        if (Share) keys_.enable();
    }

    // The first pass: what the text is, where the reading stopped and how
    // deep it nested. The second (Build): the value, or nullptr with the
    // error set.
    LiteralScan scan(Py_ssize_t *at, int *deepest) {
        LiteralScan scanned = run();
        *at = r_.i;
        *deepest = deepest_;
        return scanned;
    }
    // Build, in the same single pass: what scan() finds, and for Native the
    // value (*value, a new reference); false with the error set where
    // building failed (the pass stopped there).
    bool read(LiteralScan *scanned_out, Py_ssize_t *at, int *deepest, PyObject **value) {
        LiteralScan scanned = run();
        *at = r_.i;
        *deepest = deepest_;
        *scanned_out = scanned;
        if (failed_) return false;
        if (scanned == LiteralScan::Native) {
            *value = *values_.at(0);
            values_.drop_moved(0);
        }
        return true;
    }

private:
    LiteralReader<C> r_;
    LiteralFrame frames_[kMaxBrackets + 1];
    int depth_ = 0;
    int deepest_ = 0;
    ValueStack values_;
    KeyMemo keys_;
    bool failed_ = false;  // Build: an error is set
    const bool ascii_;

    // A value was read in the current frame.
    void value_done(bool number) {
        LiteralFrame &f = frames_[depth_];
        f.key = (f.kind == FrameKind::Dict || f.kind == FrameKind::Brace) && f.want != Want::DictValue;
        f.want = Want::After;
        f.number = number;
    }

    bool push(PyObject *v) {
        if (values_.push(v)) return true;
        failed_ = true;
        return false;
    }

    // Build: the string made of the adjacent literals from i on; Defer
    // where one of them is not a literal this reader takes.
    LiteralScan make_string() {
        const Py_ssize_t at = r_.i;
        StrPiece piece;
        if (!r_.string_piece(&piece)) return LiteralScan::Defer;
        const bool joined = r_.i < r_.n && lex_quote(r_.s[r_.i]);
        if (!joined && !piece.escapes) {
            const Py_ssize_t length = piece.end - piece.begin;
            if (!ascii_ || length < 2) {
                return string_pushed(PyUnicode_FromKindAndData(sizeof(C), r_.s + piece.begin, length));
            }
            // An ASCII text: the string is ASCII too, without looking for its widest character.
            const char *chars = reinterpret_cast<const char *>(r_.s + piece.begin);
            const LiteralFrame &f = frames_[depth_];
            PyObject **slot = nullptr;
            if (Share && (f.kind == FrameKind::Dict || f.kind == FrameKind::Brace) &&
                f.want != Want::DictValue) {
                PyObject *seen = keys_.find(chars, length, &slot);
                if (seen != nullptr) return string_pushed(Py_NewRef(seen));
            }
            PyObject *str = PyUnicode_New(length, 127);
            if (str != nullptr) {
                memcpy(PyUnicode_DATA(str), chars, static_cast<size_t>(length));
                if (Share && slot != nullptr) keys_.add(slot, Py_NewRef(str));
            }
            return string_pushed(str);
        }
        // Several pieces or escapes: measure, then write.
        Py_ssize_t length = 0;
        Py_UCS4 maxchar = 0;
        for (;;) {
            for (Py_ssize_t k = piece.begin; k < piece.end;) {
                Py_UCS4 c = r_.s[k] == '\\' ? decode_escape(r_.s, k) : r_.s[k++];
                if (c > maxchar) maxchar = c;
                length++;
            }
            if (r_.i >= r_.n || !lex_quote(r_.s[r_.i])) break;
            if (!r_.string_piece(&piece)) return LiteralScan::Defer;
        }
        if (length == 1 && maxchar < 256) {
            return string_pushed(PyUnicode_FromOrdinal(static_cast<int>(maxchar)));
        }
        PyObject *str = PyUnicode_New(length, maxchar);
        if (!push(str)) return LiteralScan::Defer;
        const int kind = PyUnicode_KIND(str);
        void *data = PyUnicode_DATA(str);
        const Py_ssize_t after = r_.i;
        r_.i = at;
        Py_ssize_t pos = 0;
        while (r_.i < after) {
            r_.string_piece(&piece);
            for (Py_ssize_t k = piece.begin; k < piece.end;) {
                Py_UCS4 c = r_.s[k] == '\\' ? decode_escape(r_.s, k) : r_.s[k++];
                PyUnicode_WRITE(kind, data, pos++, c);
            }
        }
        return LiteralScan::Native;
    }

    LiteralScan string_pushed(PyObject *str) {
        return push(str) ? LiteralScan::Native : LiteralScan::Defer;
    }

    // A decimal float token s[start:end] whose value one correctly rounded
    // operation gives (Clinger's fast path): at most 19 digits making an
    // integer m <= 2**53, and a power of ten 10**k with |k| <= 22, both
    // exact doubles, so m * 10**k or m / 10**-k is the double nearest the
    // token, as the host's conversion finds it. False where it is not so.
    bool fast_float(Py_ssize_t start, Py_ssize_t end, double *out) const {
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const C *s = r_.s;
        uint64_t m = 0;
        int digits = 0;
        long exp10 = 0;
        bool frac = false;
        Py_ssize_t k = start;
        for (; k < end; k++) {
            const C c = s[k];
            if (c == '_') continue;
            if (c == '.') {
                frac = true;
                continue;
            }
            if (c == 'e' || c == 'E') break;
            if (++digits > 19) return false;
            m = m * 10 + static_cast<uint64_t>(c - '0');
            if (frac) exp10--;
        }
        if (k < end) {  // the exponent
            k++;
            bool negative = false;
            if (s[k] == '+' || s[k] == '-') negative = s[k++] == '-';
            long e = 0;
            for (; k < end; k++) {
                if (s[k] == '_') continue;
                e = e * 10 + static_cast<long>(s[k] - '0');
                if (e > 1000) return false;
            }
            exp10 += negative ? -e : e;
        }
        if (m > (uint64_t{1} << 53) || exp10 < -22 || exp10 > 22) return false;
        const double v = static_cast<double>(m);
        *out = exp10 < 0 ? v / kPow10[-exp10] : v * kPow10[exp10];
        return true;
    }

    // Build: the common numbers in one pass, read and made: a decimal int of
    // at most 18 digits without leading zeros, or digits with a point and
    // more digits that fast_float's exact operation makes (19 digits at most,
    // no exponent, no underscore), ended by a separator, a closing bracket
    // or the text's end. False, i unmoved and nothing made, for any other
    // (false too, with failed_, where making it failed).
    bool fast_number(Py_ssize_t at, Py_UCS4 sign) {
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const C *s = r_.s;
        const Py_ssize_t n = r_.n;
        uint64_t m = 0;
        int digits = 0, frac = -1;
        Py_ssize_t k = at;
        for (; k < n && lex_digit(s[k]); k++) {
            if (++digits > 19) return false;
            m = m * 10 + static_cast<uint64_t>(s[k] - '0');
        }
        if (k < n && s[k] == '.') {
            frac = 0;
            for (k++; k < n && lex_digit(s[k]); k++) {
                if (++digits > 19) return false;
                m = m * 10 + static_cast<uint64_t>(s[k] - '0');
                frac++;
            }
        }
        if (k < n) {
            const C next = s[k];
            if (next != ',' && next != ':' && next != ')' && next != ']' && next != '}') return false;
        }
        PyObject *v;
        if (frac < 0) {
            if (digits > 18 || (s[at] == '0' && digits > 1)) return false;
            const long long i = static_cast<long long>(m);
            v = PyLong_FromLongLong(sign == '-' ? -i : i);
        } else {
            if (m > (uint64_t{1} << 53)) return false;
            const double d = static_cast<double>(m) / kPow10[frac];
            v = PyFloat_FromDouble(sign == '-' ? -d : d);
        }
        r_.i = k;
        return push(v);
    }

    bool make_number(Py_ssize_t start, Py_UCS4 sign, bool is_float) {
        const Py_ssize_t end = r_.i;
        char small[64];
        char *buf = small;
        Py_ssize_t digits = 0;
        for (Py_ssize_t k = start; k < end; k++) digits += r_.s[k] != '_';
        if (!is_float && digits <= 18) {
            long long v = 0;
            for (Py_ssize_t k = start; k < end; k++) {
                if (r_.s[k] != '_') v = v * 10 + static_cast<long long>(r_.s[k] - '0');
            }
            return push(PyLong_FromLongLong(sign == '-' ? -v : v));
        }
        double fast;
        if (is_float && fast_float(start, end, &fast)) {
            return push(PyFloat_FromDouble(sign == '-' ? -fast : fast));
        }
        if (digits + 1 > static_cast<Py_ssize_t>(sizeof small)) {
            buf = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(digits) + 1));
            if (buf == nullptr) {
                PyErr_NoMemory();
                failed_ = true;
                return false;
            }
        }
        Py_ssize_t o = 0;
        for (Py_ssize_t k = start; k < end; k++) {
            if (r_.s[k] != '_') buf[o++] = static_cast<char>(r_.s[k]);
        }
        buf[o] = '\0';
        PyObject *v;
        if (is_float) {
            double d = PyOS_string_to_double(buf, nullptr, nullptr);
            v = (d == -1.0 && PyErr_Occurred()) ? nullptr
                                                : PyFloat_FromDouble(sign == '-' ? -d : d);
        } else {
            v = PyLong_FromString(buf, nullptr, 0);
            if (v != nullptr && sign == '-') {
                PyObject *neg = PyNumber_Negative(v);
                Py_DECREF(v);
                v = neg;
            }
        }
        if (buf != small) PyMem_Free(buf);
        return push(v);
    }

    // Build: the container of the frame being closed, from its values.
    bool make_container(const LiteralFrame &f) {
        const Py_ssize_t base = f.base;
        const Py_ssize_t count = values_.size() - base;
        PyObject **items = values_.at(base);
        switch (f.kind) {
            case FrameKind::Top:
            case FrameKind::Paren: {
                if (count == 1 && !f.comma) return true;  // a parenthesised value
                PyObject *tuple = PyTuple_New(count);
                if (tuple == nullptr) break;
                for (Py_ssize_t k = 0; k < count; k++) PyTuple_SET_ITEM(tuple, k, items[k]);
                values_.drop_moved(base);
                return push(tuple);
            }
            case FrameKind::List: {
                PyObject *list = vesk::list_with_capacity(count, host_list_capacity(count));
                if (list == nullptr) break;
                for (Py_ssize_t k = 0; k < count; k++) PyList_SET_ITEM(list, k, items[k]);
                values_.drop_moved(base);
                return push(list);
            }
            case FrameKind::Set: {
                PyObject *set = PySet_New(nullptr);
                if (set == nullptr) break;
                for (Py_ssize_t k = 0; k < count; k++) {
                    if (PySet_Add(set, items[k]) < 0) {
                        Py_DECREF(set);
                        failed_ = true;
                        return false;
                    }
                }
                values_.drop(base);
                return push(set);
            }
            case FrameKind::Brace:
            case FrameKind::Dict: {
                PyObject *dict = PyDict_New();
                if (dict == nullptr) break;
                for (Py_ssize_t k = 0; k + 1 < count; k += 2) {
                    // A str key's hash taken here, directly (the value the
                    // dict would take, kept in the key).
                    if (PyUnicode_CheckExact(items[k])) (void)vesk::str_hash(items[k]);
                    if (PyDict_SetItem(dict, items[k], items[k + 1]) < 0) {
                        Py_DECREF(dict);
                        failed_ = true;
                        return false;
                    }
                }
                values_.drop(base);
                return push(dict);
            }
        }
        failed_ = true;
        return false;
    }

    bool open(FrameKind kind) {
        if (depth_ >= kMaxBrackets) return false;
        if (depth_ == deepest_) deepest_++;
        frames_[++depth_] = LiteralFrame{kind, Want::First, false, false, false, values_.size()};
        return true;
    }

    // Closes the current frame (its closing bracket or the text's end).
    bool close() {
        LiteralFrame &f = frames_[depth_];
        if (f.kind == FrameKind::Brace && f.want == Want::After) f.kind = FrameKind::Set;
        if (Build && !make_container(f)) return false;
        if (depth_ > 0) {
            depth_--;
            value_done(false);
        }
        return true;
    }

    LiteralScan run() {
        const C *s = r_.s;
        const Py_ssize_t n = r_.n;
        frames_[0] = LiteralFrame{FrameKind::Top, Want::First, false, false, false, 0};
        for (;;) {
            LiteralFrame &f = frames_[depth_];
            if (r_.i >= n) {
                if (depth_ != 0) return LiteralScan::Defer;
                if (f.want == Want::First) return LiteralScan::Reject;  // the empty text
                if (f.want == Want::DictValue) return LiteralScan::Defer;
                if (!close()) return LiteralScan::Defer;
                return LiteralScan::Native;
            }
            const C c = s[r_.i];
            if (f.want == Want::After) {
                switch (c) {
                    case ',':
                        if (f.kind == FrameKind::Dict && f.key) return LiteralScan::Defer;
                        if (f.kind == FrameKind::Brace) f.kind = FrameKind::Set;
                        f.comma = true;
                        f.want = Want::Item;
                        r_.i++;
                        continue;
                    case ':':
                        if (f.kind == FrameKind::Brace || (f.kind == FrameKind::Dict && f.key)) {
                            f.kind = FrameKind::Dict;
                            f.want = Want::DictValue;
                            r_.i++;
                            continue;
                        }
                        return LiteralScan::Defer;
                    case ')': case ']': case '}':
                        if (!closes(f, c) || (f.kind == FrameKind::Dict && f.key)) {
                            return LiteralScan::Defer;
                        }
                        r_.i++;
                        if (!close()) return LiteralScan::Defer;
                        continue;
                    default:
                        break;
                }
                // A name right after a number may be part of it (1j, 1if).
                if (f.number || !lex_name_start(c)) return LiteralScan::Defer;
                return name_after_value();
            }
            // A value, or a closing bracket where the frame may end.
            switch (c) {
                case '\'': case '"': {
                    StrPiece piece;
                    if (Build) {
                        LiteralScan made = make_string();
                        if (made != LiteralScan::Native) return made;
                    } else {
                        do {
                            if (!r_.string_piece(&piece)) return LiteralScan::Defer;
                        } while (r_.i < n && lex_quote(s[r_.i]));
                    }
                    value_done(false);
                    continue;
                }
                case '(': case '[': case '{':
                    if (!open(c == '(' ? FrameKind::Paren : c == '[' ? FrameKind::List
                                                                     : FrameKind::Brace)) {
                        return LiteralScan::Reject;  // too deep for the host's tokenizer
                    }
                    r_.i++;
                    continue;
                case ')': case ']': case '}':
                    if (f.want == Want::DictValue || !closes(f, c)) return LiteralScan::Defer;
                    r_.i++;
                    if (!close()) return LiteralScan::Defer;
                    continue;
                case '+': case '-':
                    if (!number(c, r_.i + 1)) return LiteralScan::Defer;
                    continue;
                default:
                    break;
            }
            if (lex_digit(c) || c == '.') {
                if (!number(0, r_.i)) return LiteralScan::Defer;
                continue;
            }
            if (!lex_name_start(c)) return LiteralScan::Defer;
            LiteralScan named = name_value();
            if (named != LiteralScan::Native) return named;
        }
    }

    static bool closes(const LiteralFrame &f, Py_UCS4 c) {
        switch (f.kind) {
            case FrameKind::Paren: return c == ')';
            case FrameKind::List: return c == ']';
            case FrameKind::Brace: case FrameKind::Dict: case FrameKind::Set: return c == '}';
            case FrameKind::Top: return false;
        }
        return false;
    }

    // A number with an optional sign; its first character is at `at`.
    bool number(Py_UCS4 sign, Py_ssize_t at) {
        if (at >= r_.n) return false;
        Py_UCS4 c = r_.s[at];
        if (!lex_digit(c) && !(c == '.' && at + 1 < r_.n && lex_digit(r_.s[at + 1]))) return false;
        r_.i = at;
        if (Build && lex_digit(c) && fast_number(at, sign)) {
            value_done(true);
            return true;
        }
        if (failed_) return false;
        bool is_float = false;
        if (!r_.number_token(&is_float)) return false;
        if (Build && !make_number(at, sign, is_float)) return false;
        value_done(true);
        return true;
    }

    Py_ssize_t name_end(bool *ascii) const { return lex_name_end(r_.s, r_.i, r_.n, ascii); }
    bool name_is(Py_ssize_t end, const char *word) const { return lex_word_is(r_.s, r_.i, end, word); }
    // The name at i is the prefix of a string literal.
    bool string_prefix() const { return lex_prefix(r_.s, r_.i, r_.n).quote >= 0; }

    // A name where a value may stand: True, False, None or set().
    LiteralScan name_value() {
        bool ascii;
        const Py_ssize_t end = name_end(&ascii);
        if (!ascii || string_prefix()) return LiteralScan::Defer;
        PyObject *constant = nullptr;
        if (name_is(end, "True")) {
            constant = Py_True;
        } else if (name_is(end, "False")) {
            constant = Py_False;
        } else if (name_is(end, "None")) {
            constant = Py_None;
        } else if (name_is(end, "set")) {
            if (end + 1 >= r_.n || r_.s[end] != '(' || r_.s[end + 1] != ')') {
                return LiteralScan::Defer;
            }
            // The call's parenthesis is a bracket level to the tokenizer too.
            if (depth_ >= kMaxBrackets) return LiteralScan::Reject;
            if (depth_ == deepest_) deepest_++;
            r_.i = end + 2;
            if (Build && !push(PySet_New(nullptr))) return LiteralScan::Defer;
            value_done(false);
            return LiteralScan::Native;
        } else {
            return LiteralScan::Reject;
        }
        r_.i = end;
        if (Build && !push(Py_NewRef(constant))) return LiteralScan::Defer;
        value_done(false);
        return LiteralScan::Native;
    }

    // A name right after a value (not a number): a string prefix or one of
    // the four names defer to the host; any other ASCII name is a token the
    // host's tokenizer rejects there and everywhere.
    LiteralScan name_after_value() {
        bool ascii;
        const Py_ssize_t end = name_end(&ascii);
        if (!ascii || string_prefix()) return LiteralScan::Defer;
        if (name_is(end, "True") || name_is(end, "False") || name_is(end, "None") ||
            name_is(end, "set")) {
            return LiteralScan::Defer;
        }
        return LiteralScan::Reject;
    }
};

// f(s, n) with the n characters at `data` as Py_UCS1, Py_UCS2 or Py_UCS4,
// by `kind`; returns what f returns.
template <typename F>
inline auto with_units(int kind, const void *data, Py_ssize_t n, F &&f) {
    switch (kind) {
        case PyUnicode_1BYTE_KIND: return f(static_cast<const Py_UCS1 *>(data), n);
        case PyUnicode_2BYTE_KIND: return f(static_cast<const Py_UCS2 *>(data), n);
        default: return f(static_cast<const Py_UCS4 *>(data), n);
    }
}

// What the text of n characters of `kind` at `data` is to this reader. For
// a Reject, *at is where the token the host's tokenizer rejects starts:
// everything before it is made of tokens read here. *deepest: the deepest
// bracket level read.
inline LiteralScan scan_literal(int kind, const void *data, Py_ssize_t n, Py_ssize_t *at,
                                int *deepest) {
    return with_units(kind, data, n, [&](const auto *s, Py_ssize_t len) {
        using C = std::remove_cv_t<std::remove_pointer_t<decltype(s)>>;
        return LiteralPass<C, false>(s, len).scan(at, deepest);
    });
}

// scan_literal() and the value in one pass: *value (a new reference) for
// Native, empty where building failed on a well-formed text (the host's
// evaluation fails too; the error is cleared, and the text read again
// without building for the verdict of the whole of it). `ascii`: one-byte
// characters, all ASCII.
inline LiteralScan read_literal(int kind, const void *data, Py_ssize_t n, bool ascii,
                                Py_ssize_t *at, int *deepest, Ref *value) {
    PyObject *made = nullptr;
    LiteralScan scanned = LiteralScan::Defer;
    const bool built = with_units(kind, data, n, [&](const auto *s, Py_ssize_t len) {
        using C = std::remove_cv_t<std::remove_pointer_t<decltype(s)>>;
        if (sizeof(C) == 1 && ascii && len >= KeyMemo::kMinText) {
            return LiteralPass<C, true, true>(s, len, ascii).read(&scanned, at, deepest, &made);
        }
        return LiteralPass<C, true>(s, len, ascii).read(&scanned, at, deepest, &made);
    });
    if (!built) {
        PyErr_Clear();
        return scan_literal(kind, data, n, at, deepest);
    }
    *value = Ref::steal(made);
    return scanned;
}

}  // namespace
