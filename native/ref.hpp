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
    // Holds a borrowed object: takes a new reference of its own to it.
    static Ref hold(PyObject *p) noexcept {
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
    // Drops the reference now.
    void reset() noexcept {
        PyObject *old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_;
};

// A new reference to `v`, or to None where `v` is empty.
inline PyObject *new_ref_or_none(PyObject *v) noexcept {
    return Py_NewRef(v != nullptr ? v : Py_None);
}

}  // namespace vesk

