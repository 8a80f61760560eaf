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

}  // namespace vesk
