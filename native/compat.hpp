// The few places where the interpreter's internals differ between versions.
#pragma once

#include "ref.hpp"

namespace vesk {

// A handled-exception item of our own on the thread's exception stack, as a
// native coroutine keeps one: while it is pushed, an exception set in it is
// what `sys.exc_info()` shows and what a newly raised exception takes as its
// __context__. Push it while the coroutine's body runs, pop it before
// returning to the caller.
class HandledException {
public:
    HandledException() noexcept { init(); }
    // For objects allocated by the interpreter, where no constructor runs.
    void init() noexcept { item_ = {}; }
    HandledException(const HandledException &) = delete;
    HandledException &operator=(const HandledException &) = delete;

    void push() noexcept {
        PyThreadState *ts = PyThreadState_Get();
        item_.previous_item = ts->exc_info;
        ts->exc_info = &item_;
    }
    void pop() noexcept {
        PyThreadState *ts = PyThreadState_Get();
        if (ts->exc_info == &item_) ts->exc_info = item_.previous_item;
        item_.previous_item = nullptr;
    }

    // Makes `exc` (an exception instance) the exception being handled.
    void set(PyObject *exc) noexcept {
        clear();
#if PY_VERSION_HEX >= 0x030B0000
        item_.exc_value = Py_NewRef(exc);
#else
        item_.exc_type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
        item_.exc_value = Py_NewRef(exc);
        item_.exc_traceback = PyException_GetTraceback(exc);
#endif
    }
    // Gives the pending exception this item's exception as its __context__,
    // as the interpreter does for an exception thrown into a suspended
    // coroutine whose handler is still running. Call while pushed; a no-op
    // when no exception is set in the item.
    void chain_pending() noexcept {
        if (item_.exc_value == nullptr || item_.exc_value == Py_None) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        // A raise takes its context from the topmost handled exception: this item.
        PyErr_SetObject(type, value);
        Py_DECREF(type);
        Py_XDECREF(value);
        if (tb != nullptr) {
            PyObject *t, *v, *old_tb;
            PyErr_Fetch(&t, &v, &old_tb);
            Py_XDECREF(old_tb);
            PyErr_Restore(t, v, tb);
        }
    }
    void clear() noexcept {
#if PY_VERSION_HEX < 0x030B0000
        Py_CLEAR(item_.exc_type);
        Py_CLEAR(item_.exc_traceback);
#endif
        Py_CLEAR(item_.exc_value);
    }
    int traverse(visitproc visit, void *arg) noexcept {
#if PY_VERSION_HEX < 0x030B0000
        Py_VISIT(item_.exc_type);
        Py_VISIT(item_.exc_traceback);
#endif
        Py_VISIT(item_.exc_value);
        return 0;
    }

private:
    _PyErr_StackItem item_;
};

// Pushes a HandledException for the life of a scope.
class HandledScope {
public:
    explicit HandledScope(HandledException &h) noexcept : h_(h) { h_.push(); }
    HandledScope(const HandledScope &) = delete;
    HandledScope &operator=(const HandledScope &) = delete;
    ~HandledScope() { h_.pop(); }

private:
    HandledException &h_;
};

// Coroutine behaviour that changed after 3.10.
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

// A dict's version tag (renewed by every change of the dict, unique in the
// process) where the interpreter keeps one that extensions may read; 0
// where it does not (3.12 deprecated it), which means "unknown".
inline uint64_t dict_version(PyObject *dict) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

}  // namespace vesk
