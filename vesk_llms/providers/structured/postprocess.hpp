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

// What the first stage does with a text when the object found as
// ast.literal_eval is the host's own function.
enum class LiteralAction {
    Native,    // evaluate it here
    CallHost,  // call the function
    Fail,      // count the stage failed without the call
};

// The decision, from what the native reader found (`scanned`, read only
// when `same`: nothing the function depends on has changed) and whether
// the host could evaluate the text's nesting on this thread's recursion
// limit (`room`):
//   same, room, Native                          -> Native
//   a literal's shape within this stack's depth -> CallHost (it may succeed)
//   otherwise, when the host's parser fits this thread's stack and
//     !same or !room (the host decides), or it may warn -> CallHost
//   otherwise                                   -> Fail (the host would
//     fail too, without a warning)
// `rejected_at`: for a Reject, where the token the host rejects starts.
inline LiteralAction literal_action(PyObject *text, bool same, bool room, LiteralScan scanned,
                                    Py_ssize_t rejected_at) {
    if (same && room && scanned == LiteralScan::Native) return LiteralAction::Native;
    if (scanned != LiteralScan::Reject && literal_shape(text, literal_depth_limit())) {
        return LiteralAction::CallHost;
    }
    if (scanned != LiteralScan::Reject) rejected_at = 0;
    bool ask = !same || !room || may_warn(text, rejected_at);
    return ask && host_parse_fits_stack(text) ? LiteralAction::CallHost : LiteralAction::Fail;
}

// The first stage with the host's own literal_eval `fn` (`same` as
// literal_host_unchanged() found). The native reader builds the value while
// it reads; where building fails, the text is read again without building,
// so that the decision is the one the whole text gives.
inline Ref literal_stage(LiteralHost *host, bool same, PyObject *fn, PyObject *text) {
    LiteralScan scanned = LiteralScan::Defer;
    Py_ssize_t rejected_at = 0;  // the tokens before it cannot make the host's parser warn
    int deepest = 0;
    Ref value;
    if (same) {
        scanned = read_literal(text, &rejected_at, &deepest, &value);
        if (scanned == LiteralScan::Failed) {
            PyErr_Clear();
            scanned = scan_literal(text, &rejected_at, &deepest);
        }
    }
    const bool room = literal_recursion_fits(deepest);
    switch (literal_action(text, same, room, scanned, rejected_at)) {
        case LiteralAction::Native:
            if (!value) {  // the host's evaluation fails too
                (void)audit_compile(host, text);  // its call would have raised it first
                return Ref();
            }
            if (audit_compile(host, text) < 0) return Ref();
            return value;
        case LiteralAction::CallHost:
            value.reset();
            return Ref::steal(PyObject_CallOneArg(fn, text));
        case LiteralAction::Fail:
            break;
    }
    value.reset();
    if (same && room) (void)audit_compile(host, text);
    return Ref();
}

// module.attr(text) for the parser `attr` of the module name `module`, both
// looked up now. Empty when the stage fails: with the error set when any of
// it raised, with none when the host's parser is spared a text it could only
// reject (or could not take on this thread's stack).
inline Ref run_parser(Function *self, PyObject *module_name, PyObject *attr, PyObject *text,
                      bool literal) {
    Ref module = vesk::load_global(self, module_name);
    if (!module) return Ref();
    Ref parse = Ref::steal(PyObject_GetAttr(module.get(), attr));
    if (!parse) return Ref();
    if (literal) {
        LiteralHost *host = literal_host_of(self->captured);
        int same = host != nullptr ? literal_host_unchanged(host, module.get(), parse.get()) : 0;
        if (same < 0) return Ref();
        if (same) return literal_stage(host, true, parse.get(), text);
        int own = is_module_function(parse.get(), names::ast, "literal_eval");
        if (own < 0) return Ref();
        if (own) return literal_stage(host, false, parse.get(), text);
    } else {
        int fits = json_fits_stack(parse.get(), text);
        if (fits <= 0) return Ref();
    }
    return Ref::steal(PyObject_CallOneArg(parse.get(), text));
}

inline PyObject *llm_postprocess(Function *self, PyObject *const *args) {
    PyObject *response = args[0];  // borrowed
    if (!vesk::check_exact(response, &PyUnicode_Type, "response")) return nullptr;
    Ref text = clean_response(response);
    if (!text) return nullptr;

    Ref result = run_parser(self, names::ast, names::literal_eval, text.get(), true);
    if (result) return result.release();
    PyErr_Clear();
    result = run_parser(self, names::json, names::loads, text.get(), false);
    if (result) return result.release();
    PyErr_Clear();
    return text.release();
}

}  // namespace
