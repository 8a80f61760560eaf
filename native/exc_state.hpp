// Exception state: a pending exception held while other code runs, and a
// handled exception ("the exception being handled" of an except clause) of
// our own on the thread's exception stack.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "compat.hpp"
#include "ref.hpp"

namespace vesk {

// A pending exception taken off the thread state, owned until restored.
class FetchedError {
public:
    FetchedError() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    FetchedError(const FetchedError &) = delete;
    FetchedError &operator=(const FetchedError &) = delete;
    ~FetchedError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }
    // Normalizes and hands back the exception instance as a new reference,
    // with its traceback attached. The holder is empty afterwards. Empty,
    // with SystemError set, only when no exception was pending.
    Ref take_value() noexcept {
        if (type_ == nullptr) {
            PyErr_SetString(PyExc_SystemError, "no pending exception to take");
            return Ref();
        }
        PyErr_NormalizeException(&type_, &value_, &tb_);
        if (tb_ != nullptr && value_ != nullptr) {
            PyException_SetTraceback(value_, tb_);
        }
        Ref v = Ref::steal(value_);
        Py_XDECREF(type_);
        Py_XDECREF(tb_);
        type_ = value_ = tb_ = nullptr;
        return v;
    }
    // Puts the exception back as the pending one.
    void restore() noexcept {
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
    }

private:
    PyObject *type_;
    PyObject *value_;
    PyObject *tb_;
};

// Raises the exception instance `exc` as it stands: unlike PyErr_SetObject,
// its __context__ is left alone (a re-raise, not a new raise).
inline void reraise(PyObject *exc) noexcept {
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), Py_NewRef(exc),
                  PyException_GetTraceback(exc));
}

// A handled-exception item of our own on the thread's exception stack, as a
// native coroutine keeps one: while it is pushed, an exception set in it is
// what `sys.exc_info()` shows and what a newly raised exception takes as its
// __context__. Push it while the coroutine's body runs, pop it before
// returning to the caller.
class HandledException {
public:
    HandledException() noexcept = default;
    HandledException(const HandledException &) = delete;
    HandledException &operator=(const HandledException &) = delete;

    void push() noexcept { exc_item_push(PyThreadState_Get(), &item_); }
    void pop() noexcept { exc_item_pop(PyThreadState_Get(), &item_); }

    // Makes `exc` (an exception instance) the exception being handled.
    void set(PyObject *exc) noexcept { exc_item_set(&item_, exc); }
    // Gives the pending exception this item's exception as its __context__,
    // as the interpreter does for an exception thrown into a suspended
    // coroutine whose handler is still running. Call while pushed; a no-op
    // when no exception is set in the item.
    void chain_pending() noexcept {
        PyObject *handled = exc_item_value(&item_);
        if (handled == nullptr || handled == Py_None) return;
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
    void clear() noexcept { exc_item_clear(&item_); }

private:
    ExcStackItem item_;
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
