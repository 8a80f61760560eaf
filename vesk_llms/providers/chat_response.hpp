// Response side of the chat client: content extraction and post-processing.
#pragma once

#include <string.h>

#include "compat.hpp"
#include "guard.hpp"

namespace {

// ---------------------------------------------------------------------------
// Shared pieces

// `prefix` followed by str(format(value, "")), as an f-string would join it.
Ref join_formatted(PyObject *prefix, PyObject *value) {
    Ref text = Ref::steal(PyObject_Format(value, names::empty));
    if (!text) return Ref();
    return Ref::steal(PyUnicode_Concat(prefix, text.get()));
}

// `prefix` followed by the __name__ of the type of `obj`.
Ref join_type_name(PyObject *prefix, PyObject *obj) {
    Ref name = Ref::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(obj)), vesk::names::dunder_name));
    if (!name) return Ref();
    return join_formatted(prefix, name.get());
}

// `raise LLMChatError(message)`, the class looked up now; with `cause`,
// `raise ... from cause`. Whatever the lookup or the call raises propagates
// instead. The __context__ is the exception being handled on the thread, as
// for a raise statement. A null `message` (it could not be made) leaves its
// error as it is. Always returns nullptr.
PyObject *raise_chat_error(Function *self, PyObject *message, PyObject *cause = nullptr) {
    if (message == nullptr) return nullptr;
    Ref cls = vesk::load_global(self, names::LLMChatError);
    if (!cls) return nullptr;
    Ref exc = Ref::steal(PyObject_CallOneArg(cls.get(), message));
    if (!exc) return nullptr;
    // What a raise statement does with the object it is given.
    if (PyExceptionClass_Check(exc.get())) {
        Ref made = Ref::steal(PyObject_CallNoArgs(exc.get()));
        if (!made) return nullptr;
        if (!PyExceptionInstance_Check(made.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         exc.get(), Py_TYPE(made.get()));
            return nullptr;
        }
        exc = static_cast<Ref &&>(made);
    } else if (!PyExceptionInstance_Check(exc.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    if (cause != nullptr) {
        Py_INCREF(cause);
        PyException_SetCause(exc.get(), cause);  // steals; sets __suppress_context__
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

// 1 when `fn` is the function that the source of the imported module
// `module` defines as `name`: a Python function whose globals are that
// module's namespace and whose code has that name and the module's file. A
// replacement put in its place, or a wrapper, is not: 0. -1 with the error
// of a lookup on the way.
int is_module_function(PyObject *fn, PyObject *module, const char *name) {
    if (!PyFunction_Check(fn)) return 0;
    PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), module);  // borrowed
    if (found == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (!PyModule_Check(found)) return 0;
    Ref mod = Ref::borrow(found);  // the lookups below may run code that drops it
    PyObject *ns = PyModule_GetDict(mod.get());  // borrowed
    if (PyFunction_GET_GLOBALS(fn) != ns) return 0;
    PyCodeObject *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(fn));
    if (!PyUnicode_Check(code->co_name) ||
        PyUnicode_CompareWithASCIIString(code->co_name, name) != 0) {
        return 0;
    }
    PyObject *file = PyDict_GetItemWithError(ns, names::dunder_file);  // borrowed
    if (file == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (!PyUnicode_Check(file) || !PyUnicode_Check(code->co_filename)) return 0;
    Ref held = Ref::borrow(file);
    int cmp = PyUnicode_Compare(held.get(), code->co_filename);
    if (cmp == -1 && PyErr_Occurred()) return -1;
    return cmp == 0;
}

// ---------------------------------------------------------------------------
// _extract_chat_content(response)

// The LLMChatError that reports a failed call.
PyObject *raise_error_report(Function *self, PyObject *response) {
    Ref status = Ref::steal(PyObject_CallMethodOneArg(response, names::get, names::status));
    if (!status) return nullptr;
    Ref head = join_formatted(names::msg_request_failed, status.get());
    if (!head) return nullptr;
    Ref error = Ref::steal(PyObject_GetItem(response, names::error));
    if (!error) return nullptr;
    Ref error_text = Ref::steal(PyObject_Repr(error.get()));
    if (!error_text) return nullptr;
    Ref middle = Ref::steal(PyUnicode_Concat(head.get(), names::error_separator));
    if (!middle) return nullptr;
    Ref message = Ref::steal(PyUnicode_Concat(middle.get(), error_text.get()));
    return raise_chat_error(self, message.get());
}

// The content lookup failed with the pending KeyError, IndexError or
// TypeError: what `except ... as exc: raise LLMChatError(...) from exc` does.
// The caught exception is the one being handled while the message is made,
// so anything raised there (repr, the class lookup, its call) is chained to
// it as the interpreter would chain it.
PyObject *raise_lookup_failure(Function *self, PyObject *response) {
    Ref caught = vesk::FetchedError().take_value();
    if (!caught) return nullptr;
    struct Handling {
        vesk::HandledException item;
        ~Handling() { item.clear(); }  // after the scope below has popped it
    } handling;
    handling.item.set(caught.get());
    vesk::HandledScope scope(handling.item);
    Ref text = Ref::steal(PyObject_Repr(response));
    if (!text) return nullptr;
    Ref message = Ref::steal(PyUnicode_Concat(names::msg_no_content, text.get()));
    return raise_chat_error(self, message.get(), caught.get());
}

// response["choices"][0]["message"]["content"], each by the object's own
// item access. Empty with the error set; a KeyError, IndexError or TypeError
// has already been turned into LLMChatError.
Ref lookup_content(Function *self, PyObject *response) {
    PyObject *const keys[4] = {names::choices, names::zero, names::message, names::content};
    Ref value = Ref::borrow(response);
    for (PyObject *key : keys) {
        value = Ref::steal(PyObject_GetItem(value.get(), key));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_KeyError) ||
                PyErr_ExceptionMatches(PyExc_IndexError) ||
                PyErr_ExceptionMatches(PyExc_TypeError)) {
                raise_lookup_failure(self, response);
            }
            return Ref();
        }
    }
    return value;
}

// Truth value of content.strip(): 1, 0, or -1 with an error set. The
// built-in str.strip cannot be replaced, so for an exact str the test reads
// the characters (same whitespace rule, no copy); anything else gets its own
// strip method called by name.
int strip_is_true(PyObject *content) {
    if (PyUnicode_CheckExact(content)) {
        if (PyUnicode_READY(content) < 0) return -1;
        const int kind = PyUnicode_KIND(content);
        const void *data = PyUnicode_DATA(content);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(content);
        for (Py_ssize_t i = 0; i < n; i++) {
            if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return 1;
        }
        return 0;
    }
    Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(content, names::strip));
    if (!stripped) return -1;
    return PyObject_IsTrue(stripped.get());
}

// isinstance(response, mapping), the host's instance test.
//
// The test of a dict against collections.abc.Mapping runs the Python-level
// ABCMeta.__instancecheck__ and costs more than everything else here
// together, so one positive answer is remembered: an exact dict against the
// same class. The memo answers only where the host's test would answer True
// at its first step, which takes these, all checked at every use:
//  - the class's metaclass hook is abc's own ABCMeta.__instancecheck__ with
//    its code, calling _abc's own _abc_instancecheck (the version tags of
//    the class and of its metaclass unchanged: any attribute assignment on
//    them or on their bases renews them, so the class's _abc_impl, found
//    through them, is unchanged too);
//  - _abc_instancecheck begins by looking dict up in the class's cache of
//    known subclasses (a set of weak references in _abc_impl) and answers
//    True when it is there. The memo keeps the very set entry that held
//    dict: while that entry is in place, in the same table, dict is a member.
//    Any way of taking it out (abc's cache clear, a discard, a table that
//    grew or was cleared) leaves another key or another table there, since
//    the memo holds the entry's weak reference alive and a new one is a new
//    object.
// Every other case takes PyObject_IsInstance. Tests: test_chat_response.py,
// the instance-check tests (a replaced hook, a cleared cache and registry).
struct AbcData {  // the leading fields of _abc's _abc_data
    PyObject_HEAD
    PyObject *registry;
    PyObject *cache;
    PyObject *negative_cache;
};

struct MappingMemo {
    PyObject *cls;     // the class that answered true for dict
    PyObject *meta;    // its metaclass
    PyObject *hook;    // the metaclass's __instancecheck__ function
    PyObject *code;    // the hook's code
    PyObject *check;   // the _abc_instancecheck the hook calls
    PyObject *impl;    // the class's _abc_impl
    PyObject *cache;   // its set of known subclasses
    PyObject *entry;   // the weak reference to dict held in that set
    setentry *table;   // the set's table and mask when the entry was seen
    Py_ssize_t mask, index;
    unsigned int cls_tag, meta_tag;
};
MappingMemo mapping_memo = {};

bool valid_tag(PyTypeObject *t) { return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG); }

PyObject *weakref_target(PyObject *ref) {
    return reinterpret_cast<PyWeakReference *>(ref)->wr_object;
}

// 1 when the memo answers true for `response` against `cls`, 0 when it
// cannot answer, -1 with an error set.
int memo_says_mapping(PyObject *response, PyObject *cls) {
    const MappingMemo &m = mapping_memo;
    if (!PyDict_CheckExact(response) || cls != m.cls || m.cls == nullptr) return 0;
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls);
    PyTypeObject *meta = Py_TYPE(cls);
    if (reinterpret_cast<PyObject *>(meta) != m.meta || !valid_tag(type) || !valid_tag(meta) ||
        type->tp_version_tag != m.cls_tag || meta->tp_version_tag != m.meta_tag ||
        PyFunction_GET_CODE(m.hook) != m.code) {
        return 0;
    }
    PyObject *check =
        PyDict_GetItemWithError(PyFunction_GET_GLOBALS(m.hook), names::_abc_instancecheck);
    if (check == nullptr && PyErr_Occurred()) return -1;
    if (check != m.check) return 0;
    PySetObject *cache = reinterpret_cast<PySetObject *>(m.cache);
    return reinterpret_cast<AbcData *>(m.impl)->cache == m.cache && cache->table == m.table &&
           cache->mask == m.mask && cache->table[m.index].key == m.entry;
}

void memo_release(const MappingMemo &old) {
    Py_XDECREF(old.cls);
    Py_XDECREF(old.meta);
    Py_XDECREF(old.hook);
    Py_XDECREF(old.code);
    Py_XDECREF(old.check);
    Py_XDECREF(old.impl);
    Py_XDECREF(old.cache);
    Py_XDECREF(old.entry);
}

// True when `impl` is an _abc_data object laid out as AbcData expects.
bool is_abc_data(PyObject *impl) {
    PyTypeObject *t = Py_TYPE(impl);
    const char *name = t->tp_name;
    size_t len = strlen(name);
    const char suffix[] = "_abc_data";
    return len >= sizeof suffix - 1 && strcmp(name + len - (sizeof suffix - 1), suffix) == 0 &&
           t->tp_basicsize == static_cast<Py_ssize_t>(sizeof(AbcData) + sizeof(void *));
}

// After PyObject_IsInstance(exact dict, cls) said true: remember the answer
// where the memo can see what keeps it true. -1 with an error set.
int memo_remember(PyObject *cls) {
    if (!PyType_Check(cls)) return 0;
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls);
    PyTypeObject *meta = Py_TYPE(cls);
    PyObject *hook = _PyType_Lookup(meta, names::dunder_instancecheck);  // borrowed
    if (hook == nullptr) return 0;
    Ref hook_ref = Ref::borrow(hook);
    int own = is_module_function(hook, names::abc, "__instancecheck__");
    if (own <= 0) return own;
    PyObject *check =
        PyDict_GetItemWithError(PyFunction_GET_GLOBALS(hook), names::_abc_instancecheck);
    if (check == nullptr) return PyErr_Occurred() ? -1 : 0;
    Ref check_ref = Ref::borrow(check);
    PyObject *native = PyDict_GetItemWithError(PyImport_GetModuleDict(), names::_abc);
    if (native == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (!PyCFunction_Check(check) || PyCFunction_GET_SELF(check) != native) return 0;
    // _abc_instancecheck finds _abc_impl as an attribute of the class.
    if (_PyType_Lookup(meta, names::_abc_impl) != nullptr) return 0;
    PyObject *impl = _PyType_Lookup(type, names::_abc_impl);  // borrowed
    if (impl == nullptr || !is_abc_data(impl)) return 0;
    PyObject *cache = reinterpret_cast<AbcData *>(impl)->cache;  // borrowed
    if (cache == nullptr || !PySet_CheckExact(cache)) return 0;
    PySetObject *set = reinterpret_cast<PySetObject *>(cache);
    Py_ssize_t index = -1;
    for (Py_ssize_t i = 0; i <= set->mask; i++) {
        PyObject *key = set->table[i].key;
        if (key != nullptr && PyWeakref_CheckRefExact(key) &&
            weakref_target(key) == reinterpret_cast<PyObject *>(&PyDict_Type)) {
            index = i;
            break;
        }
    }
    if (index < 0 || !valid_tag(type) || !valid_tag(meta)) return 0;
    MappingMemo fresh{Py_NewRef(cls),
                               Py_NewRef(reinterpret_cast<PyObject *>(meta)),
                               hook_ref.release(),
                               Py_NewRef(PyFunction_GET_CODE(hook)),
                               check_ref.release(),
                               Py_NewRef(impl),
                               Py_NewRef(cache),
                               Py_NewRef(set->table[index].key),
                               set->table,
                               set->mask,
                               index,
                               type->tp_version_tag,
                               meta->tp_version_tag};
    // Swapped in before the old references go: releasing them may run code.
    MappingMemo old = mapping_memo;
    mapping_memo = fresh;
    memo_release(old);
    return 0;
}

int is_mapping(PyObject *response, PyObject *cls) {
    int memo = memo_says_mapping(response, cls);
    if (memo != 0) return memo;
    int r = PyObject_IsInstance(response, cls);
    if (r == 1 && PyDict_CheckExact(response) && memo_remember(cls) < 0) return -1;
    return r;
}

PyObject *extract_chat_content(Function *self, PyObject *const *args) {
    PyObject *response = args[0];  // borrowed

    // 1. Mapping test, through the module name at each call.
    Ref mapping = vesk::load_global(self, names::Mapping);
    if (!mapping) return nullptr;
    int mapped = is_mapping(response, mapping.get());
    if (mapped < 0) return nullptr;
    if (!mapped) {
        Ref message = join_type_name(names::msg_not_mapping, response);
        return raise_chat_error(self, message.get());
    }

    // 2. An "error" member, whatever its value, reports a failed call.
    int has_error = PySequence_Contains(response, names::error);
    if (has_error < 0) return nullptr;
    if (has_error) return raise_error_report(self, response);

    // 3. The content.
    Ref content = lookup_content(self, response);
    if (!content) return nullptr;

    // 4. Text only (str subclasses pass here, and fail the return type).
    int is_text = PyObject_IsInstance(content.get(), reinterpret_cast<PyObject *>(&PyUnicode_Type));
    if (is_text < 0) return nullptr;
    if (!is_text) {
        Ref message = join_type_name(names::msg_content_type, content.get());
        return raise_chat_error(self, message.get());
    }

    // 5. Not blank.
    int filled = strip_is_true(content.get());
    if (filled < 0) return nullptr;
    if (!filled) return raise_chat_error(self, names::msg_blank_content);

    // 6. The content object itself.
    return vesk::return_exact(content.release(), &PyUnicode_Type);
}

// ---------------------------------------------------------------------------
// llm_postprocess(response): cleaning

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
Py_ssize_t clean_text(const C *in, Py_ssize_t n, Py_ssize_t start, C *out, Py_ssize_t o,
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
Py_ssize_t first_removable(const C *in, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++) {
        C c = in[i];
        if (c == '`' || c == ' ' || c == '\n') return i;
    }
    return n;
}

// The widest character class (as PyUnicode_New takes it) of characters whose
// OR is `bits`.
Py_UCS4 max_char_class(Py_UCS4 bits) {
    if (bits < 0x80) return 0x7f;
    if (bits < 0x100) return 0xff;
    if (bits < 0x10000) return 0xffff;
    return 0x10ffff;
}

template <typename C>
Ref clean_kind(PyObject *text) {
    const C *in = static_cast<const C *>(PyUnicode_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t first = first_removable(in, n);
    if (first == n) return Ref::borrow(text);  // as str.replace, unchanged text is itself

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
    if (len == n) return Ref::borrow(text);  // only lone backticks: nothing removed
    if (max_char_class(bits) != PyUnicode_MAX_CHAR_VALUE(text)) {
        // A text that was not in its narrowest form: make the result canonical.
        return Ref::steal(PyUnicode_FromKindAndData(sizeof(C), dst, len));
    }
    if (PyUnicode_Resize(&out, len) < 0) return Ref();
    result.release();
    return Ref::steal(out);
}

// The cleaned text: `response` itself when nothing is removed, else a new str.
Ref clean_response(PyObject *response) {
    if (PyUnicode_READY(response) < 0) return Ref();
    switch (PyUnicode_KIND(response)) {
        case PyUnicode_1BYTE_KIND: return clean_kind<Py_UCS1>(response);
        case PyUnicode_2BYTE_KIND: return clean_kind<Py_UCS2>(response);
        default: return clean_kind<Py_UCS4>(response);
    }
}

// ---------------------------------------------------------------------------
// llm_postprocess(response): the stack guard for the host's literal parser
//
// The host's ast.literal_eval parses the text with ast.parse, whose
// conversion of the parse tree into ast objects recurses without a guard: a
// long unbracketed chain (a.b.c..., x[0][0]..., f()()..., 1+1+1..., which
// removing the spaces makes of ordinary prose) overflows the C stack and
// kills the process.
//
// Compiling the text first (compile(text, "<unknown>", "eval")) is no sound
// guard: it raises RecursionError for chains beyond its limit (about 3000
// links at the default recursion limit), but below that limit its symbol
// table and code generator recurse just as deeply, and in a thread with a
// 256 KiB stack compile() crashes on chains of about 2900 links that
// literal_eval itself survives. It would also parse every text twice.
//
// So the text is first checked for the shape of a literal, by a scan that
// reads it as the host's tokenizer does (string prefixes, quotes and escapes,
// numbers, comments, line continuations, CR as a line break) and accepts, at
// each bracket level, items separated by "," or ":", each item an operand
// with an optional sign, optionally followed by one "+" or "-" and a second
// such operand. Operands are strings (not f-strings), numbers, True, False,
// None, "...", bracketed groups, and the name set (or any non-ASCII name,
// which might normalise to it); a name or a parenthesised group may take one
// empty call "()". Nesting deeper than the tokenizer's 200 brackets fails.
//
// Every text that literal_eval accepts has that shape: it accepts only
// constants, tuple, list, set and dict displays, set(), a sign on a number
// and a number plus or minus a complex number. A text without the shape can
// only make literal_eval raise, so that stage counts as failed without the
// call and the result is the same (only a warning its parser would have
// issued on the way, such as an invalid escape, is not issued). A text with
// the shape parses to a tree a few nodes deep per bracket level, at most a
// thousand or so, which the conversion handles; it goes to literal_eval as
// it is. The check also keeps from the parser the long chains of prefix
// operators ("-----...1") that overflow the parser itself in small-stack
// threads. It runs only when the object found as ast.literal_eval is the
// host's own function; anything else is called with no check.
//
// Even within the tokenizer's limit, nested brackets cost the parser and the
// conversion about 1.7 KiB of C stack each (measured on 3.10 to 3.13: a
// thread with a 256 KiB stack dies at about 150 nested lists), so the
// nesting the scan accepts is also bounded by the stack that the calling
// thread has left: a text nested deeper than that counts as rejected, as a
// parser that runs out of its recursion limit would reject it. With a main
// thread's stack the bound is the tokenizer's.

constexpr int kMaxBrackets = 200;  // the host tokenizer's limit on nesting
// Stack per bracket level and for the rest of a literal_eval call: the
// measured figures with a quarter or more to spare.
constexpr size_t kLiteralStackPerBracket = 2304;
constexpr size_t kLiteralStackReserve = 32 * 1024;

// The deepest nesting the host's literal parser can take on this thread's
// stack: up to kMaxBrackets, or -1 when not even a flat text is safe.
int literal_depth_limit() {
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
            if (i >= n) return Tok::Bad;
            if (quote_size == 1 && newline(i)) return Tok::Bad;
            C c = s[i];
            if (c == quote) {
                end_quote_size++;
                i++;
            } else {
                end_quote_size = 0;
                if (c == '\\') {
                    i++;
                    if (i >= n) return Tok::Bad;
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
                if (saw_f) return Tok::Bad;  // an f-string is no constant
                return string_body();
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
        return Tok::Bad;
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
bool literal_shape_kind(const C *s, Py_ssize_t n, int max_depth) {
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
            case Tok::Bad:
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
bool literal_shape(PyObject *text, int max_depth) {
    const void *data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return literal_shape_kind(static_cast<const Py_UCS1 *>(data), n, max_depth);
        case PyUnicode_2BYTE_KIND:
            return literal_shape_kind(static_cast<const Py_UCS2 *>(data), n, max_depth);
        default:
            return literal_shape_kind(static_cast<const Py_UCS4 *>(data), n, max_depth);
    }
}

// ---------------------------------------------------------------------------
// llm_postprocess(response): the stack guard for the host's JSON decoder
//
// The decoder's C scanner recurses once per nested array or object, about
// 140 bytes of C stack a level, and stops at the recursion limit. At the
// default limit that fits any thread the host itself can run in; with a
// raised limit and a small stack it may not, so there the text's nesting is
// counted first, and one the stack cannot take counts as rejected, as the
// decoder's own RecursionError would.

constexpr size_t kJsonStackPerLevel = 192;
constexpr size_t kJsonStackReserve = 32 * 1024;

// The deepest nesting of arrays and objects in `s`, brackets inside strings
// not counted. Never below what the decoder reaches on the same text.
template <typename C>
size_t json_depth_kind(const C *s, Py_ssize_t n) {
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

size_t json_depth(PyObject *text) {
    const void *data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return json_depth_kind(static_cast<const Py_UCS1 *>(data), n);
        case PyUnicode_2BYTE_KIND: return json_depth_kind(static_cast<const Py_UCS2 *>(data), n);
        default: return json_depth_kind(static_cast<const Py_UCS4 *>(data), n);
    }
}

// 1 when the decoder `loads` may be handed `text` on this thread's stack, 0
// when the text is nested too deep for it, -1 with an error set.
int json_fits_stack(PyObject *loads, PyObject *text) {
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

// ---------------------------------------------------------------------------
// llm_postprocess(response)

// module.attr(text) for the parser `attr` of the module name `module`, both
// looked up now. Empty when the stage fails: with the error set when any of
// it raised, with none when the host's parser is spared a text it could only
// reject (or could not take on this thread's stack).
Ref run_parser(Function *self, PyObject *module_name, PyObject *attr, PyObject *text,
               bool literal) {
    Ref module = vesk::load_global(self, module_name);
    if (!module) return Ref();
    Ref parse = Ref::steal(PyObject_GetAttr(module.get(), attr));
    if (!parse) return Ref();
    if (literal) {
        int own = is_module_function(parse.get(), names::ast, "literal_eval");
        if (own < 0) return Ref();
        if (own && !literal_shape(text, literal_depth_limit())) return Ref();
    } else {
        int fits = json_fits_stack(parse.get(), text);
        if (fits <= 0) return Ref();
    }
    return Ref::steal(PyObject_CallOneArg(parse.get(), text));
}

PyObject *llm_postprocess(Function *self, PyObject *const *args) {
    PyObject *response = args[0];  // borrowed
    if (!vesk::check_exact(response, &PyUnicode_Type, "response")) return nullptr;
    Ref text = clean_response(response);
    if (!text) return nullptr;

    Ref result = run_parser(self, names::ast, names::literal_eval, text.get(), true);
    if (result) return result.release();
    PyErr_Clear();
    result = run_parser(self, names::json, names::loads, text.get(), false);
    if (result) return result.release();
    PyErr_Clear();
    return text.release();
}

}  // namespace
