// isinstance(response, Mapping) for _extract_chat_content, with one answer
// remembered (3.10).
//
// The test of a dict against collections.abc.Mapping runs the Python-level
// ABCMeta.__instancecheck__ and costs more than the rest of the extraction
// together, so one positive answer is remembered: an exact dict against the
// same class. The memo answers only where the host's test would answer True
// at its first step, which takes all of these, checked at every use:
//  - the class's metaclass hook is abc's own ABCMeta.__instancecheck__ with
//    its code, calling _abc's own _abc_instancecheck (the version tags of
//    the class and of its metaclass unchanged: any attribute assignment on
//    them or on their bases renews them, so the class's _abc_impl, found
//    through them, is unchanged too; the hook's module namespace is read
//    again unless its dict version, where the interpreter keeps one, is the
//    one seen);
//  - _abc_instancecheck begins by looking dict up in the class's cache of
//    known subclasses (a set of weak references in _abc_impl) and answers
//    True when it is there. The memo keeps the very set entry that held
//    dict: while that entry is in place, in the same table, dict is a member.
//    Any way of taking it out (abc's cache clear, a discard, a table that
//    grew or was cleared) leaves another key or another table there, since
//    the memo holds the entry's weak reference alive and a new one is a new
//    object.
// Every other case takes PyObject_IsInstance.
//
// Kept on 3.10 only, where it pays: there it takes about two thirds of an
// extraction away (README, "Supported interpreters and builds"; the
// extract case of bench/bench_floor.py). On 3.11 to 3.13 it did not answer
// for dict and its attempts to remember cost more than they saved, so there
// isinstance is asked every time and none of the internals below is read.
//
// Pinned by tests/test_chat_response.py:
// test_a_changed_instance_check_is_seen_at_once,
// test_a_cleared_abc_registry_and_cache_is_seen_at_once and
// test_an_instance_check_of_its_own_is_asked_every_time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>

#include "chat_names.hpp"
#include "compat.hpp"
#include "host_function.hpp"
#include "ref.hpp"

namespace {

#if PY_VERSION_HEX < 0x030B0000

using vesk::Ref;

struct MappingMemo {
    PyObject *cls;     // the class that answered true for dict
    PyObject *meta;    // its metaclass
    PyObject *hook;    // the metaclass's __instancecheck__ function
    PyObject *code;    // the hook's code
    PyObject *check;   // the _abc_instancecheck the hook calls
    PyObject *impl;    // the class's _abc_impl
    PyObject *cache;   // its set of known subclasses
    PyObject *entry;   // the weak reference to dict held in that set
    const void *table;  // the set's table and mask when the entry was seen
    Py_ssize_t mask, index;
    unsigned int cls_tag, meta_tag;
    uint64_t globals_version;  // of the hook's globals when seen; 0: unknown
};
inline MappingMemo mapping_memo = {};

// 1 when the memo answers true for `response` against `cls`, 0 when it
// cannot answer, -1 with an error set.
inline int memo_says_mapping(PyObject *response, PyObject *cls) {
    const MappingMemo &m = mapping_memo;
    if (!PyDict_CheckExact(response) || cls != m.cls || m.cls == nullptr) return 0;
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls);
    PyTypeObject *meta = Py_TYPE(cls);
    // A tag of 0 (none) is never remembered: a type without one never matches.
    if (reinterpret_cast<PyObject *>(meta) != m.meta || vesk::type_version(type) != m.cls_tag ||
        vesk::type_version(meta) != m.meta_tag || vesk::function_code(m.hook) != m.code) {
        return 0;
    }
    // The hook's module namespace unchanged since (where the interpreter
    // keeps a version for it) still binds the same _abc_instancecheck.
    PyObject *globals = vesk::function_globals(m.hook);
    const uint64_t version = vesk::dict_version(globals);
    if (version == 0 || version != m.globals_version) {
        PyObject *check = PyDict_GetItemWithError(globals, names::_abc_instancecheck);
        if (check == nullptr && PyErr_Occurred()) return -1;
        if (check != m.check) return 0;
    }
    return vesk::abc_data_cache(m.impl) == m.cache && vesk::set_table(m.cache) == m.table &&
           vesk::set_mask(m.cache) == m.mask && vesk::set_key(m.cache, m.index) == m.entry;
}

inline void memo_release(const MappingMemo &old) {
    Py_XDECREF(old.cls);
    Py_XDECREF(old.meta);
    Py_XDECREF(old.hook);
    Py_XDECREF(old.code);
    Py_XDECREF(old.check);
    Py_XDECREF(old.impl);
    Py_XDECREF(old.cache);
    Py_XDECREF(old.entry);
}

// After PyObject_IsInstance(exact dict, cls) said true: remember the answer
// where the memo can see what keeps it true. -1 with an error set.
inline int memo_remember(PyObject *cls) {
    if (!PyType_Check(cls)) return 0;
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls);
    PyTypeObject *meta = Py_TYPE(cls);
    PyObject *hook = vesk::type_lookup(meta, names::dunder_instancecheck);  // borrowed
    if (hook == nullptr) return 0;
    Ref hook_ref = Ref::hold(hook);
    int own = is_module_function(hook, names::abc, "__instancecheck__");
    if (own <= 0) return own;
    PyObject *check =
        PyDict_GetItemWithError(PyFunction_GetGlobals(hook), names::_abc_instancecheck);
    if (check == nullptr) return PyErr_Occurred() ? -1 : 0;
    Ref check_ref = Ref::hold(check);
    PyObject *native = PyDict_GetItemWithError(PyImport_GetModuleDict(), names::_abc);
    if (native == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (!PyCFunction_Check(check) || PyCFunction_GetSelf(check) != native) return 0;
    // _abc_instancecheck finds _abc_impl as an attribute of the class.
    if (vesk::type_lookup(meta, names::_abc_impl) != nullptr) return 0;
    PyObject *impl = vesk::type_lookup(type, names::_abc_impl);  // borrowed
    if (impl == nullptr || !vesk::is_abc_data(impl)) return 0;
    PyObject *cache = vesk::abc_data_cache(impl);  // borrowed
    if (cache == nullptr || !PySet_CheckExact(cache)) return 0;
    const void *table = vesk::set_table(cache);
    const Py_ssize_t mask = vesk::set_mask(cache);
    Py_ssize_t index = -1;
    for (Py_ssize_t i = 0; i <= mask; i++) {
        PyObject *key = vesk::set_key(cache, i);
        if (key != nullptr && PyWeakref_CheckRefExact(key) &&
            vesk::weakref_target(key) == reinterpret_cast<PyObject *>(&PyDict_Type)) {
            index = i;
            break;
        }
    }
    const unsigned int cls_tag = vesk::type_version(type), meta_tag = vesk::type_version(meta);
    if (index < 0 || cls_tag == 0 || meta_tag == 0) return 0;
    MappingMemo fresh{Py_NewRef(cls),
                      Py_NewRef(reinterpret_cast<PyObject *>(meta)),
                      hook_ref.release(),
                      Py_NewRef(PyFunction_GetCode(hook)),
                      check_ref.release(),
                      Py_NewRef(impl),
                      Py_NewRef(cache),
                      Py_NewRef(vesk::set_key(cache, index)),
                      table,
                      mask,
                      index,
                      cls_tag,
                      meta_tag,
                      vesk::dict_version(PyFunction_GetGlobals(hook))};
    // Swapped in before the old references go: releasing them may run code.
    MappingMemo old = mapping_memo;
    mapping_memo = fresh;
    memo_release(old);
    return 0;
}

// isinstance(response, cls), the memo answering where it can.
inline int is_mapping(PyObject *response, PyObject *cls) {
    int memo = memo_says_mapping(response, cls);
    if (memo != 0) return memo;
    int r = PyObject_IsInstance(response, cls);
    if (r == 1 && PyDict_CheckExact(response) && memo_remember(cls) < 0) return -1;
    return r;
}

#else

// isinstance(response, cls).
inline int is_mapping(PyObject *response, PyObject *cls) {
    return PyObject_IsInstance(response, cls);
}

#endif

}  // namespace
