// llm_postprocess(response): a model's answer cleaned, then parsed as a
// literal or as JSON where it can be, else the cleaned text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../chat_names.hpp"
#include "clean.hpp"
#include "convert.hpp"
#include "function.hpp"
#include "../host_function.hpp"
#include "host_limits.hpp"
#include "json_guard.hpp"
#include "literal_eval.hpp"
#include "literal_guard.hpp"
#include "literal_host.hpp"
#include "ref.hpp"

namespace {

using vesk::Function;
using vesk::Ref;

// Which function the first stage found as ast.literal_eval.
enum class LiteralFn {
    AsTaken,  // the host's own, with everything it depends on as taken at import
    Changed,  // the host's own (ast's literal_eval), something it depends on changed
    Other,    // any other callable
};

// What the first stage does with a text.
enum class LiteralAction {
    Native,  // gives the value read here
    Call,    // calls the function
    Fail,    // counts the stage failed without the call
};

struct LiteralDecision {
    LiteralAction action;
    bool event;  // raises here the audit event that the call would raise first
};

// The first stage's decision, from the function found (fn), the native
// reader's verdict (read: Native, Reject or Defer; only for AsTaken), room
// (the thread's recursion limit has room for the host's evaluation of the
// text's nesting), shape (literal_shape() within this stack's depth: it
// may be a literal), warn (may_warn(): the host's parser may warn on the
// way) and fits (host_parse_fits_stack(): the host's parser can take the
// text on this stack). The first row that holds decides:
//
//   fn        read     room  shape  warn  fits | action  event
//   Other     .        .     .      .     .    | Call    -
//   AsTaken   Native   yes   .      .     .    | Native  yes
//   .         ¬Reject  .     yes    .     .    | Call    -
//   Changed   .        .     .      .     yes  | Call    -
//   AsTaken   .        no    .      .     yes  | Call    -
//   AsTaken   .        yes   .      yes   yes  | Call    -
//   AsTaken   .        yes   .      .     .    | Fail    yes
//   .         .        .     .      .     .    | Fail    -
//
// A Native whose value could not be built fails too, with its event, as
// the host's evaluation does. Where the stage fails without the call, the
// host would have failed too, without a warning (or could not be run on
// this stack). The event column: the rows answered here for the function
// as taken, with room, are the ones where its call would have raised the
// event first (in compile(), before parsing); every other row raises none
// here (a call raises its own). `rejected_at`: for a Reject, where the
// token the host's tokenizer rejects starts (nothing before it can make it
// warn).
inline LiteralDecision literal_decision(PyObject *text, LiteralFn fn, LiteralScan read, bool room,
                                        Py_ssize_t rejected_at) {
    // The scans run only where their row is reached (the rows that ask
    // whether the host fits exclude each other: one scan at most).
    const bool as_taken = fn == LiteralFn::AsTaken, changed = fn == LiteralFn::Changed;
    auto shape = [&] { return literal_shape(text, literal_depth_limit()); };
    auto warn = [&] { return may_warn(text, read == LiteralScan::Reject ? rejected_at : 0); };
    auto fits = [&] { return host_parse_fits_stack(text); };
    constexpr LiteralAction Native = LiteralAction::Native, Call = LiteralAction::Call,
                            Fail = LiteralAction::Fail;

    if (fn == LiteralFn::Other)                           return {Call, false};
    if (as_taken && read == LiteralScan::Native && room)  return {Native, true};
    if (read != LiteralScan::Reject && shape())           return {Call, false};
    if (changed && fits())                                return {Call, false};
    if (as_taken && !room && fits())                      return {Call, false};
    if (as_taken && room && warn() && fits())             return {Call, false};
    if (as_taken && room)                                 return {Fail, true};
    return {Fail, false};
}

// The first stage with the function `fn` found as ast.literal_eval of the
// module `module`. The native reader builds the value while it reads, from
// the cleaned characters; the text is made a str only for the rows that
// need one (empty with the error set, and text.failed(), where it could not
// be made).
inline Ref literal_stage(Function *self, PyObject *module, PyObject *fn, CleanText &text) {
    LiteralHost *host = literal_host_of(self->captured);
    int same = host != nullptr ? literal_host_unchanged(host, module, fn) : 0;
    if (same < 0) return Ref();
    LiteralFn found = LiteralFn::AsTaken;
    if (!same) {
        int own = is_module_function(fn, names::ast, "literal_eval");
        if (own < 0) return Ref();
        found = own ? LiteralFn::Changed : LiteralFn::Other;
    }
    LiteralScan read = LiteralScan::Defer;
    Py_ssize_t rejected_at = 0;
    int deepest = 0;
    Ref value;
    if (found == LiteralFn::AsTaken) {
        read = read_literal(text.kind(), text.data(), text.length(), text.ascii(), &rejected_at,
                            &deepest, &value);
    }
    const bool room = found == LiteralFn::AsTaken && literal_recursion_fits(deepest);
    if (found == LiteralFn::AsTaken && read == LiteralScan::Native && room) {
        // The decision's Native row, with its event. A text read here holds
        // no NUL and starts with no blank: ASCII is the source's UTF-8 as it
        // stands. An empty value (one that could not be built) fails the
        // stage after the event, as the host's evaluation fails.
        if (text.ascii()) {
            if (PySys_Audit("compile", "yO", static_cast<const char *>(text.data()),
                            host->filename) < 0) {
                return Ref();
            }
            return value;
        }
        PyObject *source = text.str();
        if (source == nullptr || audit_compile(host, source) < 0) return Ref();
        return value;
    }
    value.reset();
    PyObject *source = text.str();
    if (source == nullptr) return Ref();
    const LiteralDecision decision = literal_decision(source, found, read, room, rejected_at);
    if (decision.action == LiteralAction::Call) return Ref::steal(PyObject_CallOneArg(fn, source));
    if (decision.event && audit_compile(host, source) < 0) return Ref();
    return Ref();  // Fail: the stage failed
}

// getattr(module, attr): for a plain module, the entry of its namespace,
// which is what the generic lookup finds (the module type has no attribute
// of the parsers' names); the generic lookup for any other object, and
// where the namespace has no such entry.
// *in_namespace: found so (nothing ran on the way).
inline Ref parser_attr(PyObject *module, PyObject *attr, bool *in_namespace) {
    *in_namespace = false;
    if (Py_TYPE(module) == &PyModule_Type) {
        PyObject *dict = PyModule_GetDict(module);  // borrowed
        if (dict != nullptr) {
            PyObject *found = PyDict_GetItemWithError(dict, attr);  // borrowed
            if (found != nullptr) {
                *in_namespace = true;
                return Ref::hold(found);
            }
            if (PyErr_Occurred()) return Ref();
        }
    }
    return Ref::steal(PyObject_GetAttr(module, attr));
}

// module.attr(text) for the parser `attr` of the module name `module`, both
// looked up now. Empty when the stage fails: with the error set when any of
// it raised, with none when the host's parser is spared a text it could only
// reject (or could not take on this thread's stack).
inline Ref run_parser(Function *self, PyObject *module_name, PyObject *attr, CleanText &text) {
    Ref module = vesk::load_global(self, module_name);
    if (!module) return Ref();
    bool in_namespace = false;
    if (module_name == names::ast) {
        // The host's literal_eval, while the ast module's namespace stands
        // as it was when last found to hold it, is known without a lookup.
        LiteralHost *host = literal_host_of(self->captured);
        PyObject *known = host != nullptr ? literal_eval_known(host, module.get()) : nullptr;
        if (known != nullptr) {
            Ref fn = Ref::hold(known);
            return literal_stage(self, module.get(), fn.get(), text);
        }
        Ref parse = parser_attr(module.get(), attr, &in_namespace);
        if (!parse) return Ref();
        if (host != nullptr && in_namespace) literal_eval_found(host, module.get(), parse.get());
        return literal_stage(self, module.get(), parse.get(), text);
    }
    Ref parse = parser_attr(module.get(), attr, &in_namespace);
    if (!parse) return Ref();
    PyObject *source = text.str();
    if (source == nullptr) return Ref();
    if (json_fits_stack(parse.get(), source) <= 0) return Ref();
    return Ref::steal(PyObject_CallOneArg(parse.get(), source));
}

inline PyObject *llm_postprocess(Function *self, PyObject *const *args) {
    PyObject *response = args[0];  // borrowed
    if (!vesk::check_exact(response, &PyUnicode_Type, "response")) return nullptr;
    CleanText text;
    if (!text.clean(response)) return nullptr;

    // A text that could not be made a str fails the call (as the cleaning
    // would): there is nothing to fall back to.
    Ref result = run_parser(self, names::ast, names::literal_eval, text);
    if (result) return result.release();
    if (text.failed()) return nullptr;
    PyErr_Clear();
    result = run_parser(self, names::json, names::loads, text);
    if (result) return result.release();
    if (text.failed()) return nullptr;
    PyErr_Clear();
    return text.take().release();
}

}  // namespace
