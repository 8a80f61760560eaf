// Raising LLMChatError, the module's one error class, as a raise statement
// in the module's own code would.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "chat_names.hpp"
#include "function.hpp"
#include "ref.hpp"

namespace {

using vesk::Function;
using vesk::Ref;

// `raise LLMChatError(message)`, the class looked up now; with `cause`,
// `raise ... from cause`. Whatever the lookup or the call raises propagates
// instead. The __context__ is the exception being handled on the thread, as
// for a raise statement. A null `message` (it could not be made) leaves its
// error as it is. Always returns nullptr.
inline PyObject *raise_chat_error(Function *self, PyObject *message, PyObject *cause = nullptr) {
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

}  // namespace
