// A run of async_chat: its state and the steps of its body.
//
// The body, as the coroutine runs it (start_run, then one round per attempt):
//
//   check prompt and max_tries; build headers; payload = _build_chat_payload(...)
//   for attempt in range(max_tries):
//       try:
//           response = await async_call_api(llm_url, headers=..., payload=...)
//           content = _extract_chat_content(response), through llm_postprocess
//               when is_format; print the success line
//           return content, response
//       except LLMChatError as exc:
//           print the failure line
//           unless last: await asyncio.sleep(1, 2, 4, 8, 8, ...)  (in the handler)
//   raise LLMChatError("LLM chat failed after N attempts") from the last exc
//
// The coroutine (chat_coroutine.hpp) suspends it at its two awaits:
//
//   Created --first send(None)--> running --await--> WaitResponse | Pausing
//   WaitResponse / Pausing --resumed--> running --...--> Finished
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "await.hpp"
#include "chat_error.hpp"
#include "chat_names.hpp"
#include "compat.hpp"
#include "exc_state.hpp"
#include "function.hpp"
#include "ref.hpp"

namespace {

using vesk::Function;
using vesk::Ref;

enum class CoroState : unsigned char { Created, WaitResponse, Pausing, Finished };

// The arguments that only the start of the run reads, and what the run
// holds once started: two views of one set of object slots.
#define CHAT_START_ARGS(X) \
    X(prompt)              \
    X(api_key)     /* str or None */ \
    X(model_name)  \
    X(temperature) /* a float of its own, passed on as it is */
#define CHAT_RUN_OBJECTS(X) \
    X(headers)              \
    X(payload)              \
    X(last_error)           \
    X(delegate) /* iterator of the awaited object while suspended */
#define CHAT_SLOT_(name) PyObject *name;
#define CHAT_COUNT_(name) +1
struct StartArgs {
    CHAT_START_ARGS(CHAT_SLOT_)
};
struct RunObjects {
    CHAT_RUN_OBJECTS(CHAT_SLOT_)
};
constexpr int kStartArgs = 0 CHAT_START_ARGS(CHAT_COUNT_);
constexpr int kRunObjects = 0 CHAT_RUN_OBJECTS(CHAT_COUNT_);
constexpr int kChatSlots = kStartArgs > kRunObjects ? kStartArgs : kRunObjects;
#undef CHAT_SLOT_
#undef CHAT_COUNT_

struct ChatCoroutine {
    PyObject_HEAD
    Function *func;  // async_chat: module namespace and the print taken at import
    PyObject *name;
    PyObject *qualname;
    PyObject *max_tries;  // exact int
    PyObject *llm_url;    // str or None
    // One set of slots: the start's arguments until the start is over, the
    // run's objects from then on; `slot` reads (visits, clears) them
    // whichever view they hold, a slot a view does not use being empty.
    // `run.delegate` is one only once the state has left Created.
    union {
        StartArgs arg;
        RunObjects run;
        PyObject *slot[kChatSlots];
    };
    PyObject *weakreflist;
    CoroState state;
    unsigned long long running : 1;
    unsigned long long is_format : 1;
    unsigned long long enable_thinking : 1;
    // In the handler of the failed attempt (its test, its line, its pause):
    // run.last_error is the exception being handled.
    unsigned long long handling : 1;
    // Attempts ended so far (2^52 of them would take longer than anyone waits).
    unsigned long long attempt : 52;
};
static_assert(sizeof(StartArgs) <= sizeof(PyObject *[kChatSlots]) &&
                  sizeof(RunObjects) <= sizeof(PyObject *[kChatSlots]),
              "each view of the slots is made of object pointers alone");
// The state and the flags share one word after the weak reference list (13
// words in all as it stands).
static_assert(sizeof(ChatCoroutine) ==
                  offsetof(ChatCoroutine, weakreflist) + sizeof(PyObject *) + sizeof(uint64_t),
              "the coroutine object is meant to end in one word of state and flags");

// Its type (chat_coroutine.hpp), made at the exec step.
inline PyTypeObject *ChatCoroutineType = nullptr;

inline PyObject *as_object(ChatCoroutine *c) { return reinterpret_cast<PyObject *>(c); }

// The iterator the run awaits, or nullptr.
inline PyObject *delegate_of(ChatCoroutine *c) {
    return c->state == CoroState::Created ? nullptr : c->run.delegate;
}

// max_tries as a number, saturated to LLONG_MIN / LLONG_MAX.
inline long long max_tries_value(ChatCoroutine *c) {
    int overflow;
    long long n = PyLong_AsLongLongAndOverflow(c->max_tries, &overflow);  // exact int: no error
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return n;
}

// The handler of the failed attempt is over: nothing is being handled.
inline void end_handler(ChatCoroutine *c, vesk::HandledException &handled) {
    handled.clear();
    c->handling = false;
}

// Sets `running` for the life of a scope: the coroutine runs its body or a
// call into its delegate, and cannot be resumed from inside.
class RunningScope {
public:
    explicit RunningScope(ChatCoroutine *c) noexcept : c_(c) { c_->running = true; }
    RunningScope(const RunningScope &) = delete;
    RunningScope &operator=(const RunningScope &) = delete;
    ~RunningScope() { c_->running = false; }

private:
    ChatCoroutine *c_;
};

// ASCII `prefix` (at most 75 bytes) followed by `n` in decimal, as a new
// str. Made for every progress line, with neither a format string parsed
// nor an int object made: less work than PyUnicode_FromFormat or str() of an
// int joined to the prefix (bench/bench_chat.py and bench/bench_floor.py
// show a run).
inline Ref text_with_number(const char *prefix, long long n) {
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
inline bool print_line(ChatCoroutine *c, PyObject *line) {
    PyObject *print = c->func->captured;  // borrowed; the function holds it
    if (print == nullptr) {
        PyErr_SetString(PyExc_SystemError, msg::cleared);
        return false;
    }
    Ref printed = Ref::steal(PyObject_CallOneArg(print, line));
    return static_cast<bool>(printed);
}

// Drops everything the run holds (or the start's arguments, if it never
// started); the coroutine is finished.
inline void finish(ChatCoroutine *c, vesk::HandledException &handled) {
    c->state = CoroState::Finished;
    end_handler(c, handled);
    Py_CLEAR(c->run.delegate);  // first, as a suspended await lets go of it
#define CHAT_CLEAR_(name) Py_CLEAR(c->run.name);
    CHAT_RUN_OBJECTS(CHAT_CLEAR_)
#undef CHAT_CLEAR_
    for (int i = kRunObjects; i < kChatSlots; i++) Py_CLEAR(c->slot[i]);  // a longer start view
}

// The body raised: the coroutine is finished, and a StopIteration leaving
// it becomes RuntimeError, as for any coroutine.
inline PySendResult finish_error(ChatCoroutine *c, vesk::HandledException &handled) {
    finish(c, handled);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        vesk::FetchedError stop;
        Ref cause = stop.take_value();
        PyErr_SetString(PyExc_RuntimeError, msg::stop_iteration_raised);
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

// The start of the body: the two value checks, the headers and the request
// body.
inline bool start_run(ChatCoroutine *c) {
    const StartArgs &a = c->arg;
    if (PyUnicode_READY(a.prompt) < 0) return false;
    if (PyUnicode_GET_LENGTH(a.prompt) == 0) {
        PyErr_SetString(PyExc_ValueError, msg::empty_prompt);
        return false;
    }
    if (max_tries_value(c) < 1) {
        PyErr_SetString(PyExc_ValueError, msg::max_tries_below_one);
        return false;
    }
    Ref headers = Ref::steal(PyDict_New());
    if (!headers) return false;
    Ref auth = a.api_key == Py_None ? Ref::hold(names::bearer_none)
                                    : Ref::steal(PyUnicode_Concat(names::bearer, a.api_key));
    if (!auth || PyDict_SetItem(headers.get(), names::Authorization, auth.get()) < 0 ||
        PyDict_SetItem(headers.get(), names::Content_Type, names::application_json) < 0) {
        return false;
    }
    Ref build = vesk::load_global(c->func, names::_build_chat_payload);
    if (!build) return false;
    PyObject *args[] = {a.prompt, a.model_name, a.temperature,
                        c->enable_thinking ? Py_True : Py_False};
    Ref payload = Ref::steal(PyObject_Vectorcall(build.get(), args, 1, names::kw_build_payload));
    if (!payload) return false;
    // The arguments are done with: their slots take the run's objects.
    const StartArgs done = c->arg;
    c->run = RunObjects{};
    for (int i = kRunObjects; i < kChatSlots; i++) c->slot[i] = nullptr;  // a longer start view
    c->run.headers = headers.release();
    c->run.payload = payload.release();
    c->attempt = 0;
#define CHAT_DROP_(name) Py_DECREF(done.name);
    CHAT_START_ARGS(CHAT_DROP_)
#undef CHAT_DROP_
    return true;
}

// An attempt up to its await: calls async_call_api and takes the iterator
// of what it returned as the delegate. From here on the body stands in the
// attempt, whether this fails or not.
inline bool begin_attempt(ChatCoroutine *c) {
    c->state = CoroState::WaitResponse;
    Ref call_api = vesk::load_global(c->func, names::async_call_api);
    if (!call_api) return false;
    PyObject *args[] = {c->llm_url, c->run.headers, c->run.payload};
    Ref awaitable = Ref::steal(PyObject_Vectorcall(call_api.get(), args, 1, names::kw_call_api));
    if (!awaitable) return false;
    Ref it = awaitable_iter(awaitable.get(), ChatCoroutineType);
    if (!it) return false;
    c->run.delegate = it.release();
    return true;
}

// The attempt once its response is in: the answer, the success line and the
// result tuple (new reference), or nullptr with the error set.
inline PyObject *complete_attempt(ChatCoroutine *c, PyObject *response) {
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
    Ref line = text_with_number(msg::success_line, c->attempt + 1);
    if (!line) return nullptr;
    if (!print_line(c, line.get())) return nullptr;
    return PyTuple_Pack(2, content.get(), response);
}

// The attempt's except clause, with its exception pending: is it an
// LLMChatError (as the module name is bound now)? 1: caught, it is the
// exception being handled and `last_error`; 0: not caught, still pending;
// -1: the test itself failed, with its error pending.
inline int catch_chat_error(ChatCoroutine *c, vesk::HandledException &handled) {
    vesk::FetchedError pending;
    Ref exc = pending.take_value();
    if (!exc) return -1;
    // While the except clause is tested, the exception is the one handled.
    // (Should it not be caught, the run ends and drops it.)
    handled.set(exc.get());
    c->handling = true;
    Py_XSETREF(c->run.last_error, Py_NewRef(exc.get()));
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
        PyErr_SetString(PyExc_TypeError, msg::catch_not_exception);
        return -1;
    }
    if (!PyErr_GivenExceptionMatches(exc.get(), cls.get())) {
        end_handler(c, handled);
        vesk::reraise(exc.get());
        return 0;
    }
    return 1;
}

// Inside the handler: the failure line, then either the end of the loop
// (returns 0) or the pause begun with its iterator as the delegate (returns
// 1); -1 on error.
inline int report_failure(ChatCoroutine *c) {
    // "LLM chat failed on attempt N/" + str(max_tries) + ": " + str(exc)
    Ref head = text_with_number(msg::failure_line, c->attempt + 1);
    if (!head) return -1;
    Ref tries = Ref::steal(PyObject_Str(c->max_tries));
    if (!tries) return -1;
    Ref text = Ref::steal(PyObject_Str(c->run.last_error));
    if (!text) return -1;
    Ref parts = Ref::steal(
        PyTuple_Pack(5, head.get(), names::slash, tries.get(), names::colon_space, text.get()));
    if (!parts) return -1;
    Ref line = Ref::steal(PyUnicode_Join(names::empty, parts.get()));
    if (!line || !print_line(c, line.get())) return -1;
    if (static_cast<long long>(c->attempt) + 1 >= max_tries_value(c)) return 0;
    long delay = c->attempt >= 3 ? 8 : 1L << c->attempt;
    Ref asyncio = vesk::load_global(c->func, names::asyncio);
    if (!asyncio) return -1;
    Ref sleep = Ref::steal(PyObject_GetAttr(asyncio.get(), names::sleep));
    if (!sleep) return -1;
    Ref seconds = Ref::steal(PyLong_FromLong(delay));
    if (!seconds) return -1;
    Ref awaitable = Ref::steal(PyObject_CallOneArg(sleep.get(), seconds.get()));
    if (!awaitable) return -1;
    Ref it = awaitable_iter(awaitable.get(), ChatCoroutineType);
    if (!it) return -1;
    c->run.delegate = it.release();
    c->state = CoroState::Pausing;
    return 1;
}

// After the last attempt:
// raise LLMChatError("LLM chat failed after N attempts") from last_error.
inline void raise_final(ChatCoroutine *c) {
    Ref message = Ref::steal(PyUnicode_FromFormat(msg::failed_after, c->max_tries));
    raise_chat_error(c->func, message.get(), c->run.last_error);
}

// What resumes the body.
enum class Input {
    Send,    // a value sent in: forwarded to the delegate
    Value,   // the delegate has finished: the value is the await's result
    Thrown,  // an exception (pending) is raised at the point of suspension
};

// How the await the body stands at has gone on: after a value was sent to
// its delegate, or a throw() forwarded to it (the last two come from
// throw_into() alone).
enum class Awaited {
    Yielded,   // the delegate yielded: the coroutine yields the same
    Returned,  // the delegate returned: the await's value
    Raised,    // the await raised (pending), or GeneratorExit made the
               // delegate's close() fail: raised in the body
    Failed,    // the delegate's throw method could not be looked up (pending)
    NotTaken,  // no throw(), or closed by GeneratorExit: raise it in the body
};

// Sends `value` into the delegate. Yielded: *out is what it yielded.
// Returned: *result is the await's value. Raised: the error is pending. A
// delegate that has finished is dropped.
inline Awaited send_to_delegate(ChatCoroutine *c, PyObject *value, PyObject **out,
                                Ref *result) {
    PyObject *r = nullptr;
    PySendResult sent = PyIter_Send(c->run.delegate, value, &r);
    if (sent == PYGEN_NEXT) {
        *out = r;
        return Awaited::Yielded;
    }
    Py_CLEAR(c->run.delegate);
    if (sent == PYGEN_ERROR) return Awaited::Raised;
    *result = Ref::steal(r);
    return Awaited::Returned;
}

// A new attempt up to its first suspension.
inline Awaited attempt(ChatCoroutine *c, PyObject **out, Ref *result) {
    if (!begin_attempt(c)) return Awaited::Raised;
    return send_to_delegate(c, Py_None, out, result);
}

// The attempt has raised (pending): its except clause up to the pause. True
// once the pause has begun; false with the error that ends the run pending.
inline bool fail_attempt(ChatCoroutine *c, vesk::HandledException &handled) {
    Py_CLEAR(c->run.delegate);
    if (catch_chat_error(c, handled) <= 0) return false;
    int more = report_failure(c);
    if (more < 0) return false;
    if (more == 0) {
        end_handler(c, handled);
        raise_final(c);
        return false;
    }
    return true;
}

// An exception (pending) raised in the body where it stands at an await.
// From 3.12 on, as the host's await does, a StopIteration ends the await
// with its value as the result; any other exception, and every exception
// before 3.12, is raised there.
inline Awaited thrown_at_await(ChatCoroutine *c, Ref *result) {
    if (!vesk::kAwaitTakesStopIteration || !PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return Awaited::Raised;
    }
    Ref stop = vesk::FetchedError().take_value();
    if (!stop) return Awaited::Raised;
    if (!PyErr_GivenExceptionMatches(stop.get(), PyExc_StopIteration)) {
        vesk::reraise(stop.get());  // what making the instance raised instead
        return Awaited::Raised;
    }
    Py_CLEAR(c->run.delegate);
    *result = Ref::hold(vesk::stop_iteration_value(stop.get()));
    if (!*result) *result = Ref::hold(Py_None);
    return Awaited::Returned;
}

// Runs the body from where it stands until it yields (*out: the yielded
// value), returns (*out: the result) or raises. The caller has checked that
// the coroutine is neither running nor finished.
inline PySendResult advance(ChatCoroutine *c, vesk::HandledException &handled, Input input,
                            PyObject *value, PyObject **out) {
    Ref result;  // the value of the await that has ended
    Awaited awaited;
    switch (c->state) {
        case CoroState::Created:
            if (input == Input::Thrown) {
                if (vesk::kThrowBeforeStartUnchanged) {
                    finish(c, handled);
                    return PYGEN_ERROR;
                }
                return finish_error(c, handled);
            }
            if (value != Py_None) {
                PyErr_SetString(PyExc_TypeError, msg::send_before_start);
                return finish_error(c, handled);
            }
            if (!start_run(c)) return finish_error(c, handled);
            awaited = attempt(c, out, &result);
            break;
        case CoroState::WaitResponse:
        case CoroState::Pausing:
            if (input == Input::Send) {
                awaited = send_to_delegate(c, value, out, &result);
            } else if (input == Input::Value) {
                result = Ref::hold(value);
                awaited = Awaited::Returned;
            } else {
                awaited = thrown_at_await(c, &result);
            }
            break;
        default:
            PyErr_SetString(PyExc_SystemError, msg::not_resumable);
            return PYGEN_ERROR;
    }
    // One await ends per round, until one yields.
    for (;;) {
        if (awaited == Awaited::Yielded) return PYGEN_NEXT;
        if (c->state == CoroState::WaitResponse) {
            if (awaited == Awaited::Returned) {
                PyObject *done = complete_attempt(c, result.get());
                if (done != nullptr) {
                    finish(c, handled);
                    *out = done;
                    return PYGEN_RETURN;
                }
            }
            if (!fail_attempt(c, handled)) return finish_error(c, handled);
            awaited = send_to_delegate(c, Py_None, out, &result);
        } else {  // the pause
            if (awaited == Awaited::Raised) return finish_error(c, handled);
            // The handler of the failed attempt ends with the pause.
            end_handler(c, handled);
            result.reset();
            c->attempt++;
            awaited = attempt(c, out, &result);
        }
    }
}

}  // namespace
