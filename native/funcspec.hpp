// A callable described statically (FuncSpec, with its parameter table) and
// the function object made of it (Function).
//
// A parameter table is an X-macro list of (name, kind, annotation text,
// default) entries in parameter order; VESK_PARAMS(ns, LIST) turns it into
// the table `ns::params` of a FuncSpec, the number `ns::count` and one
// position per parameter, `ns::name`, by which a body reads its argument:
// a new parameter is one more entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>

#define VESK_PARAM_POSITION_(name, kind, annotation, dflt) name,
#define VESK_PARAM_ENTRY_(name, kind, annotation, dflt) {#name, kind, annotation, dflt},
#define VESK_PARAMS(ns, LIST)                                        \
    namespace ns {                                                   \
    enum Position : int { LIST(VESK_PARAM_POSITION_) count };        \
    inline const ::vesk::Param params[] = {LIST(VESK_PARAM_ENTRY_)}; \
    }

namespace vesk {

constexpr int kMaxParams = 8;
constexpr int kGlobalsSeen = 6;  // names a body looks up, at most, kept by load_global

enum class ParamKind { PositionalOrKeyword, KeywordOnly };
constexpr ParamKind kPositionalOrKeyword = ParamKind::PositionalOrKeyword;
constexpr ParamKind kKeywordOnly = ParamKind::KeywordOnly;

// A parameter's default value, described statically and made at import.
struct Default {
    enum Tag { Required, None, False, Int, Float, Str } tag;
    long long i;
    double f;
    const char *s;
};
constexpr Default kRequired{Default::Required, 0, 0.0, nullptr};
constexpr Default kDefaultNone{Default::None, 0, 0.0, nullptr};
constexpr Default kDefaultFalse{Default::False, 0, 0.0, nullptr};
constexpr Default default_int(long long v) { return Default{Default::Int, v, 0.0, nullptr}; }
constexpr Default default_float(double v) { return Default{Default::Float, 0, v, nullptr}; }
constexpr Default default_str(const char *v) { return Default{Default::Str, 0, 0.0, v}; }

struct Param {
    const char *name;
    ParamKind kind;
    const char *annotation;  // nullptr: not annotated
    Default dflt;
};

struct Function;

// The body of a callable. `args` holds one borrowed reference per parameter,
// in parameter order, defaults filled in. Returns a new reference or nullptr
// with an exception set.
using Body = PyObject *(*)(Function *self, PyObject *const *args);

struct FuncSpec {
    const char *name;
    const char *doc;  // nullptr: no docstring
    const Param *params;
    int nparams;
    const char *return_annotation;  // nullptr: no return annotation
    Body body;
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FuncSpec *spec;
    int npositional;                  // positional-or-keyword parameters
    PyObject *names[kMaxParams];      // interned parameter names
    PyObject *defaults[kMaxParams];   // default in effect, nullptr if required
    PyObject *name;                   // __name__
    PyObject *qualname;               // __qualname__
    PyObject *module;                 // __module__
    PyObject *doc;                    // __doc__
    PyObject *annotations;            // __annotations__
    PyObject *defaults_attr;          // __defaults__ as shown
    PyObject *kwdefaults_attr;        // __kwdefaults__ as shown
    PyObject *globals;                // the module's namespace
    PyObject *builtins;               // fallback namespace for global lookups
    PyObject *signature;              // cached inspect.Signature, built on demand
    PyObject *captured;               // an object the body takes from import time
    PyObject *dict;                   // instance __dict__
    PyObject *weakreflist;
    // The keyword names of the last call bound without error, with its
    // number of positional arguments and the parameter each keyword bound:
    // a call site passes the same tuple at each call, and the same tuple
    // with the same count binds the same way.
    PyObject *seen_kwnames;
    Py_ssize_t seen_nargs;
    signed char seen_slots[kMaxParams];
    // Globals found in the module namespace, each with the namespace's
    // version tag then (compat.hpp): while the tag is the same the
    // namespace is unchanged and still holds the value, borrowed here.
    struct GlobalSeen {
        PyObject *name;
        uint64_t version;
        PyObject *value;
    } globals_seen[kGlobalsSeen];
    unsigned globals_seen_next;  // the entry a new name takes
};

}  // namespace vesk
