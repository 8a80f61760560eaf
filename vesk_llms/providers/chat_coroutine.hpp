// The coroutine object that async_chat returns, its await iterator, and
// async_chat itself.
//
// One driver, `resume`, serves every way in (am_send, send(), the await
// iterator's __next__ and send(), throw(), close()), so they all behave the
// same. At its two await points the body delegates to the awaited object's
// iterator exactly as `await` does: values sent in go to the delegate,
// whatever it yields goes out unchanged, throw() and close() are forwarded,
// and the delegate's return value is the await's value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <stddef.h>
#include <structmember.h>

#include "await.hpp"
#include "chat_names.hpp"
#include "chat_run.hpp"
#include "compat.hpp"
#include "convert.hpp"
#include "exc_state.hpp"
#include "function.hpp"
#include "guard.hpp"
#include "ref.hpp"

namespace {

using vesk::Function;
using vesk::Ref;

// The await iterator, what __await__ returns: a view on its coroutine.
struct CoroWrapper {
    PyObject_HEAD
    ChatCoroutine *coro;
};

inline PyTypeObject *CoroWrapperType = nullptr;  // made at the exec step

// ---------------------------------------------------------------------------
// Resuming, throwing in, closing

// False with the error set while the body runs: a coroutine cannot be
// resumed from inside itself.
inline bool check_not_running(ChatCoroutine *c) {
    if (!c->running) return true;
    PyErr_SetString(PyExc_ValueError, msg::already_executing);
    return false;
}

// The one driver. `closing`: called by close(), where a finished coroutine
// stays silent. Each step is one link of a possible native call chain (a
// run whose transport returns another run); a thrown exception comes in
// through throw_coro() or close_coro(), which count the link themselves.
inline PySendResult resume(ChatCoroutine *c, Input input, PyObject *value, PyObject **out,
                           bool closing = false) {
    *out = nullptr;
    vesk::CallGuard guard(input != Input::Thrown);
    if (guard.refused() || !check_not_running(c)) return PYGEN_ERROR;
    if (c->state == CoroState::Finished) {
        if (!closing) {
            PyErr_SetString(PyExc_RuntimeError, msg::reused);
        }
        return PYGEN_ERROR;
    }
    Ref self = Ref::hold(as_object(c));  // alive until the step is over
    RunningScope running(c);
    // The exception being handled while the body runs: the failed attempt's,
    // while its handler runs. Cleared after the scope below has popped it.
    struct Handling {
        vesk::HandledException item;
        ~Handling() { item.clear(); }
    } handling;
    if (c->handling) handling.item.set(c->run.last_error);
    vesk::HandledScope scope(handling.item);
    // Thrown in while a handler is suspended: chained to its exception.
    if (input == Input::Thrown) handling.item.chain_pending();
    return advance(c, handling.item, input, value, out);
}

// throw()'s arguments raised as a coroutine's throw() raises them: checked
// and normalized into the pending exception. False with TypeError set.
inline bool raise_thrown(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, msg::throw_traceback);
        return false;
    }
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(typ)) {
        PyErr_NormalizeException(&typ, &val, &tb);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            Py_DECREF(typ);
            Py_DECREF(val);
            Py_XDECREF(tb);
            PyErr_SetString(PyExc_TypeError, msg::throw_instance_value);
            return false;
        }
        Py_XDECREF(val);
        val = typ;
        typ = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(val)));
        if (tb == nullptr) tb = PyException_GetTraceback(val);
    } else {
        PyErr_Format(PyExc_TypeError, msg::throw_not_exception, Py_TYPE(typ)->tp_name);
        Py_DECREF(typ);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        return false;
    }
    PyErr_Restore(typ, val, tb);
    return true;
}

// throw() forwarded to the delegate, as `await` forwards it: GeneratorExit
// closes it, anything else goes to its throw(). The caller holds both.
inline Awaited throw_into(ChatCoroutine *c, PyObject *delegate, PyObject *typ, PyObject *val,
                            PyObject *tb, PyObject **out) {
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
        int err;
        {
            RunningScope running(c);
            err = close_delegate(delegate);
        }
        // The delegate is dropped once the exception is raised in the body.
        return err < 0 ? Awaited::Raised : Awaited::NotTaken;
    }
    PyObject *meth;
    if (vesk::lookup_attr(delegate, names::throw_, &meth) < 0) return Awaited::Failed;
    // No throw(): raised in the body. If the arguments are bad, the
    // coroutine goes on awaiting the delegate.
    if (meth == nullptr) return Awaited::NotTaken;
    PyObject *r;
    {
        RunningScope running(c);
        r = PyObject_CallFunctionObjArgs(meth, typ, val, tb, nullptr);
    }
    Py_DECREF(meth);
    if (r != nullptr) {
        *out = r;
        return Awaited::Yielded;
    }
    Py_CLEAR(c->run.delegate);
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return Awaited::Raised;
    Ref exc = vesk::FetchedError().take_value();
    if (!exc) return Awaited::Raised;
    *out = PyObject_GetAttr(exc.get(), names::value);
    return *out != nullptr ? Awaited::Returned : Awaited::Raised;
}

// throw(): to the delegate first, as `await` does; what the delegate raises
// (or an exception it does not take) is raised in the body.
inline PySendResult throw_coro(ChatCoroutine *c, PyObject *typ, PyObject *val, PyObject *tb,
                               PyObject **out) {
    *out = nullptr;
    vesk::CallGuard guard;
    if (guard.refused() || !check_not_running(c)) return PYGEN_ERROR;
    if (delegate_of(c) != nullptr) {
        Ref delegate = Ref::hold(c->run.delegate);
        Ref self = Ref::hold(as_object(c));
        PyObject *r = nullptr;
        switch (throw_into(c, delegate.get(), typ, val, tb, &r)) {
            case Awaited::Yielded:
                *out = r;
                return PYGEN_NEXT;
            case Awaited::Returned: {
                Ref value = Ref::steal(r);
                return resume(c, Input::Value, value.get(), out);
            }
            case Awaited::Raised:
                return resume(c, Input::Thrown, nullptr, out);
            case Awaited::Failed:
                return PYGEN_ERROR;
            case Awaited::NotTaken:
                break;
        }
    }
    if (!raise_thrown(typ, val, tb)) return PYGEN_ERROR;
    return resume(c, Input::Thrown, nullptr, out);
}

// close(): closes the delegate, raises GeneratorExit in the body.
inline PyObject *close_coro(ChatCoroutine *c) {
    vesk::CallGuard guard;
    if (guard.refused() || !check_not_running(c)) return nullptr;
    Ref self = Ref::hold(as_object(c));
    int err = 0;
    if (delegate_of(c) != nullptr) {
        Ref delegate = Ref::hold(c->run.delegate);
        {
            RunningScope running(c);
            err = close_delegate(delegate.get());
        }
        Py_CLEAR(c->run.delegate);
    }
    if (err == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject *r;
    PySendResult sent = resume(c, Input::Thrown, nullptr, &r, /*closing=*/true);
    if (sent == PYGEN_NEXT) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, msg::ignored_exit);
        return nullptr;
    }
    if (sent == PYGEN_RETURN) {
        if (vesk::kCloseReturnsValue) return r;
        Py_DECREF(r);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

inline PyObject *coro_throw_args(ChatCoroutine *c, PyObject *args) {
    PyObject *typ, *val = nullptr, *tb = nullptr;  // borrowed
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
    if (vesk::kThrowTripleDeprecated && PyTuple_GET_SIZE(args) > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning, msg::throw_triple, 1) < 0) {
        return nullptr;
    }
    PyObject *r;
    PySendResult sent = throw_coro(c, typ, val, tb, &r);
    return as_call_result(sent, r);
}

// ---------------------------------------------------------------------------
// The coroutine type

inline ChatCoroutine *coro_of(PyObject *self) { return reinterpret_cast<ChatCoroutine *>(self); }

inline PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return resume(coro_of(self), Input::Send, arg, out);
}

inline PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *r;
    PySendResult sent = resume(coro_of(self), Input::Send, arg, &r);
    return as_call_result(sent, r);
}

inline PyObject *coro_throw(PyObject *self, PyObject *args) {
    return coro_throw_args(coro_of(self), args);
}

inline PyObject *coro_close(PyObject *self, PyObject *) { return close_coro(coro_of(self)); }

inline PyObject *coro_await(PyObject *self) {
    CoroWrapper *w = PyObject_GC_New(CoroWrapper, CoroWrapperType);
    if (w == nullptr) return nullptr;
    w->coro = coro_of(self);
    Py_INCREF(self);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject *>(w);
}

inline int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    ChatCoroutine *c = coro_of(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->func);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    Py_VISIT(c->max_tries);
    Py_VISIT(c->llm_url);
    for (PyObject *slot : c->slot) Py_VISIT(slot);  // whichever view they hold
    return 0;
}

inline int coro_clear(PyObject *self) {
    ChatCoroutine *c = coro_of(self);
    c->handling = false;
    Py_CLEAR(c->func);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->max_tries);
    Py_CLEAR(c->llm_url);
    for (int i = 0; i < kChatSlots; i++) Py_CLEAR(c->slot[i]);  // whichever view they hold
    c->state = CoroState::Finished;
    return 0;
}

// Never started: the warning. Suspended: closed, as the interpreter closes a
// coroutine that is dropped half-way.
inline void coro_finalize(PyObject *self) {
    ChatCoroutine *c = coro_of(self);
    if (c->state == CoroState::Finished || c->running) return;
    vesk::FetchedError saved;
    if (c->state == CoroState::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, msg::never_awaited, c->qualname) < 0) {
            PyErr_WriteUnraisable(self);
        }
    } else {
        Ref r = Ref::steal(close_coro(c));
        if (!r) PyErr_WriteUnraisable(self);
    }
    saved.restore();
}

inline void coro_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    ChatCoroutine *c = coro_of(self);
    if (c->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    coro_clear(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// name and qualname are empty only after a GC clear.
inline PyObject *coro_repr(PyObject *self) {
    PyObject *qualname = coro_of(self)->qualname;
    return PyUnicode_FromFormat("<coroutine object %S at %p>",
                                qualname != nullptr ? qualname : Py_None, self);
}

inline PyObject *coro_get_name(PyObject *self, void *) {
    return vesk::new_ref_or_none(coro_of(self)->name);
}
inline PyObject *coro_get_qualname(PyObject *self, void *) {
    return vesk::new_ref_or_none(coro_of(self)->qualname);
}
inline int coro_set_name(PyObject *self, PyObject *value, void *) {
    return vesk::set_checked(&coro_of(self)->name, value,
                             value != nullptr && PyUnicode_Check(value), false,
                             "__name__ must be set to a string object");
}
inline int coro_set_qualname(PyObject *self, PyObject *value, void *) {
    return vesk::set_checked(&coro_of(self)->qualname, value,
                             value != nullptr && PyUnicode_Check(value), false,
                             "__qualname__ must be set to a string object");
}
inline PyObject *coro_get_running(PyObject *self, void *) {
    return PyBool_FromLong(coro_of(self)->running);
}
inline PyObject *coro_get_await(PyObject *self, void *) {
    PyObject *d = delegate_of(coro_of(self));
    return Py_NewRef(d != nullptr ? d : Py_None);
}
inline PyObject *coro_get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, coro_set_name, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, coro_set_qualname, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", coro_get_none, nullptr, nullptr, nullptr},
    {"cr_code", coro_get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\n"
     "return next iterated value or raise StopIteration."},
    {"throw", coro_throw, METH_VARARGS,
     "throw(value)\nthrow(type[,value[,traceback]])\n\n"
     "Raise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ChatCoroutine, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
    {Py_am_await, reinterpret_cast<void *>(coro_await)},
    {Py_am_send, reinterpret_cast<void *>(coro_am_send)},
    {Py_tp_repr, reinterpret_cast<void *>(coro_repr)},
    {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
    {Py_tp_methods, coro_methods},
    {Py_tp_members, coro_members},
    {Py_tp_getset, coro_getset},
    {Py_tp_finalize, reinterpret_cast<void *>(coro_finalize)},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "vesk_llms.providers.chatport.coroutine",
    sizeof(ChatCoroutine),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

// ---------------------------------------------------------------------------
// The await iterator: what __await__ returns, a thin view on the coroutine.

inline ChatCoroutine *wrapped(PyObject *self) {
    return reinterpret_cast<CoroWrapper *>(self)->coro;
}

inline PySendResult wrapper_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return resume(wrapped(self), Input::Send, arg, out);
}
inline PyObject *wrapper_iternext(PyObject *self) {
    PyObject *r;
    PySendResult sent = resume(wrapped(self), Input::Send, Py_None, &r);
    return as_call_result(sent, r);
}
inline PyObject *wrapper_send(PyObject *self, PyObject *arg) {
    return coro_send(as_object(wrapped(self)), arg);
}
inline PyObject *wrapper_throw(PyObject *self, PyObject *args) {
    return coro_throw_args(wrapped(self), args);
}
inline PyObject *wrapper_close(PyObject *self, PyObject *) { return close_coro(wrapped(self)); }

inline int wrapper_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}
inline int wrapper_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<CoroWrapper *>(self)->coro);
    return 0;
}
inline void wrapper_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", wrapper_throw, METH_VARARGS, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(wrapper_dealloc)},
    {Py_am_send, reinterpret_cast<void *>(wrapper_am_send)},
    {Py_tp_traverse, reinterpret_cast<void *>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(wrapper_clear)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(wrapper_iternext)},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    "vesk_llms.providers.chatport.coroutine_wrapper",
    sizeof(CoroWrapper),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    wrapper_slots,
};

// Both types, made by the first exec step that gets that far and kept for
// the life of the process, as the function type is (function.hpp).
inline bool ready_coroutine_types() {
    if (ChatCoroutineType == nullptr) {
        ChatCoroutineType = reinterpret_cast<PyTypeObject *>(vesk::type_from_spec(&coro_spec));
        if (ChatCoroutineType == nullptr) return false;
    }
    if (CoroWrapperType == nullptr) {
        CoroWrapperType = reinterpret_cast<PyTypeObject *>(vesk::type_from_spec(&wrapper_spec));
        if (CoroWrapperType == nullptr) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The coroutine function

// Marks `chat` as a coroutine function for asyncio.iscoroutinefunction (and,
// where it knows a marker, inspect.iscoroutinefunction) and readies the
// coroutine types.
inline int mark_coroutine_function(Function *chat, PyObject *asyncio) {
    if (!ready_coroutine_types()) return -1;
    PyObject *chat_obj = reinterpret_cast<PyObject *>(chat);  // borrowed
    if (vesk::mark_asyncio_coroutine_function(chat_obj, asyncio) < 0) return -1;
    if (!vesk::kInspectCoroutineMarker) return 0;
    Ref inspect = Ref::steal(PyImport_Import(names::inspect));
    if (!inspect) return -1;
    // Its marker object is private (and named differently from one version to
    // the next): let inspect set it.
    Ref mark = Ref::steal(PyObject_GetAttr(inspect.get(), names::markcoroutinefunction));
    if (!mark) return -1;
    Ref marked = Ref::steal(PyObject_CallOneArg(mark.get(), chat_obj));
    return marked ? 0 : -1;
}

// async_chat(prompt, *, temperature=0.1, enable_thinking=False, max_tries=3,
//            api_key=None, llm_url=None, model_name="qwen3.7-plus",
//            is_format=False)
#define ASYNC_CHAT_PARAMS(X)                                                      \
    X(prompt, vesk::kPositionalOrKeyword, "str", vesk::kRequired)                 \
    X(temperature, vesk::kKeywordOnly, "float", vesk::default_float(0.1))         \
    X(enable_thinking, vesk::kKeywordOnly, "bool", vesk::kDefaultFalse)           \
    X(max_tries, vesk::kKeywordOnly, "int", vesk::default_int(3))                 \
    X(api_key, vesk::kKeywordOnly, "str", vesk::kDefaultNone)                     \
    X(llm_url, vesk::kKeywordOnly, "str", vesk::kDefaultNone)                     \
    X(model_name, vesk::kKeywordOnly, "str", vesk::default_str("qwen3.7-plus"))   \
    X(is_format, vesk::kKeywordOnly, "bool", vesk::kDefaultFalse)
VESK_PARAMS(async_chat_args, ASYNC_CHAT_PARAMS)

inline PyObject *async_chat(Function *self, PyObject *const *args) {
    namespace a = async_chat_args;
    PyObject *prompt = args[a::prompt], *api_key = args[a::api_key],
             *llm_url = args[a::llm_url], *model_name = args[a::model_name];  // borrowed
    double temperature;
    if (!vesk::to_double(args[a::temperature], &temperature)) return nullptr;
    int enable_thinking = vesk::truth(args[a::enable_thinking]);
    if (enable_thinking < 0) return nullptr;
    Ref max_tries = vesk::to_int(args[a::max_tries], "max_tries");
    if (!max_tries) return nullptr;
    int is_format = vesk::truth(args[a::is_format]);
    if (is_format < 0) return nullptr;
    if (!vesk::check_exact(prompt, &PyUnicode_Type, "prompt") ||
        !vesk::check_exact(api_key, &PyUnicode_Type, "api_key", true) ||
        !vesk::check_exact(llm_url, &PyUnicode_Type, "llm_url", true) ||
        !vesk::check_exact(model_name, &PyUnicode_Type, "model_name")) {
        return nullptr;
    }
    // The new float the run passes on (made now, it takes a slot of the
    // coroutine in place of the double).
    Ref temperature_obj = Ref::steal(PyFloat_FromDouble(temperature));
    if (!temperature_obj) return nullptr;

    ChatCoroutine *c = PyObject_GC_New(ChatCoroutine, ChatCoroutineType);
    if (c == nullptr) return nullptr;
    c->func = reinterpret_cast<Function *>(Py_NewRef(reinterpret_cast<PyObject *>(self)));
    c->name = Py_NewRef(self->name);
    c->qualname = Py_NewRef(self->qualname);
    c->max_tries = max_tries.release();
    c->llm_url = Py_NewRef(llm_url);
    for (int i = kStartArgs; i < kChatSlots; i++) c->slot[i] = nullptr;  // a longer run view
    c->arg.prompt = Py_NewRef(prompt);
    c->arg.api_key = Py_NewRef(api_key);
    c->arg.model_name = Py_NewRef(model_name);
    c->arg.temperature = temperature_obj.release();
    c->weakreflist = nullptr;
    c->state = CoroState::Created;
    c->running = false;
    c->is_format = is_format != 0;
    c->enable_thinking = enable_thinking != 0;
    c->handling = false;
    c->attempt = 0;
    PyObject_GC_Track(c);
    return as_object(c);
}

}  // namespace
