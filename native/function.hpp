// The function object type that every callable of our modules is made of.
//
// A `FuncSpec` (funcspec.hpp) describes one callable statically: its name,
// docstring, parameters (positional-or-keyword ones first, then keyword-only
// ones, each with its annotation text and default) and the C++ body.
// `add_function` turns it into a `Function` object bound to a module's
// namespace.
//
// Calls come in through vectorcall (or tp_call with a keyword dict) and are
// bound exactly as the interpreter binds a Python function with the same
// signature (binding.hpp), reporting binding faults in the same order:
// keywords left to right, then too many positional arguments, then the
// first unbound positional-or-keyword parameter, then the first missing
// keyword-only one. The body then receives the bound arguments in parameter
// order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <stddef.h>

#include "binding.hpp"
#include "compat.hpp"
#include "funcspec.hpp"
#include "guard.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace vesk {

// ---------------------------------------------------------------------------
// Late-bound global lookup

// Looks `name` up in the function's module namespace, then in the builtins,
// as a global name lookup does. New reference, or an empty Ref with NameError
// (or the lookup's own error) set. A name found in the module namespace is
// kept with the namespace's version: found again without a lookup while
// the namespace has not changed. (Without version tags, 3.12 on, every
// lookup is made: kDictVersions.)
inline Ref load_global(Function *f, PyObject *name) {
    if (f->globals == nullptr || f->builtins == nullptr) {
        PyErr_SetString(PyExc_SystemError, "function namespace has been cleared");
        return Ref();
    }
    const uint64_t version = dict_version(f->globals);
    Function::GlobalSeen *seen = nullptr;
    for (Function::GlobalSeen &entry : f->globals_seen) {
        if (!kDictVersions) break;
        if (entry.name == name) {
            if (entry.version == version && version != 0) return Ref::hold(entry.value);
            seen = &entry;
            break;
        }
    }
    PyObject *v = PyDict_GetItemWithError(f->globals, name);  // borrowed
    if (v == nullptr) {
        if (PyErr_Occurred()) return Ref();
        v = PyDict_GetItemWithError(f->builtins, name);  // borrowed
        if (v == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            }
            return Ref();
        }
        return Ref::hold(v);
    }
    if (kDictVersions && version != 0) {
        if (seen == nullptr) {
            seen = &f->globals_seen[f->globals_seen_next];
            f->globals_seen_next = (f->globals_seen_next + 1) % kGlobalsSeen;
        }
        // The version read before the lookup: if the lookup ran code that
        // changed the namespace (a key of its own type, with its own
        // __eq__), the entry never matches again.
        *seen = Function::GlobalSeen{name, version, v};
    }
    return Ref::hold(v);
}

// Attribute setter for a slot whose value must be of one kind (`ok`), or
// None where `allow_none`; `message` is the TypeError otherwise.
inline int set_checked(PyObject **slot, PyObject *value, bool ok, bool allow_none,
                       const char *message) {
    if (value == nullptr || !(ok || (allow_none && value == Py_None))) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

namespace detail {

// Runs the body with strong references to the bound arguments that could
// go while it runs: those of `held`, one bit per parameter. The values of
// a vectorcall's array are the caller's for the length of the call; a
// default lives as long as the function, which its caller may hold only
// through a name the body can rebind; a value of a keyword dict, as long
// as the dict does not change. Each call is one link of a possible native
// call chain (guard.hpp).
inline PyObject *run_body(Function *f, PyObject **bound, unsigned held) {
    if (f->globals == nullptr) {  // reached from a finalizer after a GC clear
        PyErr_SetString(PyExc_SystemError, "function namespace has been cleared");
        return nullptr;
    }
    PyThreadState *ts = enter_call();
    if (ts == nullptr) return nullptr;
    for (unsigned m = held; m != 0; m &= m - 1) Py_INCREF(bound[__builtin_ctz(m)]);
    PyObject *result = f->spec->body(f, bound);
    for (unsigned m = held; m != 0; m &= m - 1) Py_DECREF(bound[__builtin_ctz(m)]);
    leave_call(ts);
    return result;
}

inline PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    Function *f = reinterpret_cast<Function *>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const int nparams = f->spec->nparams;
    PyObject *bound[kMaxParams] = {};
    copy_positionals(f, args, nargs, bound);
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw > 0 && !bind_keywords(f, kwnames, args + nargs, nargs, bound)) return nullptr;
    // Every parameter bound already (the keywords bound each a parameter of
    // its own after the positionals): nothing left to check or fill in.
    const bool complete = nargs <= f->npositional && nargs + nkw == nparams;
    unsigned from_defaults = 0;
    if (!complete && !finish_binding(f, nargs, nkw > 0, bound, &from_defaults)) return nullptr;
    return run_body(f, bound, from_defaults);
}

// tp_call: the keyword dict is bound as it stands, so a key that is not a
// string gets our own message.
inline PyObject *function_call(PyObject *callable, PyObject *args, PyObject *kwargs) {
    Function *f = reinterpret_cast<Function *>(callable);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject *bound[kMaxParams] = {};
    copy_positionals(f, &PyTuple_GET_ITEM(args, 0), nargs, bound);
    bool had_keywords = false;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;  // borrowed
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            had_keywords = true;
            if (bind_keyword(f, key, value, bound) < 0) return nullptr;
        }
    }
    unsigned from_defaults = 0;
    if (!finish_binding(f, nargs, had_keywords, bound, &from_defaults)) return nullptr;
    return run_body(f, bound, (1u << f->spec->nparams) - 1);
}

// ---------------------------------------------------------------------------
// Object protocol

inline int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Function *f = reinterpret_cast<Function *>(self);
    Py_VISIT(Py_TYPE(self));
    for (int i = 0; i < kMaxParams; i++) {
        Py_VISIT(f->names[i]);
        Py_VISIT(f->defaults[i]);
    }
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults_attr);
    Py_VISIT(f->kwdefaults_attr);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->signature);
    Py_VISIT(f->captured);
    Py_VISIT(f->dict);
    return 0;
}

// Parameter names and defaults (strings and numbers) take no part in
// cycles; they stay until dealloc, so binding keeps working after a clear.
inline void clear_parameters(Function *f) {
    for (int i = 0; i < kMaxParams; i++) {
        Py_CLEAR(f->names[i]);
        Py_CLEAR(f->defaults[i]);
    }
    Py_CLEAR(f->seen_kwnames);
}

inline int function_clear(PyObject *self) {
    Function *f = reinterpret_cast<Function *>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults_attr);
    Py_CLEAR(f->kwdefaults_attr);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->captured);
    Py_CLEAR(f->dict);
    return 0;
}

inline void function_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Function *f = reinterpret_cast<Function *>(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    clear_parameters(f);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// The attributes below read fields that a GC clear empties; a cleared
// function still answers (with its spec's name, or None) instead of
// dereferencing them.

inline PyObject *function_repr(PyObject *self) {
    Function *f = reinterpret_cast<Function *>(self);
    if (f->qualname == nullptr) {
        return PyUnicode_FromFormat("<function %s at %p>", f->spec->name, self);
    }
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Pickled by reference: the qualified name, found again in __module__.
inline PyObject *function_reduce(PyObject *self, PyObject *) {
    Function *f = reinterpret_cast<Function *>(self);
    if (f->qualname == nullptr) return PyUnicode_FromString(f->spec->name);
    return Py_NewRef(f->qualname);
}

// Found through a class or an instance the function stays itself, unbound,
// as a built-in function does. Having __get__ makes inspect count it as a
// routine, so pydoc and help() document it with its signature.
inline PyObject *function_descr_get(PyObject *self, PyObject *, PyObject *) {
    Py_INCREF(self);
    return self;
}

inline PyObject *get_name(PyObject *self, void *) {
    return new_ref_or_none(reinterpret_cast<Function *>(self)->name);
}
inline PyObject *get_qualname(PyObject *self, void *) {
    return new_ref_or_none(reinterpret_cast<Function *>(self)->qualname);
}

inline int set_name(PyObject *self, PyObject *value, void *) {
    return set_checked(&reinterpret_cast<Function *>(self)->name, value,
                       value != nullptr && PyUnicode_Check(value), false,
                       "__name__ must be set to a string object");
}
inline int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_checked(&reinterpret_cast<Function *>(self)->qualname, value,
                       value != nullptr && PyUnicode_Check(value), false,
                       "__qualname__ must be set to a string object");
}

inline PyObject *get_defaults(PyObject *self, void *) {
    return new_ref_or_none(reinterpret_cast<Function *>(self)->defaults_attr);
}
inline int set_defaults(PyObject *self, PyObject *value, void *) {
    if (value == nullptr) value = Py_None;
    return set_checked(&reinterpret_cast<Function *>(self)->defaults_attr, value,
                       PyTuple_Check(value), true,
                       "__defaults__ must be set to a tuple object");
}
inline PyObject *get_kwdefaults(PyObject *self, void *) {
    return new_ref_or_none(reinterpret_cast<Function *>(self)->kwdefaults_attr);
}
// Shown only: the defaults in effect are fixed when the function is made.
inline int set_kwdefaults(PyObject *self, PyObject *value, void *) {
    if (value == nullptr) value = Py_None;
    return set_checked(&reinterpret_cast<Function *>(self)->kwdefaults_attr, value,
                       PyDict_Check(value), true,
                       "__kwdefaults__ must be set to a dict object");
}

inline PyObject *get_annotations(PyObject *self, void *) {
    Function *f = reinterpret_cast<Function *>(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    Py_INCREF(f->annotations);
    return f->annotations;
}
// As for a Python function, None and deletion drop the dict; the next read
// makes a new empty one.
inline int set_annotations(PyObject *self, PyObject *value, void *) {
    Function *f = reinterpret_cast<Function *>(self);
    if (value == nullptr || value == Py_None) {
        Py_CLEAR(f->annotations);
        return 0;
    }
    return set_checked(&f->annotations, value, PyDict_Check(value), false,
                       "__annotations__ must be set to a dict object");
}

inline PyObject *get_globals(PyObject *self, void *) {
    return new_ref_or_none(reinterpret_cast<Function *>(self)->globals);
}

inline Ref make_default(const Default &d) {
    switch (d.tag) {
        case Default::None: return Ref::hold(Py_None);
        case Default::False: return Ref::hold(Py_False);
        case Default::Int: return Ref::steal(PyLong_FromLongLong(d.i));
        case Default::Float: return Ref::steal(PyFloat_FromDouble(d.f));
        case Default::Str: return Ref::steal(PyUnicode_FromString(d.s));
        case Default::Required: break;
    }
    return Ref();
}

// inspect.Signature for the function, built on first use and cached.
inline PyObject *get_signature(PyObject *self, void *) {
    Function *f = reinterpret_cast<Function *>(self);
    if (f->signature != nullptr) {
        Py_INCREF(f->signature);
        return f->signature;
    }
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter) return nullptr;
    Ref signature_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature_type) return nullptr;
    const FuncSpec *spec = f->spec;
    Ref params = Ref::steal(PyList_New(0));
    if (!params) return nullptr;
    for (int i = 0; i < spec->nparams; i++) {
        const Param &p = spec->params[i];
        const char *kind_name =
            p.kind == ParamKind::KeywordOnly ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD";
        Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), kind_name));
        if (!kind) return nullptr;
        Ref kwargs = Ref::steal(PyDict_New());
        if (!kwargs) return nullptr;
        if (p.annotation != nullptr) {
            Ref ann = Ref::steal(PyUnicode_FromString(p.annotation));
            if (!ann || PyDict_SetItemString(kwargs.get(), "annotation", ann.get()) < 0) {
                return nullptr;
            }
        }
        if (p.dflt.tag != Default::Required) {
            Ref dflt = make_default(p.dflt);
            if (!dflt || PyDict_SetItemString(kwargs.get(), "default", dflt.get()) < 0) {
                return nullptr;
            }
        }
        Ref args = Ref::steal(PyTuple_Pack(2, f->names[i], kind.get()));
        if (!args) return nullptr;
        Ref param = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
        if (!param || PyList_Append(params.get(), param.get()) < 0) return nullptr;
    }
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    if (spec->return_annotation != nullptr) {
        Ref ann = Ref::steal(PyUnicode_FromString(spec->return_annotation));
        if (!ann || PyDict_SetItemString(kwargs.get(), "return_annotation", ann.get()) < 0) {
            return nullptr;
        }
    }
    Ref args = Ref::steal(PyTuple_Pack(1, params.get()));
    if (!args) return nullptr;
    PyObject *sig = PyObject_Call(signature_type.get(), args.get(), kwargs.get());
    if (sig == nullptr) return nullptr;
    if (f->signature == nullptr) {
        Py_INCREF(sig);
        f->signature = sig;
    }
    return sig;
}


// __module__ and __doc__ as a Python function's __module__ member has them:
// any value may be stored, deletion empties the slot and an empty slot
// reads as None.
inline PyObject *get_module(PyObject *self, void *) {
    return new_ref_or_none(reinterpret_cast<Function *>(self)->module);
}
inline int set_module(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(reinterpret_cast<Function *>(self)->module, Py_XNewRef(value));
    return 0;
}
inline PyObject *get_doc(PyObject *self, void *) {
    return new_ref_or_none(reinterpret_cast<Function *>(self)->doc);
}
inline int set_doc(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(reinterpret_cast<Function *>(self)->doc, Py_XNewRef(value));
    return 0;
}

inline PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The offsets of the vectorcall pointer, the weak reference list and the
// instance dict, which a type made from a spec takes from these members.
inline PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakreflist), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(function_call)},
    {Py_tp_getattro, reinterpret_cast<void *>(PyObject_GenericGetAttr)},
    {Py_tp_setattro, reinterpret_cast<void *>(PyObject_GenericSetAttr)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {0, nullptr},
};

inline PyType_Spec function_spec = {
    "vesk_llms.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// The function type: one per shared library (each module carries its own
// copy), made by the first exec step that gets that far and kept for the
// life of the process. A heap type made from a spec: an attempt that fails
// leaves nothing half made, and the next exec step makes it anew (a static
// type whose PyType_Ready failed cannot be readied again on every version).
inline PyTypeObject *function_type = nullptr;

inline PyTypeObject *ready_function_type() {
    if (function_type == nullptr) {
        function_type = reinterpret_cast<PyTypeObject *>(vesk::type_from_spec(&function_spec));
    }
    return function_type;
}

}  // namespace detail

// Makes the function object for `spec`, bound to `module`'s namespace, with
// its annotations dict and (where it has keyword-only defaults) its
// __kwdefaults__ dict, and stores it as the module attribute of its name.
// `captured` is an object the body takes from import time (may be nullptr).
// Returns a borrowed pointer to the new function (owned by the module), or
// nullptr on error.
inline Function *add_function(PyObject *module, const FuncSpec *spec,
                              PyObject *captured = nullptr) {
    PyTypeObject *type = detail::ready_function_type();
    if (type == nullptr) return nullptr;
    if (spec->nparams > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return nullptr;
    }
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) return nullptr;
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins == nullptr) return nullptr;
    Ref module_name = Ref::steal(PyObject_GetAttr(module, names::dunder_name));
    if (!module_name) return nullptr;

    Function *f = PyObject_GC_New(Function, type);
    if (f == nullptr) return nullptr;
    Ref owner = Ref::steal(reinterpret_cast<PyObject *>(f));
    f->vectorcall = detail::function_vectorcall;
    f->spec = spec;
    f->npositional = 0;
    for (int i = 0; i < kMaxParams; i++) f->names[i] = f->defaults[i] = nullptr;
    f->name = PyUnicode_InternFromString(spec->name);
    f->qualname = f->name;
    Py_XINCREF(f->qualname);
    f->module = module_name.release();
    f->doc = spec->doc ? PyUnicode_FromString(spec->doc) : Py_NewRef(Py_None);
    f->annotations = PyDict_New();
    f->defaults_attr = Py_NewRef(Py_None);
    f->kwdefaults_attr = nullptr;
    f->globals = Py_NewRef(globals);
    f->builtins = Py_NewRef(builtins);
    f->signature = nullptr;
    f->captured = Py_XNewRef(captured);
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->seen_kwnames = nullptr;
    f->seen_nargs = 0;
    for (Function::GlobalSeen &entry : f->globals_seen) entry = Function::GlobalSeen{};
    f->globals_seen_next = 0;
    PyObject_GC_Track(f);
    if (f->name == nullptr || f->doc == nullptr || f->annotations == nullptr) return nullptr;

    Ref kwdefaults;
    for (int i = 0; i < spec->nparams; i++) {
        const Param &p = spec->params[i];
        if (p.kind == ParamKind::PositionalOrKeyword) f->npositional++;
        f->names[i] = PyUnicode_InternFromString(p.name);
        if (f->names[i] == nullptr) return nullptr;
        if (p.annotation != nullptr) {
            Ref ann = Ref::steal(PyUnicode_FromString(p.annotation));
            if (!ann || PyDict_SetItem(f->annotations, f->names[i], ann.get()) < 0) {
                return nullptr;
            }
        }
        if (p.dflt.tag != Default::Required) {
            Ref value = detail::make_default(p.dflt);
            if (!value) return nullptr;
            if (p.kind == ParamKind::KeywordOnly) {
                if (!kwdefaults) {
                    kwdefaults = Ref::steal(PyDict_New());
                    if (!kwdefaults) return nullptr;
                }
                // The shown dict gets its own objects: changing it leaves
                // the defaults in effect alone.
                Ref shown = detail::make_default(p.dflt);
                if (!shown || PyDict_SetItem(kwdefaults.get(), f->names[i], shown.get()) < 0) {
                    return nullptr;
                }
            }
            f->defaults[i] = value.release();
        }
    }
    f->kwdefaults_attr = kwdefaults.release();
    if (spec->return_annotation != nullptr) {
        Ref ann = Ref::steal(PyUnicode_FromString(spec->return_annotation));
        if (!ann || PyDict_SetItem(f->annotations, names::return_, ann.get()) < 0) {
            return nullptr;
        }
    }
    if (PyModule_AddObjectRef(module, spec->name, owner.get()) < 0) return nullptr;
    return f;  // the module holds it now
}

}  // namespace vesk
