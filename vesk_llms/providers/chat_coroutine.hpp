// async_chat and the coroutine object it returns.
//
// The coroutine is an explicit state machine:
//
//   Created --first send(None)--> running --await--> WaitResponse | Pausing
//   WaitResponse / Pausing --resumed--> running --...--> Finished
//
// One driver, `resume`, serves every way in (am_send, send(), the await
// iterator's __next__ and send(), throw(), close()), so they all behave the
// same. At its two await points the body delegates to the awaited object's
// iterator exactly as `await` does: values sent in go to the delegate,
// whatever it yields goes out unchanged, throw() and close() are forwarded,
// and the delegate's return value is the await's value.
#pragma once

#include <climits>
#include <string.h>

#include "compat.hpp"
#include "guard.hpp"

namespace {

enum class CoroState : unsigned char { Created, WaitResponse, Pausing, Finished };

struct ChatCoroutine {
    PyObject_HEAD
    Function *func;  // async_chat: module namespace and the print taken at import
    PyObject *name;
    PyObject *qualname;
    // The converted arguments.
    PyObject *prompt;
    PyObject *max_tries;  // exact int
    PyObject *api_key;    // str or None
    PyObject *llm_url;    // str or None
    PyObject *model_name;
    double temperature;
    long long max_tries_value;  // max_tries, saturated to LLONG_MIN / LLONG_MAX
    bool enable_thinking;
    bool is_format;
    // The run.
    CoroState state;
    bool running;
    long long attempt;
    PyObject *headers;
    PyObject *payload;
    PyObject *last_error;
    PyObject *delegate;  // iterator of the awaited object while suspended
    vesk::HandledException handled;  // the caught error while its handler runs
    PyObject *weakreflist;
};

struct CoroWrapper {
    PyObject_HEAD
    ChatCoroutine *coro;
};

extern PyTypeObject ChatCoroutineType;
extern PyTypeObject CoroWrapperType;

PyObject *as_object(ChatCoroutine *c) { return reinterpret_cast<PyObject *>(c); }

// ---------------------------------------------------------------------------
// Awaiting: the iterator behind an awaitable, as `await` takes it.

bool is_iterable_coroutine(PyObject *o) {
    return PyGen_CheckExact(o) && (vesk::generator_code_flags(o) & CO_ITERABLE_COROUTINE);
}

Ref awaitable_iter(PyObject *o) {
    if (PyCoro_CheckExact(o)) {
        // A coroutine suspended in an await of its own is taken already.
        Ref awaiting = Ref::steal(PyObject_GetAttr(o, names::cr_await));
        if (!awaiting) return awaiting;
        if (awaiting.get() != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return Ref();
        }
        return Ref::borrow(o);
    }
    if (is_iterable_coroutine(o)) return Ref::borrow(o);
    PyAsyncMethods *am = Py_TYPE(o)->tp_as_async;
    if (am == nullptr || am->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(o)->tp_name);
        return Ref();
    }
    Ref it = Ref::steal(am->am_await(o));
    if (!it) return it;
    if (PyCoro_CheckExact(it.get()) || is_iterable_coroutine(it.get()) ||
        Py_IS_TYPE(it.get(), &ChatCoroutineType)) {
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
int close_delegate(PyObject *delegate) {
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
void set_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
    if (exc) PyErr_SetObject(PyExc_StopIteration, exc.get());
}

// ASCII `prefix` (at most 75 bytes) followed by `n` in decimal, as a new str (the progress
// lines are made often; PyUnicode_FromFormat's printf is slow).
Ref text_with_number(const char *prefix, long long n) {
    char buf[96];
    size_t len = strlen(prefix);
    if (len > sizeof buf - 21) len = sizeof buf - 21;
    memcpy(buf, prefix, len);
    char digits[21];
    int nd = 0;
    unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n)
                                 : static_cast<unsigned long long>(n);
    do {
        digits[nd++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (n < 0) buf[len++] = '-';
    while (nd > 0) buf[len++] = digits[--nd];
    Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(len), 127));
    if (text) memcpy(PyUnicode_1BYTE_DATA(text.get()), buf, len);
    return text;
}

// print(line) through the print taken at import. False with the error set.
bool print_line(ChatCoroutine *c, PyObject *line) {
    PyObject *print = c->func->held;  // borrowed; the function holds it
    if (print == nullptr) {
        PyErr_SetString(PyExc_SystemError, "function namespace has been cleared");
        return false;
    }
    Ref printed = Ref::steal(PyObject_CallOneArg(print, line));
    return static_cast<bool>(printed);
}

// ---------------------------------------------------------------------------
// The body, step by step

// Drops everything the run holds; the coroutine is finished.
void finish(ChatCoroutine *c) {
    c->state = CoroState::Finished;
    c->handled.clear();
    Py_CLEAR(c->delegate);
    Py_CLEAR(c->headers);
    Py_CLEAR(c->payload);
    Py_CLEAR(c->last_error);
}

// The body raised: the coroutine is finished, and a StopIteration leaving
// it becomes RuntimeError, as for any coroutine.
PySendResult finish_error(ChatCoroutine *c) {
    finish(c);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        vesk::FetchedError stop;
        Ref cause = stop.take_value();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        vesk::FetchedError runtime;
        Ref error = runtime.take_value();
        if (error && cause) {
            PyException_SetCause(error.get(), cause.new_ref());
            PyException_SetContext(error.get(), cause.new_ref());
        }
        if (error) vesk::reraise(error.get());
    }
    return PYGEN_ERROR;
}

// Steps 1 to 5: the two value checks, the headers and the request body.
bool start_run(ChatCoroutine *c) {
    if (PyUnicode_READY(c->prompt) < 0) return false;
    if (PyUnicode_GET_LENGTH(c->prompt) == 0) {
        PyErr_SetString(PyExc_ValueError, "prompt 不能为空");
        return false;
    }
    if (c->max_tries_value < 1) {
        PyErr_SetString(PyExc_ValueError, "MAX_TRIES 必须大于等于 1");
        return false;
    }
    Ref headers = Ref::steal(_PyDict_NewPresized(2));
    if (!headers) return false;
    Ref auth = c->api_key == Py_None ? Ref::borrow(names::bearer_none)
                                     : Ref::steal(PyUnicode_Concat(names::bearer, c->api_key));
    if (!auth || PyDict_SetItem(headers.get(), names::Authorization, auth.get()) < 0 ||
        PyDict_SetItem(headers.get(), names::Content_Type, names::application_json) < 0) {
        return false;
    }
    Ref build = vesk::load_global(c->func, names::_build_chat_payload);
    if (!build) return false;
    Ref temperature = Ref::steal(PyFloat_FromDouble(c->temperature));
    if (!temperature) return false;
    PyObject *args[] = {c->prompt, c->model_name, temperature.get(),
                        c->enable_thinking ? Py_True : Py_False};
    Ref payload = Ref::steal(PyObject_Vectorcall(build.get(), args, 1, names::kw_build_payload));
    if (!payload) return false;
    c->headers = headers.release();
    c->payload = payload.release();
    Py_CLEAR(c->last_error);
    c->attempt = 0;
    return true;
}

// Step 6.1 up to the await: calls async_call_api and takes the iterator of
// what it returned as the delegate.
bool begin_attempt(ChatCoroutine *c) {
    Ref call_api = vesk::load_global(c->func, names::async_call_api);
    if (!call_api) return false;
    PyObject *args[] = {c->llm_url, c->headers, c->payload};
    Ref awaitable = Ref::steal(PyObject_Vectorcall(call_api.get(), args, 1, names::kw_call_api));
    if (!awaitable) return false;
    Ref it = awaitable_iter(awaitable.get());
    if (!it) return false;
    c->delegate = it.release();
    c->state = CoroState::WaitResponse;
    return true;
}

// Steps 6.2 to 6.5 once the response is in: the answer, the success line
// and the result tuple (new reference), or nullptr with the error set.
PyObject *complete_attempt(ChatCoroutine *c, PyObject *response) {
    Ref extract = vesk::load_global(c->func, names::_extract_chat_content);
    if (!extract) return nullptr;
    Ref content = Ref::steal(PyObject_CallOneArg(extract.get(), response));
    if (!content) return nullptr;
    if (c->is_format) {
        Ref postprocess = vesk::load_global(c->func, names::llm_postprocess);
        if (!postprocess) return nullptr;
        content = Ref::steal(PyObject_CallOneArg(postprocess.get(), content.get()));
        if (!content) return nullptr;
    }
    Ref line = text_with_number("LLM chat completed successfully on attempt ", c->attempt + 1);
    if (!line) return nullptr;
    if (!print_line(c, line.get())) return nullptr;
    return PyTuple_Pack(2, content.get(), response);
}

// Step 6.6 with the attempt's exception pending: is it an LLMChatError (as
// the module name is bound now)? 1: caught, it is the exception being
// handled and `last_error`; 0: not caught, still pending; -1: the test
// itself failed, with its error pending.
int catch_chat_error(ChatCoroutine *c) {
    vesk::FetchedError pending;
    Ref exc = pending.take_value();
    if (!exc) return -1;
    // While the except clause is tested, the exception is the one handled.
    c->handled.set(exc.get());
    Ref cls = vesk::load_global(c->func, names::LLMChatError);
    if (!cls) return -1;
    bool valid = PyExceptionClass_Check(cls.get());
    if (PyTuple_Check(cls.get())) {
        valid = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls.get()); i++) {
            if (!PyExceptionClass_Check(PyTuple_GET_ITEM(cls.get(), i))) valid = false;
        }
    }
    if (!valid) {
        PyErr_SetString(PyExc_TypeError,
                        "catching classes that do not inherit from BaseException is not allowed");
        return -1;
    }
    if (!PyErr_GivenExceptionMatches(exc.get(), cls.get())) {
        c->handled.clear();
        vesk::reraise(exc.get());
        return 0;
    }
    Py_XSETREF(c->last_error, exc.release());
    return 1;
}

// Steps 6.8 and 6.9 inside the handler: the failure line, then either the
// end of the loop (returns 0) or the pause begun with its iterator as the
// delegate (returns 1); -1 on error.
int report_failure(ChatCoroutine *c) {
    // "LLM chat failed on attempt N/" + str(max_tries) + ": " + str(exc)
    Ref head = text_with_number("LLM chat failed on attempt ", c->attempt + 1);
    if (!head) return -1;
    Ref tries = Ref::steal(PyObject_Str(c->max_tries));
    if (!tries) return -1;
    Ref text = Ref::steal(PyObject_Str(c->last_error));
    if (!text) return -1;
    Ref parts = Ref::steal(
        PyTuple_Pack(5, head.get(), names::slash, tries.get(), names::colon_space, text.get()));
    if (!parts) return -1;
    Ref line = Ref::steal(PyUnicode_Join(names::empty, parts.get()));
    if (!line || !print_line(c, line.get())) return -1;
    if (c->attempt + 1 >= c->max_tries_value) return 0;
    long delay = c->attempt >= 3 ? 8 : 1L << c->attempt;
    Ref asyncio = vesk::load_global(c->func, names::asyncio);
    if (!asyncio) return -1;
    Ref sleep = Ref::steal(PyObject_GetAttr(asyncio.get(), names::sleep));
    if (!sleep) return -1;
    Ref seconds = Ref::steal(PyLong_FromLong(delay));
    if (!seconds) return -1;
    Ref awaitable = Ref::steal(PyObject_CallOneArg(sleep.get(), seconds.get()));
    if (!awaitable) return -1;
    Ref it = awaitable_iter(awaitable.get());
    if (!it) return -1;
    c->delegate = it.release();
    c->state = CoroState::Pausing;
    return 1;
}

// Step 7: raise LLMChatError("LLM chat failed after N attempts") from last_error.
void raise_final(ChatCoroutine *c) {
    Ref message = Ref::steal(PyUnicode_FromFormat("LLM chat failed after %S attempts",
                                                  c->max_tries));
    raise_chat_error(c->func, message.get(), c->last_error);
}

// What resumes the body.
enum class Input {
    Send,    // a value sent in: forwarded to the delegate
    Value,   // the delegate has finished: the value is the await's result
    Thrown,  // an exception (pending) is raised at the point of suspension
};

// Runs the body from where it stands until it yields (*out: the yielded
// value), returns (*out: the result) or raises. The caller has checked that
// the coroutine is neither running nor finished.
PySendResult advance(ChatCoroutine *c, Input input, PyObject *value, PyObject **out) {
    enum class Phase { Attempt, ForwardResponse, Response, AttemptFailed, ForwardPause, Paused };
    Phase phase;
    switch (c->state) {
        case CoroState::Created:
            if (input == Input::Thrown) {
                if (vesk::kThrowBeforeStartUnchanged) {
                    finish(c);
                    return PYGEN_ERROR;
                }
                return finish_error(c);
            }
            if (value != Py_None) {
                PyErr_SetString(PyExc_TypeError,
                                "can't send non-None value to a just-started coroutine");
                return finish_error(c);
            }
            if (!start_run(c)) return finish_error(c);
            phase = Phase::Attempt;
            break;
        case CoroState::WaitResponse:
            phase = input == Input::Send    ? Phase::ForwardResponse
                    : input == Input::Value ? Phase::Response
                                            : Phase::AttemptFailed;
            break;
        case CoroState::Pausing:
            if (input == Input::Thrown) return finish_error(c);
            phase = input == Input::Send ? Phase::ForwardPause : Phase::Paused;
            break;
        default:
            PyErr_SetString(PyExc_SystemError, "coroutine in no resumable state");
            return PYGEN_ERROR;
    }
    Ref result;  // what the current await produced
    if (input == Input::Value) result = Ref::borrow(value);
    for (;;) {
        switch (phase) {
            case Phase::Attempt:
                if (!begin_attempt(c)) {
                    phase = Phase::AttemptFailed;
                    break;
                }
                value = Py_None;
                phase = Phase::ForwardResponse;
                break;
            case Phase::ForwardResponse:
            case Phase::ForwardPause: {
                PyObject *r = nullptr;
                PySendResult sent = PyIter_Send(c->delegate, value, &r);
                if (sent == PYGEN_NEXT) {
                    *out = r;
                    return PYGEN_NEXT;
                }
                Py_CLEAR(c->delegate);
                const bool pausing = phase == Phase::ForwardPause;
                if (sent == PYGEN_ERROR) {
                    if (pausing) return finish_error(c);
                    phase = Phase::AttemptFailed;
                    break;
                }
                result = Ref::steal(r);
                phase = pausing ? Phase::Paused : Phase::Response;
                break;
            }
            case Phase::Response: {
                PyObject *done = complete_attempt(c, result.get());
                if (done == nullptr) {
                    phase = Phase::AttemptFailed;
                    break;
                }
                finish(c);
                *out = done;
                return PYGEN_RETURN;
            }
            case Phase::AttemptFailed: {
                Py_CLEAR(c->delegate);
                int caught = catch_chat_error(c);
                if (caught <= 0) return finish_error(c);
                int more = report_failure(c);
                if (more < 0) return finish_error(c);
                if (more == 0) {
                    c->handled.clear();
                    raise_final(c);
                    return finish_error(c);
                }
                value = Py_None;
                phase = Phase::ForwardPause;
                break;
            }
            case Phase::Paused:
                // The handler of the failed attempt ends with the pause.
                c->handled.clear();
                result.reset();
                c->attempt++;
                phase = Phase::Attempt;
                break;
        }
    }
}

// The one driver. `closing`: called by close(), where a finished coroutine
// stays silent. Each step is one link of a possible native call chain (a
// run whose transport returns another run); a thrown exception comes in
// through throw_into() or close_coro(), which count the link themselves.
PySendResult resume(ChatCoroutine *c, Input input, PyObject *value, PyObject **out,
                    bool closing = false) {
    *out = nullptr;
    vesk::CallGuard guard(input != Input::Thrown);
    if (guard.refused()) return PYGEN_ERROR;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->state == CoroState::Finished) {
        if (!closing) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return PYGEN_ERROR;
    }
    Ref self = Ref::borrow(as_object(c));  // alive until the step is over
    c->running = true;
    PySendResult r;
    {
        vesk::HandledScope scope(c->handled);
        // Thrown in while a handler is suspended: chained to its exception.
        if (input == Input::Thrown) c->handled.chain_pending();
        r = advance(c, input, value, out);
    }
    c->running = false;
    return r;
}

// throw(): forwarded to the delegate first, as `await` does; what the
// delegate raises (or a delegate without throw()) is raised in the body.
PySendResult throw_into(ChatCoroutine *c, PyObject *typ, PyObject *val, PyObject *tb,
                        PyObject **out) {
    *out = nullptr;
    vesk::CallGuard guard;
    if (guard.refused()) return PYGEN_ERROR;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->delegate != nullptr) {
        Ref delegate = Ref::borrow(c->delegate);
        Ref self = Ref::borrow(as_object(c));
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            c->running = true;
            int err = close_delegate(delegate.get());
            c->running = false;
            // The delegate is dropped once the exception is raised in the body.
            if (err < 0) return resume(c, Input::Thrown, nullptr, out);
        } else {
            PyObject *meth;
            if (vesk::lookup_attr(delegate.get(), names::throw_, &meth) < 0) {
                return PYGEN_ERROR;
            }
            if (meth != nullptr) {
                c->running = true;
                PyObject *r = PyObject_CallFunctionObjArgs(meth, typ, val, tb, nullptr);
                c->running = false;
                Py_DECREF(meth);
                if (r != nullptr) {
                    *out = r;
                    return PYGEN_NEXT;
                }
                Py_CLEAR(c->delegate);
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    vesk::FetchedError stop;
                    Ref exc = stop.take_value();
                    if (!exc) return resume(c, Input::Thrown, nullptr, out);
                    Ref v = Ref::steal(PyObject_GetAttr(exc.get(), names::value));
                    if (!v) return resume(c, Input::Thrown, nullptr, out);
                    return resume(c, Input::Value, v.get(), out);
                }
                return resume(c, Input::Thrown, nullptr, out);
            }
            // No throw(): raised here. If the arguments are bad, the
            // coroutine goes on awaiting the delegate.
        }
    }
    // Raise it here: validate and normalize as a coroutine's throw() does.
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return PYGEN_ERROR;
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
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return PYGEN_ERROR;
        }
        Py_XDECREF(val);
        val = typ;
        typ = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(val)));
        if (tb == nullptr) tb = PyException_GetTraceback(val);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, "
                     "not %s",
                     Py_TYPE(typ)->tp_name);
        Py_DECREF(typ);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        return PYGEN_ERROR;
    }
    PyErr_Restore(typ, val, tb);
    return resume(c, Input::Thrown, nullptr, out);
}

// close(): closes the delegate, raises GeneratorExit in the body.
PyObject *close_coro(ChatCoroutine *c) {
    vesk::CallGuard guard;
    if (guard.refused()) return nullptr;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    Ref self = Ref::borrow(as_object(c));
    int err = 0;
    if (c->delegate != nullptr) {
        Ref delegate = Ref::borrow(c->delegate);
        c->running = true;
        err = close_delegate(delegate.get());
        c->running = false;
        Py_CLEAR(c->delegate);
    }
    if (err == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject *r;
    PySendResult sent = resume(c, Input::Thrown, nullptr, &r, /*closing=*/true);
    if (sent == PYGEN_NEXT) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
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

// A send-style result as a Python call returns it: the yielded value, or
// StopIteration carrying the return value.
PyObject *as_call_result(PySendResult r, PyObject *value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(value);
        Py_DECREF(value);
    }
    return nullptr;
}

PyObject *coro_throw_args(ChatCoroutine *c, PyObject *args) {
    PyObject *typ, *val = nullptr, *tb = nullptr;  // borrowed
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
    if (vesk::kThrowTripleDeprecated && PyTuple_GET_SIZE(args) > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, "
                     "use the single-arg signature instead.",
                     1) < 0) {
        return nullptr;
    }
    PyObject *r;
    PySendResult sent = throw_into(c, typ, val, tb, &r);
    return as_call_result(sent, r);
}

// ---------------------------------------------------------------------------
// The coroutine type

ChatCoroutine *coro_of(PyObject *self) { return reinterpret_cast<ChatCoroutine *>(self); }

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return resume(coro_of(self), Input::Send, arg, out);
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *r;
    PySendResult sent = resume(coro_of(self), Input::Send, arg, &r);
    return as_call_result(sent, r);
}

PyObject *coro_throw(PyObject *self, PyObject *args) {
    return coro_throw_args(coro_of(self), args);
}

PyObject *coro_close(PyObject *self, PyObject *) { return close_coro(coro_of(self)); }

PyObject *coro_await(PyObject *self) {
    CoroWrapper *w = PyObject_GC_New(CoroWrapper, &CoroWrapperType);
    if (w == nullptr) return nullptr;
    w->coro = coro_of(self);
    Py_INCREF(self);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject *>(w);
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    ChatCoroutine *c = coro_of(self);
    Py_VISIT(c->func);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    Py_VISIT(c->prompt);
    Py_VISIT(c->max_tries);
    Py_VISIT(c->api_key);
    Py_VISIT(c->llm_url);
    Py_VISIT(c->model_name);
    Py_VISIT(c->headers);
    Py_VISIT(c->payload);
    Py_VISIT(c->last_error);
    Py_VISIT(c->delegate);
    return c->handled.traverse(visit, arg);
}

int coro_clear(PyObject *self) {
    ChatCoroutine *c = coro_of(self);
    c->handled.clear();
    Py_CLEAR(c->func);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->prompt);
    Py_CLEAR(c->max_tries);
    Py_CLEAR(c->api_key);
    Py_CLEAR(c->llm_url);
    Py_CLEAR(c->model_name);
    Py_CLEAR(c->headers);
    Py_CLEAR(c->payload);
    Py_CLEAR(c->last_error);
    Py_CLEAR(c->delegate);
    c->state = CoroState::Finished;
    return 0;
}

// Never started: the warning. Suspended: closed, as the interpreter closes a
// coroutine that is dropped half-way.
void coro_finalize(PyObject *self) {
    ChatCoroutine *c = coro_of(self);
    if (c->state == CoroState::Finished || c->running) return;
    vesk::FetchedError saved;
    if (c->state == CoroState::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50S' was never awaited",
                             c->qualname) < 0) {
            PyErr_WriteUnraisable(self);
        }
    } else {
        Ref r = Ref::steal(close_coro(c));
        if (!r) PyErr_WriteUnraisable(self);
    }
    saved.restore();
}

void coro_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    ChatCoroutine *c = coro_of(self);
    if (c->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    coro_clear(self);
    PyObject_GC_Del(self);
}

// name and qualname are empty only after a GC clear.
PyObject *coro_repr(PyObject *self) {
    PyObject *qualname = coro_of(self)->qualname;
    return PyUnicode_FromFormat("<coroutine object %S at %p>",
                                qualname != nullptr ? qualname : Py_None, self);
}

PyObject *coro_get_name(PyObject *self, void *) {
    return vesk::detail::or_none(coro_of(self)->name);
}
PyObject *coro_get_qualname(PyObject *self, void *) {
    return vesk::detail::or_none(coro_of(self)->qualname);
}
int coro_set_name(PyObject *self, PyObject *value, void *) {
    return vesk::set_checked(&coro_of(self)->name, value, value != nullptr && PyUnicode_Check(value),
                             false, "__name__ must be set to a string object");
}
int coro_set_qualname(PyObject *self, PyObject *value, void *) {
    return vesk::set_checked(&coro_of(self)->qualname, value,
                             value != nullptr && PyUnicode_Check(value), false,
                             "__qualname__ must be set to a string object");
}
PyObject *coro_get_running(PyObject *self, void *) {
    return PyBool_FromLong(coro_of(self)->running);
}
PyObject *coro_get_await(PyObject *self, void *) {
    PyObject *d = coro_of(self)->delegate;
    return Py_NewRef(d != nullptr ? d : Py_None);
}
PyObject *coro_get_none(PyObject *, void *) { Py_RETURN_NONE; }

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
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", coro_throw, METH_VARARGS, "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

PyTypeObject ChatCoroutineType = [] {
    PyTypeObject t{};
    t.ob_base.ob_base.ob_refcnt = 1;
    t.tp_name = "vesk_llms.providers.chatport.coroutine";
    t.tp_basicsize = sizeof(ChatCoroutine);
    t.tp_dealloc = coro_dealloc;
    t.tp_as_async = &coro_async;
    t.tp_repr = coro_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = coro_traverse;
    t.tp_clear = coro_clear;
    t.tp_weaklistoffset = offsetof(ChatCoroutine, weakreflist);
    t.tp_methods = coro_methods;
    t.tp_getset = coro_getset;
    t.tp_finalize = coro_finalize;
    return t;
}();

// ---------------------------------------------------------------------------
// The await iterator: what __await__ returns, a thin view on the coroutine.

ChatCoroutine *wrapped(PyObject *self) { return reinterpret_cast<CoroWrapper *>(self)->coro; }

PySendResult wrapper_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return resume(wrapped(self), Input::Send, arg, out);
}
PyObject *wrapper_iternext(PyObject *self) {
    PyObject *r;
    PySendResult sent = resume(wrapped(self), Input::Send, Py_None, &r);
    return as_call_result(sent, r);
}
PyObject *wrapper_send(PyObject *self, PyObject *arg) {
    return coro_send(as_object(wrapped(self)), arg);
}
PyObject *wrapper_throw(PyObject *self, PyObject *args) {
    return coro_throw_args(wrapped(self), args);
}
PyObject *wrapper_close(PyObject *self, PyObject *) { return close_coro(wrapped(self)); }

int wrapper_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(wrapped(self));
    return 0;
}
int wrapper_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<CoroWrapper *>(self)->coro);
    return 0;
}
void wrapper_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", wrapper_throw, METH_VARARGS, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods wrapper_async = {nullptr, nullptr, nullptr, wrapper_am_send};

PyTypeObject CoroWrapperType = [] {
    PyTypeObject t{};
    t.ob_base.ob_base.ob_refcnt = 1;
    t.tp_name = "vesk_llms.providers.chatport.coroutine_wrapper";
    t.tp_basicsize = sizeof(CoroWrapper);
    t.tp_dealloc = wrapper_dealloc;
    t.tp_as_async = &wrapper_async;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = wrapper_traverse;
    t.tp_clear = wrapper_clear;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = wrapper_iternext;
    t.tp_methods = wrapper_methods;
    return t;
}();

// ---------------------------------------------------------------------------
// The coroutine function

// Marks `chat` as a coroutine function for asyncio.iscoroutinefunction (and,
// where it knows a marker, inspect.iscoroutinefunction) and readies the
// coroutine types.
int mark_coroutine_function(Function *chat, PyObject *asyncio) {
    if (PyType_Ready(&ChatCoroutineType) < 0 || PyType_Ready(&CoroWrapperType) < 0) return -1;
    Ref coroutines = Ref::steal(PyObject_GetAttr(asyncio, names::coroutines));
    if (!coroutines) return -1;
    Ref marker = Ref::steal(PyObject_GetAttr(coroutines.get(), names::_is_coroutine));
    if (!marker) return -1;
    PyObject *chat_obj = reinterpret_cast<PyObject *>(chat);  // borrowed
    if (PyObject_SetAttr(chat_obj, names::_is_coroutine, marker.get()) < 0) return -1;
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
PyObject *async_chat(Function *self, PyObject *const *args) {
    PyObject *prompt = args[0], *api_key = args[4], *llm_url = args[5],
             *model_name = args[6];  // borrowed
    double temperature;
    if (!vesk::to_double(args[1], &temperature)) return nullptr;
    int enable_thinking = vesk::truth(args[2]);
    if (enable_thinking < 0) return nullptr;
    Ref max_tries = vesk::to_int(args[3], "max_tries");
    if (!max_tries) return nullptr;
    int is_format = vesk::truth(args[7]);
    if (is_format < 0) return nullptr;
    if (!vesk::check_exact(prompt, &PyUnicode_Type, "prompt") ||
        !vesk::check_exact(api_key, &PyUnicode_Type, "api_key", true) ||
        !vesk::check_exact(llm_url, &PyUnicode_Type, "llm_url", true) ||
        !vesk::check_exact(model_name, &PyUnicode_Type, "model_name")) {
        return nullptr;
    }
    int overflow;
    long long tries = PyLong_AsLongLongAndOverflow(max_tries.get(), &overflow);
    if (tries == -1 && PyErr_Occurred()) return nullptr;
    if (overflow != 0) tries = overflow > 0 ? LLONG_MAX : LLONG_MIN;

    ChatCoroutine *c = PyObject_GC_New(ChatCoroutine, &ChatCoroutineType);
    if (c == nullptr) return nullptr;
    c->func = reinterpret_cast<Function *>(Py_NewRef(reinterpret_cast<PyObject *>(self)));
    c->name = Py_NewRef(self->name);
    c->qualname = Py_NewRef(self->qualname);
    c->prompt = Py_NewRef(prompt);
    c->max_tries = max_tries.release();
    c->api_key = Py_NewRef(api_key);
    c->llm_url = Py_NewRef(llm_url);
    c->model_name = Py_NewRef(model_name);
    c->temperature = temperature;
    c->max_tries_value = tries;
    c->enable_thinking = enable_thinking != 0;
    c->is_format = is_format != 0;
    c->state = CoroState::Created;
    c->running = false;
    c->attempt = 0;
    c->headers = c->payload = c->last_error = c->delegate = nullptr;
    c->handled.init();
    c->weakreflist = nullptr;
    PyObject_GC_Track(c);
    return as_object(c);
}

}  // namespace
