// _extract_chat_content(response): the text of an OpenAI-compatible chat
// completion response, or LLMChatError saying why there is none.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "chat_error.hpp"
#include "chat_names.hpp"
#include "convert.hpp"
#include "exc_state.hpp"
#include "function.hpp"
#include "mapping_memo.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace {

using vesk::Function;
using vesk::Ref;

// `prefix` followed by str(format(value, "")), as an f-string would join it.
inline Ref join_formatted(PyObject *prefix, PyObject *value) {
    Ref text = Ref::steal(PyObject_Format(value, names::empty));
    if (!text) return Ref();
    return Ref::steal(PyUnicode_Concat(prefix, text.get()));
}

// `prefix` followed by the __name__ of the type of `obj`.
inline Ref join_type_name(PyObject *prefix, PyObject *obj) {
    Ref name = Ref::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(obj)), vesk::names::dunder_name));
    if (!name) return Ref();
    return join_formatted(prefix, name.get());
}

// The LLMChatError that reports a failed call.
inline PyObject *raise_error_report(Function *self, PyObject *response) {
    Ref status = Ref::steal(PyObject_CallMethodOneArg(response, names::get, names::status));
    if (!status) return nullptr;
    Ref head = join_formatted(names::msg_request_failed, status.get());
    if (!head) return nullptr;
    Ref error = Ref::steal(PyObject_GetItem(response, names::error));
    if (!error) return nullptr;
    Ref error_text = Ref::steal(PyObject_Repr(error.get()));
    if (!error_text) return nullptr;
    Ref middle = Ref::steal(PyUnicode_Concat(head.get(), names::error_separator));
    if (!middle) return nullptr;
    Ref message = Ref::steal(PyUnicode_Concat(middle.get(), error_text.get()));
    return raise_chat_error(self, message.get());
}

// The content lookup failed with the pending KeyError, IndexError or
// TypeError: what `except ... as exc: raise LLMChatError(...) from exc` does.
// The caught exception is the one being handled while the message is made,
// so anything raised there (repr, the class lookup, its call) is chained to
// it as the interpreter would chain it.
inline PyObject *raise_lookup_failure(Function *self, PyObject *response) {
    Ref caught = vesk::FetchedError().take_value();
    if (!caught) return nullptr;
    struct Handling {
        vesk::HandledException item;
        ~Handling() { item.clear(); }  // after the scope below has popped it
    } handling;
    handling.item.set(caught.get());
    vesk::HandledScope scope(handling.item);
    Ref text = Ref::steal(PyObject_Repr(response));
    if (!text) return nullptr;
    Ref message = Ref::steal(PyUnicode_Concat(names::msg_no_content, text.get()));
    return raise_chat_error(self, message.get(), caught.get());
}

// obj[key] as the object's own item access gives it. An exact dict that
// holds the key, and an exact list with a first item for the int 0, are
// read directly: their item access would find the same item and run no
// other code. Everything else, misses included, takes PyObject_GetItem.
inline Ref item_of(PyObject *obj, PyObject *key) {
    if (PyDict_CheckExact(obj)) {
        PyObject *found = PyDict_GetItemWithError(obj, key);  // borrowed
        if (found != nullptr) return Ref::hold(found);
        if (PyErr_Occurred()) return Ref();
    } else if (key == names::zero && PyList_CheckExact(obj) && PyList_GET_SIZE(obj) > 0) {
        return Ref::hold(PyList_GET_ITEM(obj, 0));
    }
    return Ref::steal(PyObject_GetItem(obj, key));
}

// response["choices"][0]["message"]["content"], each by the object's own
// item access. Empty with the error set; a KeyError, IndexError or TypeError
// has already been turned into LLMChatError.
inline Ref lookup_content(Function *self, PyObject *response) {
    PyObject *const keys[4] = {names::choices, names::zero, names::message, names::content};
    Ref value = Ref::hold(response);
    for (PyObject *key : keys) {
        value = item_of(value.get(), key);
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_KeyError) ||
                PyErr_ExceptionMatches(PyExc_IndexError) ||
                PyErr_ExceptionMatches(PyExc_TypeError)) {
                raise_lookup_failure(self, response);
            }
            return Ref();
        }
    }
    return value;
}

// Truth value of content.strip(): 1, 0, or -1 with an error set. The
// built-in str.strip cannot be replaced, so for an exact str the test reads
// the characters (same whitespace rule, no copy); anything else gets its own
// strip method called by name.
inline int strip_is_true(PyObject *content) {
    if (PyUnicode_CheckExact(content)) {
        if (PyUnicode_READY(content) < 0) return -1;
        const int kind = PyUnicode_KIND(content);
        const void *data = PyUnicode_DATA(content);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(content);
        for (Py_ssize_t i = 0; i < n; i++) {
            if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return 1;
        }
        return 0;
    }
    Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(content, names::strip));
    if (!stripped) return -1;
    return PyObject_IsTrue(stripped.get());
}

#define EXTRACT_CHAT_CONTENT_PARAMS(X) \
    X(response, vesk::kPositionalOrKeyword, "Any", vesk::kRequired)
VESK_PARAMS(extract_chat_content_args, EXTRACT_CHAT_CONTENT_PARAMS)

inline PyObject *extract_chat_content(Function *self, PyObject *const *args) {
    PyObject *response = args[extract_chat_content_args::response];  // borrowed

    // 1. Mapping test, through the module name at each call.
    Ref mapping = vesk::load_global(self, names::Mapping);
    if (!mapping) return nullptr;
    int mapped = is_mapping(response, mapping.get());
    if (mapped < 0) return nullptr;
    if (!mapped) {
        Ref message = join_type_name(names::msg_not_mapping, response);
        return raise_chat_error(self, message.get());
    }

    // 2. An "error" member, whatever its value, reports a failed call.
    int has_error = PyDict_CheckExact(response) ? PyDict_Contains(response, names::error)
                                                : PySequence_Contains(response, names::error);
    if (has_error < 0) return nullptr;
    if (has_error) return raise_error_report(self, response);

    // 3. The content.
    Ref content = lookup_content(self, response);
    if (!content) return nullptr;

    // 4. Text only (str subclasses pass here, and fail the return type).
    int is_text = PyObject_IsInstance(content.get(), reinterpret_cast<PyObject *>(&PyUnicode_Type));
    if (is_text < 0) return nullptr;
    if (!is_text) {
        Ref message = join_type_name(names::msg_content_type, content.get());
        return raise_chat_error(self, message.get());
    }

    // 5. Not blank.
    int filled = strip_is_true(content.get());
    if (filled < 0) return nullptr;
    if (!filled) return raise_chat_error(self, names::msg_blank_content);

    // 6. The content object itself.
    return vesk::return_exact(content.release(), &PyUnicode_Type);
}

}  // namespace
