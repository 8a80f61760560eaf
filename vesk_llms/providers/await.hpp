// Awaiting from native code: the iterator behind an awaitable as `await`
// takes it, closing it as `await` does, and the send-style results of a
// coroutine as its Python-level methods return them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "chat_names.hpp"
#include "compat.hpp"
#include "ref.hpp"

namespace {

using vesk::Ref;

// A generator-based coroutine (types.coroutine), awaited as it stands.
inline bool is_iterable_coroutine(PyObject *o) {
    return PyGen_CheckExact(o) && (vesk::generator_code_flags(o) & CO_ITERABLE_COROUTINE);
}

// The iterator that `await o` delegates to, with the errors `await` raises
// for objects it cannot await. `own_coroutine`: the caller's own coroutine
// type, which counts as a coroutine wherever `await` tells coroutines from
// other awaitables.
inline Ref awaitable_iter(PyObject *o, PyTypeObject *own_coroutine) {
    if (PyCoro_CheckExact(o)) {
        // A coroutine suspended in an await of its own is taken already.
        Ref awaiting = Ref::steal(PyObject_GetAttr(o, names::cr_await));
        if (!awaiting) return awaiting;
        if (awaiting.get() != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return Ref();
        }
        return Ref::hold(o);
    }
    if (is_iterable_coroutine(o)) return Ref::hold(o);
    PyAsyncMethods *am = Py_TYPE(o)->tp_as_async;
    if (am == nullptr || am->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(o)->tp_name);
        return Ref();
    }
    Ref it = Ref::steal(am->am_await(o));
    if (!it) return it;
    if (PyCoro_CheckExact(it.get()) || is_iterable_coroutine(it.get()) ||
        Py_IS_TYPE(it.get(), own_coroutine)) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return Ref();
    }
    if (!PyIter_Check(it.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it.get())->tp_name);
        return Ref();
    }
    return it;
}

// Closes a delegate as `await` does when its coroutine is closed: its close()
// if it has one. Returns -1 with close()'s error set.
inline int close_delegate(PyObject *delegate) {
    PyObject *meth;
    if (vesk::lookup_attr(delegate, names::close, &meth) < 0) {
        PyErr_WriteUnraisable(delegate);
    }
    if (meth == nullptr) return 0;
    Ref result = Ref::steal(PyObject_CallNoArgs(meth));
    Py_DECREF(meth);
    return result ? 0 : -1;
}

// Sets StopIteration carrying `value` (a tuple stays one value).
inline void set_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
    if (exc) PyErr_SetObject(PyExc_StopIteration, exc.get());
}

// A send-style result as a Python call returns it: the yielded value, or
// StopIteration carrying the return value.
inline PyObject *as_call_result(PySendResult r, PyObject *value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(value);
        Py_DECREF(value);
    }
    return nullptr;
}

}  // namespace
