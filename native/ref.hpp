// Owned and borrowed references.
//
// `Ref` owns exactly one strong reference (or none) and drops it when it goes
// out of scope, so every early return on an error path releases what was
// taken. Borrowed references are plain `PyObject *` and never released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk {

class Ref {
public:
    Ref() noexcept : p_(nullptr) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            PyObject *old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (the result of a call that returns one).
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    // Takes a new reference to a borrowed object.
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Gives up ownership: the caller now owns the reference.
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    // A new reference for the caller; this handle keeps its own.
    PyObject *new_ref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    void reset(PyObject *stolen = nullptr) noexcept {
        PyObject *old = p_;
        p_ = stolen;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_;
};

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
    bool empty() const noexcept { return type_ == nullptr; }
    bool matches(PyObject *exc) const noexcept {
        return type_ != nullptr && PyErr_GivenExceptionMatches(type_, exc);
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

}  // namespace vesk

