// _build_chat_payload(prompt, *, model, temperature, enable_thinking): the
// request body of a chat completion.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "chat_names.hpp"
#include "convert.hpp"
#include "function.hpp"
#include "ref.hpp"

namespace {

using vesk::Function;
using vesk::Ref;

// The chat request body; the arguments must already be checked.
inline PyObject *make_chat_payload(PyObject *prompt, PyObject *model, double temperature,
                                   bool enable_thinking) {
    // PyDict_SetItem takes its own reference to each key and value, so the borrowed prompt stays
    // the caller's, and the Ref drops the half-filled dict on an early return.
    Ref message = Ref::steal(PyDict_New());
    if (!message || PyDict_SetItem(message.get(), names::role, names::user) < 0 ||
        PyDict_SetItem(message.get(), names::content, prompt) < 0) {
        return nullptr;
    }
    // The one slot is NULL until it is filled below, with nothing that can fail in between.
    Ref messages = Ref::steal(PyList_New(1));
    if (!messages) return nullptr;
    // PyList_SET_ITEM steals the reference, hence release(): a plain get() would leave two owners
    // of one count.
    PyList_SET_ITEM(messages.get(), 0, message.release());
    Ref temp = Ref::steal(PyFloat_FromDouble(temperature));
    if (!temp) return nullptr;
    Ref body = Ref::steal(PyDict_New());
    // A dict keeps insertion order, so iterating the body gives model, messages, enable_thinking,
    // temperature.
    if (!body || PyDict_SetItem(body.get(), names::model, model) < 0 ||
        PyDict_SetItem(body.get(), names::messages, messages.get()) < 0 ||
        PyDict_SetItem(body.get(), names::enable_thinking,
                       enable_thinking ? Py_True : Py_False) < 0 ||
        PyDict_SetItem(body.get(), names::temperature, temp.get()) < 0) {
        return nullptr;
    }
    return body.release();
}

#define BUILD_CHAT_PAYLOAD_PARAMS(X)                                \
    X(prompt, vesk::kPositionalOrKeyword, "str", vesk::kRequired)   \
    X(model, vesk::kKeywordOnly, "str", vesk::kRequired)            \
    X(temperature, vesk::kKeywordOnly, "float", vesk::kRequired)    \
    X(enable_thinking, vesk::kKeywordOnly, "bool", vesk::kRequired)
VESK_PARAMS(build_chat_payload_args, BUILD_CHAT_PAYLOAD_PARAMS)

inline PyObject *build_chat_payload(Function *, PyObject *const *args) {
    namespace a = build_chat_payload_args;
    PyObject *prompt = args[a::prompt], *model = args[a::model];  // borrowed
    double temperature;
    // With several bad arguments the first failing test decides the error: temperature,
    // enable_thinking, prompt, then model.
    if (!vesk::to_double(args[a::temperature], &temperature)) return nullptr;
    int enable_thinking = vesk::truth(args[a::enable_thinking]);
    // This test must come before the != 0 below, which would turn a failure's -1 into true.
    if (enable_thinking < 0) return nullptr;
    // make_chat_payload does no type checks itself, so both strings have to pass here first.
    if (!vesk::check_exact(prompt, &PyUnicode_Type, "prompt")) return nullptr;
    if (!vesk::check_exact(model, &PyUnicode_Type, "model")) return nullptr;
    return make_chat_payload(prompt, model, temperature, enable_thinking != 0);
}

}  // namespace
