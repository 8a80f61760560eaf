// The interpreter versions and builds this code is made for, every
// interpreter internal it reads, the few places where those differ between
// versions, and the private interpreter functions used where no public one
// does the job.
//
// Internals read, with the versions they were checked on (3.10.13, 3.11.7,
// 3.12.1, 3.13.0). Those reached through this header:
//  - the thread state's exc_info and the _PyErr_StackItem it points to
//    (the stack of handled exceptions; exc_type and exc_traceback beside
//    exc_value before 3.11): ExcStackItem, exc_item_push(),
//    exc_item_pop(), exc_item_value(), exc_item_set(), exc_item_clear();
//    used by exc_state.hpp;
//  - asyncio's private marker asyncio.coroutines._is_coroutine, set as a
//    coroutine function's _is_coroutine attribute:
//    mark_asyncio_coroutine_function(); used by
//    vesk_llms/providers/chat_coroutine.hpp;
//  - the thread state's id, and the current thread state read without a
//    check (_PyThreadState_UncheckedGet): thread_state_id(),
//    current_thread_state(); the thread state's C recursion counter
//    (recursion_depth on 3.10, recursion_remaining on 3.11,
//    c_recursion_remaining on 3.12 and 3.13, with py_recursion_remaining
//    beside it), read and counted as Py_EnterRecursiveCall and
//    Py_LeaveRecursiveCall count it: recursion_left(),
//    take_recursion_level(), give_back_recursion_level(); used by guard.hpp
//    and vesk_llms/providers/structured/host_limits.hpp;
//  - PySetObject's table and mask and setentry's key: set_table(),
//    set_mask(), set_key(); PyWeakReference's wr_object:
//    weakref_target(); the leading fields of _abc's _abc_data (registry,
//    cache, negative_cache, then one 64-bit counter), told by its type's
//    name and size: is_abc_data(), abc_data_cache(); all used by
//    vesk_llms/providers/mapping_memo.hpp, on 3.10 only (with abc's
//    private _abc_impl attribute and _abc._abc_instancecheck, found by
//    name there);
//  - a type's tp_version_tag and its validity flag: type_version(); used
//    by mapping_memo.hpp and literal_host.hpp;
//  - a str's cached hash and the host's hash of bytes (_Py_HashBytes,
//    before 3.13: an internal function from then on), as the str type's own
//    hash takes and keeps it: str_hash(); used by
//    vesk_llms/providers/structured/literal_eval.hpp;
//  - a dict's ma_version_tag (3.10 and 3.11 only: kDictVersions):
//    dict_version(); used by function.hpp, mapping_memo.hpp and
//    literal_host.hpp;
//  - PyType_FromSpec's missing MemoryError on 3.13.0: type_from_spec();
//    used by function.hpp and vesk_llms/providers/chat_coroutine.hpp;
//  - a generator's code flags (gi_code before 3.12): generator_code_flags();
//    used by await.hpp;
//  - PyStopIterationObject's value: stop_iteration_value(); used by
//    chat_run.hpp;
//  - the private functions _PyObject_LookupAttr (before 3.13),
//    _PyUnicode_EQ (before 3.13), _PyType_Lookup: lookup_attr(),
//    str_equal(), type_lookup().
// scripts/check-headers.sh fails when any other source reaches one of
// these (or any _Py name) in place.
// The block at the end of this header lists the function, code, type and
// list fields the structured-output code and the function checks read.
// Before building for another version, check each of these against its
// headers and sources, then widen the range below and requires-python in
// pyproject.toml.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x030E0000
#error "vesk_llms is made for CPython 3.10 to 3.13 only. Before building it for another version, check the interpreter internals listed in native/compat.hpp against that version (first the thread state's exc_info and _PyErr_StackItem, PySetObject's table and mask, _abc's _abc_data layout, the PyFunctionObject and PyCodeObject fields, the thread state's recursion counters, asyncio's coroutine marker), then widen the version range there and requires-python in pyproject.toml."
#endif
#if defined(Py_GIL_DISABLED)
#error "vesk_llms needs the global interpreter lock: a free-threaded CPython build (Py_GIL_DISABLED) is not supported."
#endif

#include <stdint.h>
#include <string.h>

namespace vesk {

// Coroutine behaviour that changed after 3.10.
// 3.12: a StopIteration raised where a coroutine stands at an await (thrown
// in, or from the awaited object's throw() or close()) ends that await, its
// value the await's result.
constexpr bool kAwaitTakesStopIteration = PY_VERSION_HEX >= 0x030C0000;
// 3.12: throw(type, value, traceback) is deprecated in favour of throw(exc).
constexpr bool kThrowTripleDeprecated = PY_VERSION_HEX >= 0x030C0000;
// 3.13: close() returns the value that a coroutine returns while closing.
constexpr bool kCloseReturnsValue = PY_VERSION_HEX >= 0x030D0000;
// 3.12: inspect.iscoroutinefunction also knows objects marked with
// inspect.markcoroutinefunction.
constexpr bool kInspectCoroutineMarker = PY_VERSION_HEX >= 0x030C0000;
// 3.12: an exception thrown into a coroutine that has not started leaves it
// as it is: a StopIteration is not turned into RuntimeError.
constexpr bool kThrowBeforeStartUnchanged = PY_VERSION_HEX >= 0x030C0000;

// getattr(obj, name) where a missing attribute is no error: 1 and a new
// reference in *result, 0 and nullptr when missing, -1 on another error.
inline int lookup_attr(PyObject *obj, PyObject *name, PyObject **result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// The code flags of a generator object.
inline int generator_code_flags(PyObject *gen) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(gen));  // new reference
    int flags = code->co_flags;
    Py_DECREF(code);
    return flags;
#else
    return reinterpret_cast<PyCodeObject *>(reinterpret_cast<PyGenObject *>(gen)->gi_code)
        ->co_flags;
#endif
}

// Equality of two exact str objects, without running any code.
inline bool str_equal(PyObject *a, PyObject *b) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyUnicode_EQ(a, b) != 0;
#else
    return PyUnicode_Compare(a, b) == 0;
#endif
}

// Whether dicts carry a version tag that extensions may read (3.12
// deprecated it, and its value no longer tells every change). The caches
// keyed on it exist only where it does (function.hpp, tagsmith.cpp,
// mapping_memo.hpp): bench/bench_floor.py counts what they save on 3.10.
constexpr bool kDictVersions = PY_VERSION_HEX < 0x030C0000;

// A dict's version tag (renewed by every change of the dict, unique in the
// process) where kDictVersions; 0, which means "unknown", elsewhere.
inline uint64_t dict_version(PyObject *dict) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

// A type's version tag, renewed whenever the type or one of its bases is
// changed; 0 while it has none. 3.13 keeps no flag for it: a tag of 0 means
// none.
inline unsigned int type_version(PyTypeObject *t) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return t->tp_version_tag;
}

// The hash of the exact, ready str `s`, taken as the str type's hash takes
// it (the same value, kept in the object for every later use), without the
// generic dispatch on the way there.
// 3.13 on: the str type's hash itself.
inline Py_hash_t str_hash(PyObject *s) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    PyASCIIObject *a = reinterpret_cast<PyASCIIObject *>(s);
    if (a->hash != -1) return a->hash;
    a->hash = _Py_HashBytes(PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s) * PyUnicode_KIND(s));
    return a->hash;
#else
    return PyObject_Hash(s);  // a str's hash cannot fail
#endif
}

// 3.13: a class statement puts the class's first line (__firstlineno__) and
// the attribute names its methods assign on self (__static_attributes__)
// into the class namespace.
constexpr bool kClassLineAndStaticAttributes = PY_VERSION_HEX >= 0x030D0000;

// The value carried by a StopIteration instance (or one of a subclass), as
// the interpreter reads it: its value field, not an attribute lookup.
inline PyObject *stop_iteration_value(PyObject *exc) noexcept {
    return reinterpret_cast<PyStopIterationObject *>(exc)->value;
}

// An item of the thread's stack of handled exceptions (the exception an
// except clause is handling, as sys.exc_info() shows it), kept by the caller
// and pushed onto the thread state's exc_info while its code runs, as a
// coroutine's frame keeps one. Zero-initialised: nothing handled, not
// pushed. Before 3.11 the item holds type, value and traceback; from 3.11
// on the exception alone.
struct ExcStackItem {
    _PyErr_StackItem item{};
};

// Pushes `e` as the thread's topmost item; pops it again if it is still the
// topmost one.
inline void exc_item_push(PyThreadState *ts, ExcStackItem *e) noexcept {
    e->item.previous_item = ts->exc_info;
    ts->exc_info = &e->item;
}
inline void exc_item_pop(PyThreadState *ts, ExcStackItem *e) noexcept {
    if (ts->exc_info == &e->item) ts->exc_info = e->item.previous_item;
    e->item.previous_item = nullptr;
}
// The exception the item handles (borrowed; nullptr or None: none).
inline PyObject *exc_item_value(const ExcStackItem *e) noexcept { return e->item.exc_value; }
// Empties the item, then makes the exception instance `exc` the one it
// handles.
inline void exc_item_clear(ExcStackItem *e) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    Py_CLEAR(e->item.exc_type);
    Py_CLEAR(e->item.exc_traceback);
#endif
    Py_CLEAR(e->item.exc_value);
}
inline void exc_item_set(ExcStackItem *e, PyObject *exc) noexcept {
    exc_item_clear(e);
#if PY_VERSION_HEX < 0x030B0000
    e->item.exc_type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
    e->item.exc_traceback = PyException_GetTraceback(exc);
#endif
    e->item.exc_value = Py_NewRef(exc);
}

// The current thread state, nullptr where there is none (no check, no
// error), and its id: unique among the interpreter's thread states for
// the life of the interpreter, never reused.
inline PyThreadState *current_thread_state() noexcept { return _PyThreadState_UncheckedGet(); }
inline uint64_t thread_state_id(PyThreadState *ts) noexcept { return ts->id; }

// What the thread has left of the recursion limit (`py`) and of the limit
// the host's C code counts its own recursion against (`c`: the same limit
// before 3.12, the C recursion limit from 3.12 on).
struct RecursionLeft {
    long py, c;
};
inline RecursionLeft recursion_left(PyThreadState *ts) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return RecursionLeft{ts->py_recursion_remaining, ts->c_recursion_remaining};
#elif PY_VERSION_HEX >= 0x030B0000
    return RecursionLeft{ts->recursion_remaining, ts->recursion_remaining};
#else
    long left = static_cast<long>(Py_GetRecursionLimit()) - ts->recursion_depth;
    return RecursionLeft{left, left};
#endif
}

// `n` more levels of the C counter used (-1: one given back), as
// Py_EnterRecursiveCall and Py_LeaveRecursiveCall count them.
inline void use_recursion_levels(PyThreadState *ts, int n) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    ts->c_recursion_remaining -= n;
#elif PY_VERSION_HEX >= 0x030B0000
    ts->recursion_remaining -= n;
#else
    ts->recursion_depth += n;
#endif
}

// One level of the C counter that Py_EnterRecursiveCall takes, taken in
// place while the level is below the limit: true when taken. False takes
// nothing; the caller then asks Py_EnterRecursiveCall, which takes it or
// raises, as the host decides at the limit (its headroom for the error it
// raises included). A level taken either way is given back by
// give_back_recursion_level(), which is Py_LeaveRecursiveCall's own step.
// (Builds with USE_STACKCHECK, Windows only, check more: not here.)
inline bool take_recursion_level(PyThreadState *ts) noexcept {
    if (recursion_left(ts).c <= 0) return false;
    use_recursion_levels(ts, 1);
    return true;
}
inline void give_back_recursion_level(PyThreadState *ts) noexcept { use_recursion_levels(ts, -1); }

// A set's hash table (compared only), its mask (size - 1) and the key of
// its slot `i` (borrowed; nullptr for a slot never used).
inline const void *set_table(PyObject *set) noexcept {
    return reinterpret_cast<PySetObject *>(set)->table;
}
inline Py_ssize_t set_mask(PyObject *set) noexcept {
    return reinterpret_cast<PySetObject *>(set)->mask;
}
inline PyObject *set_key(PyObject *set, Py_ssize_t i) noexcept {
    return reinterpret_cast<PySetObject *>(set)->table[i].key;
}

// The object a weak reference refers to (Py_None once it is dead), borrowed.
inline PyObject *weakref_target(PyObject *ref) noexcept {
    return reinterpret_cast<PyWeakReference *>(ref)->wr_object;
}

// The leading fields of _abc's _abc_data; is_abc_data() tells an object
// laid out so.
struct AbcData {
    PyObject_HEAD
    PyObject *registry;
    PyObject *cache;
    PyObject *negative_cache;
};
inline bool is_abc_data(PyObject *impl) noexcept {
    PyTypeObject *t = Py_TYPE(impl);
    const char *name = t->tp_name;
    const size_t len = strlen(name);
    const char suffix[] = "_abc_data";
    return len >= sizeof suffix - 1 && strcmp(name + len - (sizeof suffix - 1), suffix) == 0 &&
           t->tp_basicsize == static_cast<Py_ssize_t>(sizeof(AbcData) + sizeof(uint64_t));
}
// The cache of known subclasses of an object that is_abc_data() took
// (borrowed).
inline PyObject *abc_data_cache(PyObject *impl) noexcept {
    return reinterpret_cast<AbcData *>(impl)->cache;
}

// Marks `fn` as a coroutine function for asyncio.iscoroutinefunction, which
// (3.10 to 3.13) takes any object whose `_is_coroutine` attribute is
// asyncio's private marker `asyncio.coroutines._is_coroutine`. 0, or -1
// with the error set.
inline int mark_asyncio_coroutine_function(PyObject *fn, PyObject *asyncio) noexcept {
    PyObject *coroutines = PyObject_GetAttrString(asyncio, "coroutines");
    if (coroutines == nullptr) return -1;
    PyObject *marker = PyObject_GetAttrString(coroutines, "_is_coroutine");
    Py_DECREF(coroutines);
    if (marker == nullptr) return -1;
    int r = PyObject_SetAttrString(fn, "_is_coroutine", marker);
    Py_DECREF(marker);
    return r;
}

// A heap type made from `spec` (a new reference), or nullptr with the error
// set. 3.13.0's PyType_FromSpec can fail on an allocation without setting
// MemoryError; with a spec that is valid, running out of memory is the
// only way it fails, so that is the error then.
inline PyObject *type_from_spec(PyType_Spec *spec) noexcept {
    PyObject *type = PyType_FromSpec(spec);
    if (type == nullptr && !PyErr_Occurred()) PyErr_NoMemory();
    return type;
}

// The attribute `name` found on the type or its bases by the MRO, without
// running any code; borrowed, nullptr when missing (no error set).
inline PyObject *type_lookup(PyTypeObject *t, PyObject *name) noexcept {
    return _PyType_Lookup(t, name);
}

}  // namespace vesk

// ---------------------------------------------------------------------------
// Internals read by the structured-output code and the function checks,
// each checked on 3.10.13, 3.11.7, 3.12.1 and 3.13.0 (the field, or the
// function, is there with this meaning on each):
//  - PyFunctionObject's func_code, func_globals, func_closure,
//    func_builtins, func_defaults and func_kwdefaults: function_code(),
//    function_globals(), function_closure(), function_builtins(),
//    function_defaults(), function_kwdefaults(); read by
//    vesk_llms/providers/mapping_memo.hpp (code and globals, 3.10 only),
//    vesk_llms/providers/host_function.hpp and
//    vesk_llms/providers/structured/literal_host.hpp;
//  - PyCodeObject's co_name, co_filename, co_names and co_consts:
//    code_name(), code_filename(), code_names(), code_consts(); read by
//    the same two files;
//  - PyCFunctionObject's m_self and its method definition's ml_name:
//    cfunction_self(), cfunction_name(); read by literal_host.hpp;
//  - PyTypeObject's tp_mro, tp_dict (kept only for a heap type: from 3.12
//    a static builtin type's may be empty) and whether its tp_getattro and
//    tp_setattro are the generic ones: type_mro(), heap_type_dict(),
//    type_plain_attributes(); read by literal_host.hpp (type_lookup(),
//    above, for _PyType_Lookup there too);
//  - a list's ob_size below its allocation, which list_dealloc, append and
//    sys.getsizeof read as the host's own list(map(...)) leaves them:
//    list_with_capacity(); read by
//    vesk_llms/providers/structured/literal_eval.hpp.
namespace vesk {

inline PyObject *function_code(PyObject *fn) noexcept { return PyFunction_GET_CODE(fn); }
inline PyObject *function_globals(PyObject *fn) noexcept { return PyFunction_GET_GLOBALS(fn); }
inline PyObject *function_closure(PyObject *fn) noexcept { return PyFunction_GET_CLOSURE(fn); }
inline PyObject *function_defaults(PyObject *fn) noexcept { return PyFunction_GET_DEFAULTS(fn); }
inline PyObject *function_kwdefaults(PyObject *fn) noexcept {
    return PyFunction_GET_KW_DEFAULTS(fn);
}
// The builtins a function runs with (taken from its globals when made).
inline PyObject *function_builtins(PyObject *fn) noexcept {
    return reinterpret_cast<PyFunctionObject *>(fn)->func_builtins;
}

// A code object's name, file name, the names its instructions look up and
// its constants (the code of nested functions among them); borrowed.
inline PyObject *code_name(PyObject *code) noexcept {
    return reinterpret_cast<PyCodeObject *>(code)->co_name;
}
inline PyObject *code_filename(PyObject *code) noexcept {
    return reinterpret_cast<PyCodeObject *>(code)->co_filename;
}
inline PyObject *code_names(PyObject *code) noexcept {
    return reinterpret_cast<PyCodeObject *>(code)->co_names;
}
inline PyObject *code_consts(PyObject *code) noexcept {
    return reinterpret_cast<PyCodeObject *>(code)->co_consts;
}

// A builtin function's bound object (its module for a module function) and
// its name, as its method definition gives it.
inline PyObject *cfunction_self(PyObject *fn) noexcept {
    return reinterpret_cast<PyCFunctionObject *>(fn)->m_self;
}
inline const char *cfunction_name(PyObject *fn) noexcept {
    return reinterpret_cast<PyCFunctionObject *>(fn)->m_ml->ml_name;
}

// A type's method resolution order (borrowed, nullptr before it is ready),
// the namespace of a heap type (borrowed; nullptr for any other type), and
// whether attribute access on its instances is the generic one.
inline PyObject *type_mro(PyTypeObject *t) noexcept { return t->tp_mro; }
inline PyObject *heap_type_dict(PyTypeObject *t) noexcept {
    return PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) ? t->tp_dict : nullptr;
}
inline bool type_plain_attributes(PyTypeObject *t) noexcept {
    return t->tp_getattro == PyObject_GenericGetAttr && t->tp_setattro == PyObject_GenericSetAttr;
}

// A new list allocated for `capacity` items whose length is `size` (<=
// capacity), its first `size` slots empty for the caller to fill with
// PyList_SET_ITEM before the list is used; nullptr with the error set. The
// slots past `size` stay allocated, as appends leave them.
inline PyObject *list_with_capacity(Py_ssize_t size, Py_ssize_t capacity) noexcept {
    PyObject *list = PyList_New(capacity);
    if (list != nullptr) Py_SET_SIZE(list, size);
    return list;
}

}  // namespace vesk
// ---------------------------------------------------------------------------
