// What the host's ast.literal_eval depends on, taken at import, and the
// per-call check that it is all still in place: only then may
// llm_postprocess evaluate a literal natively instead of calling it.
//
// literal_eval(text) calls parse(text.lstrip(" \t"), mode='eval'), which
// calls compile(source, filename, mode, PyCF_ONLY_AST, ...); the tree is
// read through isinstance() against the node classes and turned into values
// with tuple(), list(), set(), dict(), map() and zip(). All of those are
// names looked up in the ast module's namespace or the builtins when the
// function runs. The snapshot holds:
//   - the ast module, literal_eval and parse, their code objects and
//     parse's defaults (positional and keyword-only);
//   - for every name the code of literal_eval and parse (with their nested
//     functions) uses, what the module's namespace and the builtins bound it
//     to, or that they did not;
//   - the version tag of every node class (an assignment to a class or its
//     bases renews it), which catches a patched attribute such as
//     Constant.value; at import, the classes must not have one. A class
//     whose tag has changed is compared with copies of the namespaces of
//     its method resolution order taken at import, and its new tag taken
//     when nothing differs (an attribute set and deleted again);
// It is taken only from an untouched host: literal_eval from the ast module
// of the standard library (the directory of os), its globals the _ast
// module's own classes and flags and parse, its builtins the interpreter's
// own types and builtin functions. Otherwise there is no snapshot and every
// text goes to the host's function.
//
// The check per call compares identities and version tags. The bindings are
// compared one by one only when the namespace's or the builtins' dict
// version has changed since the last check that passed (on interpreters
// that keep dict versions; elsewhere each call compares them).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

#include <utility>

#include "../chat_names.hpp"
#include "../host_function.hpp"
#include "compat.hpp"
#include "ref.hpp"
#include "text.hpp"

namespace {

using vesk::Ref;

struct LiteralBinding {
    PyObject *name;     // owned
    PyObject *global;   // owned, or nullptr where the namespace has no such name
    PyObject *builtin;  // owned, or nullptr
};

struct NodeClass {
    PyTypeObject *type;  // owned by a binding's `global`
    unsigned int tag;
    PyObject *mro;    // owned: the class's method resolution order as taken
    PyObject *dicts;  // owned: a copy of the namespace of each class in it (None: a static type)
};

struct LiteralHost {
    PyObject *module;           // the ast module
    PyObject *globals;          // its namespace
    PyObject *builtins;         // literal_eval's builtins
    PyObject *literal_eval, *literal_eval_code;
    PyObject *parse, *parse_code, *parse_defaults, *parse_kwdefaults;
    PyObject *kwdefaults_copy;  // parse's keyword-only defaults as taken
    PyObject *filename;         // parse's default file name: the audit event's second argument
    LiteralBinding *bindings;
    Py_ssize_t n_bindings;
    NodeClass *classes;
    Py_ssize_t n_classes;
    // The dict versions at the last check that passed (0: none yet).
    uint64_t globals_version, builtins_version, kwdefaults_version;
    // The namespace's version when literal_eval was last found in it as the
    // host's function (0: never, or the version is unknown).
    uint64_t literal_eval_version;
};

inline void free_literal_host(LiteralHost *h) {
    if (h == nullptr) return;
    for (Py_ssize_t k = 0; k < h->n_bindings; k++) {
        Py_XDECREF(h->bindings[k].name);
        Py_XDECREF(h->bindings[k].global);
        Py_XDECREF(h->bindings[k].builtin);
    }
    PyMem_Free(h->bindings);
    for (Py_ssize_t k = 0; k < h->n_classes; k++) {
        Py_XDECREF(h->classes[k].mro);
        Py_XDECREF(h->classes[k].dicts);
    }
    PyMem_Free(h->classes);
    PyObject *held[] = {h->module, h->globals, h->builtins, h->literal_eval,
                        h->literal_eval_code, h->parse, h->parse_code, h->parse_defaults,
                        h->parse_kwdefaults, h->kwdefaults_copy, h->filename};
    for (PyObject *o : held) Py_XDECREF(o);
    PyMem_Free(h);
}

constexpr const char kLiteralHostCapsule[] = "vesk_llms.providers.chatport.literal_host";

inline void literal_host_capsule_free(PyObject *capsule) {
    free_literal_host(static_cast<LiteralHost *>(PyCapsule_GetPointer(capsule, kLiteralHostCapsule)));
}

// The names the code object and the functions nested in it use, added to
// the list `names` (duplicates left in).
inline bool collect_names(PyObject *code, PyObject *names) {
    PyObject *own = vesk::code_names(code);  // borrowed
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(own); k++) {
        if (PyList_Append(names, PyTuple_GET_ITEM(own, k)) < 0) return false;
    }
    PyObject *consts = vesk::code_consts(code);  // borrowed
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(consts); k++) {
        PyObject *c = PyTuple_GET_ITEM(consts, k);
        if (PyCode_Check(c) && !collect_names(c, names)) return false;
    }
    return true;
}

// The directory part of a file name (up to its last "/").
inline Ref directory_of(PyObject *file) {
    if (!PyUnicode_Check(file)) return Ref();
    Py_ssize_t slash = PyUnicode_FindChar(file, '/', 0, PyUnicode_GET_LENGTH(file), -1);
    if (slash < 0) return Ref();
    return Ref::steal(PyUnicode_Substring(file, 0, slash));
}

// 1 when `obj`, found as `name` in the builtins, is the interpreter's own:
// a static type of that name or a builtin function of the builtins module.
inline int own_builtin(PyObject *obj, PyObject *name, PyObject *builtins_module) {
    const char *text = PyUnicode_AsUTF8(name);
    if (text == nullptr) return -1;
    if (PyType_Check(obj)) {
        PyTypeObject *t = reinterpret_cast<PyTypeObject *>(obj);
        return !PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) && strcmp(t->tp_name, text) == 0;
    }
    if (PyCFunction_Check(obj)) {
        return vesk::cfunction_self(obj) == builtins_module &&
               strcmp(vesk::cfunction_name(obj), text) == 0;
    }
    return 0;
}

// A valid version tag for the node class `t` (0 where it cannot have one).
inline unsigned int node_class_tag(PyTypeObject *t, PyObject *any_name) {
    if (vesk::type_version(t) == 0) {
        (void)vesk::type_lookup(t, any_name);  // assigns one where it can; no error
    }
    return vesk::type_version(t);
}

// Takes the method resolution order of the node class and a copy of each
// namespace in it; false with the error set.
inline bool snapshot_class(NodeClass *nc) {
    PyObject *mro = vesk::type_mro(nc->type);  // borrowed
    if (mro == nullptr || !PyTuple_Check(mro)) {
        PyErr_SetString(PyExc_SystemError, "a node class without its method resolution order");
        return false;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    Ref dicts = Ref::steal(PyTuple_New(n));
    if (!dicts) return false;
    for (Py_ssize_t k = 0; k < n; k++) {
        PyTypeObject *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, k));
        PyObject *dict = vesk::heap_type_dict(base);  // borrowed
        PyObject *copy = dict != nullptr ? PyDict_Copy(dict) : Py_NewRef(Py_None);
        if (copy == nullptr) return false;
        PyTuple_SET_ITEM(dicts.get(), k, copy);
    }
    nc->mro = Py_NewRef(mro);
    nc->dicts = dicts.release();
    return true;
}

// Whether a node class whose version tag has changed since import (an
// attribute set and deleted again renews it) is again as it was: the same
// method resolution order, each namespace in it with the same values under
// the same names, plain attribute access. If so, its new tag is taken.
inline bool node_class_restored(NodeClass *nc) {
    PyTypeObject *t = nc->type;
    PyObject *mro = vesk::type_mro(t);  // borrowed
    if (!vesk::type_plain_attributes(t) || mro == nullptr || !PyTuple_Check(mro) || PyTuple_GET_SIZE(mro) != PyTuple_GET_SIZE(nc->mro)) {
        return false;
    }
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(mro); k++) {
        PyObject *base = PyTuple_GET_ITEM(mro, k);
        if (base != PyTuple_GET_ITEM(nc->mro, k)) return false;
        PyObject *copy = PyTuple_GET_ITEM(nc->dicts, k);
        if (copy == Py_None) continue;
        PyObject *now = vesk::heap_type_dict(reinterpret_cast<PyTypeObject *>(base));
        if (now == nullptr || !PyDict_CheckExact(now) || PyDict_GET_SIZE(now) != PyDict_GET_SIZE(copy)) {
            return false;
        }
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(copy, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;  // a lookup that could run code
            PyObject *found = PyDict_GetItemWithError(now, key);  // borrowed; no error for a str key
            if (found != value) {
                PyErr_Clear();
                return false;
            }
        }
    }
    unsigned int tag = node_class_tag(t, names::literal_eval);
    if (tag == 0) return false;
    nc->tag = tag;
    return true;
}

// What a step of make_literal_host found: 1 the host's own, 0 not (no
// snapshot), -1 an error is set.
inline Ref no_snapshot(int found) { return found < 0 ? Ref() : Ref::hold(Py_None); }

// The standard library's ast module and the parts of literal_eval found in
// it; every object held for the steps that follow.
struct AstParts {
    PyObject *globals = nullptr;   // the ast module's namespace (borrowed from it)
    PyObject *builtins = nullptr;  // literal_eval's builtins (borrowed from it)
    Ref c_ast, builtins_module, literal_eval, parse, file;
};

// Step 1: `ast` is the ast module of the standard library (in the directory
// of os), its literal_eval and parse plain functions of it from that file,
// sharing their builtins. Stops at the first thing that differs.
inline int find_std_ast(PyObject *ast, AstParts *p) {
    if (!PyModule_Check(ast)) return 0;
    p->globals = PyModule_GetDict(ast);
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *os = PyDict_GetItemWithError(modules, names::os);
    PyObject *c_ast = os ? PyDict_GetItemWithError(modules, names::_ast) : nullptr;
    PyObject *builtins_module = c_ast ? PyDict_GetItemWithError(modules, names::builtins) : nullptr;
    if (builtins_module == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (!PyModule_Check(os) || !PyModule_Check(c_ast)) return 0;
    Ref hold_os = Ref::hold(os);
    p->c_ast = Ref::hold(c_ast);
    p->builtins_module = Ref::hold(builtins_module);
    PyObject *le = PyDict_GetItemWithError(p->globals, names::literal_eval);
    PyObject *parse = le ? PyDict_GetItemWithError(p->globals, names::parse) : nullptr;
    PyObject *ast_file = parse ? PyDict_GetItemWithError(p->globals, names::dunder_file) : nullptr;
    PyObject *os_file = ast_file ? PyDict_GetItemWithError(PyModule_GetDict(os), names::dunder_file)
                                 : nullptr;
    if (os_file == nullptr) return PyErr_Occurred() ? -1 : 0;
    p->literal_eval = Ref::hold(le);
    p->parse = Ref::hold(parse);
    p->file = Ref::hold(ast_file);
    Ref hold_os_file = Ref::hold(os_file);
    Ref ast_dir = directory_of(ast_file), os_dir = directory_of(os_file);
    if (!ast_dir || !os_dir) return PyErr_Occurred() ? -1 : 0;
    int found = PyObject_RichCompareBool(ast_dir.get(), os_dir.get(), Py_EQ);
    if (found > 0) found = is_function_of(le, p->globals, "literal_eval", ast_file);
    if (found > 0) found = is_function_of(parse, p->globals, "parse", ast_file);
    if (found <= 0) return found;
    PyObject *b = vesk::function_builtins(le);
    if (b == nullptr || !PyDict_Check(b) || vesk::function_builtins(parse) != b) {
        return 0;
    }
    p->builtins = b;
    return 1;
}

// Step 2: parse's defaults as the standard library ships them:
// parse(source, filename='<unknown>', mode='exec', *, type_comments=False,
// feature_version=None[, optimize=-1]). Reads only the defaults.
inline bool parse_defaults_shipped(PyObject *parse) {
    PyObject *defaults = vesk::function_defaults(parse);
    PyObject *kwdefaults = vesk::function_kwdefaults(parse);
    if (defaults == nullptr || !PyTuple_Check(defaults) || PyTuple_GET_SIZE(defaults) < 1 ||
        !PyUnicode_CheckExact(PyTuple_GET_ITEM(defaults, 0)) || kwdefaults == nullptr ||
        !PyDict_CheckExact(kwdefaults)) {
        return false;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwdefaults, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) return false;
        bool expected = false;
        if (PyUnicode_CompareWithASCIIString(key, "type_comments") == 0) {
            expected = value == Py_False;
        } else if (PyUnicode_CompareWithASCIIString(key, "feature_version") == 0) {
            expected = value == Py_None;
        } else if (PyUnicode_CompareWithASCIIString(key, "optimize") == 0) {
            int overflow = 0;
            expected = PyLong_CheckExact(value) &&
                       PyLong_AsLongAndOverflow(value, &overflow) == -1 && overflow == 0;
        }
        if (!expected) return false;
    }
    return true;
}

// A new snapshot holding the functions and defaults of `p`, with room for
// `count` bindings and node classes, in a capsule that frees it; empty with
// the error set.
inline Ref new_literal_host(PyObject *ast, const AstParts &p, Py_ssize_t count, LiteralHost **out) {
    LiteralHost *h = static_cast<LiteralHost *>(PyMem_Calloc(1, sizeof(LiteralHost)));
    if (h == nullptr) {
        PyErr_NoMemory();
        return Ref();
    }
    Ref capsule = Ref::steal(PyCapsule_New(h, kLiteralHostCapsule, literal_host_capsule_free));
    if (!capsule) {
        free_literal_host(h);
        return Ref();
    }
    // The pointer again as the context: read back without comparing names.
    if (PyCapsule_SetContext(capsule.get(), h) < 0) return Ref();
    PyObject *le = p.literal_eval.get(), *parse = p.parse.get();
    h->module = Py_NewRef(ast);
    h->globals = Py_NewRef(p.globals);
    h->builtins = Py_NewRef(p.builtins);
    h->literal_eval = Py_NewRef(le);
    h->literal_eval_code = Py_NewRef(vesk::function_code(le));
    h->parse = Py_NewRef(parse);
    h->parse_code = Py_NewRef(vesk::function_code(parse));
    h->parse_defaults = Py_NewRef(vesk::function_defaults(parse));
    h->parse_kwdefaults = Py_NewRef(vesk::function_kwdefaults(parse));
    h->filename = Py_NewRef(PyTuple_GET_ITEM(h->parse_defaults, 0));
    h->kwdefaults_copy = PyDict_Copy(h->parse_kwdefaults);
    if (h->kwdefaults_copy == nullptr) return Ref();
    h->bindings = static_cast<LiteralBinding *>(PyMem_Calloc(static_cast<size_t>(count) + 1,
                                                             sizeof(LiteralBinding)));
    h->classes = static_cast<NodeClass *>(PyMem_Calloc(static_cast<size_t>(count) + 1,
                                                       sizeof(NodeClass)));
    if (h->bindings == nullptr || h->classes == nullptr) {
        PyErr_NoMemory();
        return Ref();
    }
    *out = h;
    return capsule;
}

// Step 3: the bindings snapshot. For each name of `unique`, what the ast
// module's namespace and the builtins bind it to, each the host's own: a
// global is parse or what ast took from _ast (a class among them becomes a
// node class with its tag), a builtin the interpreter's. Stops at the first
// that is not.
inline int take_bindings(LiteralHost *h, PyObject *unique, const AstParts &p) {
    PyObject *c_ast_dict = PyModule_GetDict(p.c_ast.get());
    Ref iter = Ref::steal(PyObject_GetIter(unique));
    if (!iter) return -1;
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
        if (!PyUnicode_CheckExact(name.get())) return 0;
        PyObject *in_g = PyDict_GetItemWithError(p.globals, name.get());
        if (in_g == nullptr && PyErr_Occurred()) return -1;
        PyObject *in_b = PyDict_GetItemWithError(p.builtins, name.get());
        if (in_b == nullptr && PyErr_Occurred()) return -1;
        LiteralBinding &binding = h->bindings[h->n_bindings++];
        binding.name = Py_NewRef(name.get());
        binding.global = Py_XNewRef(in_g);
        binding.builtin = Py_XNewRef(in_b);
        if (in_g != nullptr) {
            if (in_g != p.parse.get()) {
                PyObject *from_c = PyDict_GetItemWithError(c_ast_dict, name.get());
                if (from_c == nullptr && PyErr_Occurred()) return -1;
                if (from_c != in_g) return 0;
            }
            if (PyType_Check(in_g)) {
                PyTypeObject *t = reinterpret_cast<PyTypeObject *>(in_g);
                unsigned int tag = node_class_tag(t, name.get());
                if (tag == 0) return 0;
                h->classes[h->n_classes++] = NodeClass{t, tag, nullptr, nullptr};
            }
        } else if (in_b != nullptr) {
            int own = own_builtin(in_b, name.get(), p.builtins_module.get());
            if (own <= 0) return own;
        }
    }
    return PyErr_Occurred() ? -1 : 1;
}

// Step 4: the node classes as _ast made them: plain attribute access, and
// none of the names the code reads (node.value, node.elts, ...) found on
// the class, where it would take the place of what the parser stored; each
// class's method resolution order and namespaces copied.
inline int take_node_classes(LiteralHost *h) {
    for (Py_ssize_t k = 0; k < h->n_classes; k++) {
        PyTypeObject *t = h->classes[k].type;
        if (Py_TYPE(t) != &PyType_Type || !vesk::type_plain_attributes(t)) return 0;
        for (Py_ssize_t b = 0; b < h->n_bindings; b++) {
            if (vesk::type_lookup(t, h->bindings[b].name) != nullptr) return 0;
        }
        if (!snapshot_class(&h->classes[k])) return -1;
    }
    return 1;
}

// The snapshot of the host's literal_eval, as a capsule; None where the ast
// module is not the untouched host's own; empty with the error set when
// something failed on the way.
inline Ref make_literal_host(PyObject *ast) {
    AstParts parts;
    int found = find_std_ast(ast, &parts);
    if (found <= 0) return no_snapshot(found);
    if (!parse_defaults_shipped(parts.parse.get())) return no_snapshot(0);
    // Every name the code of literal_eval and parse (and their nested
    // functions) looks up.
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return Ref();
    if (!collect_names(vesk::function_code(parts.literal_eval.get()), names.get()) ||
        !collect_names(vesk::function_code(parts.parse.get()), names.get())) {
        return Ref();
    }
    Ref unique = Ref::steal(PySet_New(names.get()));
    if (!unique) return Ref();
    LiteralHost *h = nullptr;
    Ref capsule = new_literal_host(ast, parts, PySet_GET_SIZE(unique.get()), &h);
    if (!capsule) return Ref();
    found = take_bindings(h, unique.get(), parts);
    if (found > 0) found = take_node_classes(h);
    return found > 0 ? std::move(capsule) : no_snapshot(found);
}

// 1 when every binding is as taken; 0 when one differs; -1 with the error
// of a lookup.
inline int literal_bindings_unchanged(const LiteralHost *h) {
    for (Py_ssize_t k = 0; k < h->n_bindings; k++) {
        const LiteralBinding &b = h->bindings[k];
        PyObject *in_g = PyDict_GetItemWithError(h->globals, b.name);
        if (in_g == nullptr && PyErr_Occurred()) return -1;
        if (in_g != b.global) return 0;
        if (in_g != nullptr) continue;  // the builtin is not consulted
        PyObject *in_b = PyDict_GetItemWithError(h->builtins, b.name);
        if (in_b == nullptr && PyErr_Occurred()) return -1;
        if (in_b != b.builtin) return 0;
    }
    // parse's keyword-only defaults: the same values under the same keys.
    if (PyDict_GET_SIZE(h->parse_kwdefaults) != PyDict_GET_SIZE(h->kwdefaults_copy)) return 0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(h->kwdefaults_copy, &pos, &key, &value)) {
        PyObject *now = PyDict_GetItemWithError(h->parse_kwdefaults, key);
        if (now == nullptr && PyErr_Occurred()) return -1;
        if (now != value) return 0;
    }
    return 1;
}

// 1 when `fn`, found as the attribute literal_eval of the object `module`,
// is the host's function with everything it depends on as taken at import;
// 0 when not; -1 with the error of a lookup.
inline int literal_host_unchanged(LiteralHost *h, PyObject *module, PyObject *fn) {
    if (module != h->module || fn != h->literal_eval) return 0;
    PyObject *parse = h->parse;
    if (vesk::function_code(fn) != h->literal_eval_code ||
        vesk::function_code(parse) != h->parse_code ||
        vesk::function_defaults(parse) != h->parse_defaults ||
        vesk::function_kwdefaults(parse) != h->parse_kwdefaults) {
        return 0;
    }
    // The tags compared all at once, without a branch per class; the classes
    // looked at one by one only when one differs.
    unsigned int differ = 0;
    for (Py_ssize_t k = 0; k < h->n_classes; k++) {
        differ |= vesk::type_version(h->classes[k].type) ^ h->classes[k].tag;
    }
    if (differ != 0) {
        for (Py_ssize_t k = 0; k < h->n_classes; k++) {
            NodeClass &nc = h->classes[k];
            if (vesk::type_version(nc.type) != nc.tag && !node_class_restored(&nc)) return 0;
        }
    }
    const uint64_t gv = vesk::dict_version(h->globals);
    const uint64_t bv = vesk::dict_version(h->builtins);
    const uint64_t kv = vesk::dict_version(h->parse_kwdefaults);
    if (gv != 0 && gv == h->globals_version && bv == h->builtins_version &&
        kv == h->kwdefaults_version) {
        return 1;
    }
    int same = literal_bindings_unchanged(h);
    if (same == 1) {
        h->globals_version = gv;
        h->builtins_version = bv;
        h->kwdefaults_version = kv;
    }
    return same;
}

// The host's literal_eval (borrowed) where `module` is the snapshot's ast
// module, a plain module whose namespace has not changed since literal_eval
// was last found in it as the host's function (literal_eval_found()):
// getattr would find it again. nullptr where that is not known.
inline PyObject *literal_eval_known(const LiteralHost *h, PyObject *module) {
    if (module != h->module || Py_TYPE(module) != &PyModule_Type ||
        PyModule_GetDict(module) != h->globals) {
        return nullptr;
    }
    const uint64_t v = vesk::dict_version(h->globals);
    return v != 0 && v == h->literal_eval_version ? h->literal_eval : nullptr;
}
// Notes that `fn` was found now as literal_eval in the namespace of the
// plain module `module`.
inline void literal_eval_found(LiteralHost *h, PyObject *module, PyObject *fn) {
    if (module == h->module && fn == h->literal_eval && PyModule_GetDict(module) == h->globals) {
        h->literal_eval_version = vesk::dict_version(h->globals);
    }
}

// Raises the audit event that the host's literal_eval raises through
// compile(): "compile" with the source as UTF-8 bytes (the text without its
// leading spaces and tabs) and parse's file name. Like compile(), raises
// none for a text that cannot be encoded or that holds NUL: it fails before.
// -1 with the error when a hook raised or the text could not be encoded.
inline int audit_compile(const LiteralHost *h, PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t skip = vesk::with_chars(text, [](const auto *s, Py_ssize_t len) {
        Py_ssize_t k = 0;
        while (k < len && (s[k] == ' ' || s[k] == '\t')) k++;
        return k;
    });
    Ref source = skip == 0 ? Ref::hold(text) : Ref::steal(PyUnicode_Substring(text, skip, n));
    if (!source) return -1;
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(source.get(), &size);
    if (utf8 == nullptr) return -1;
    if (memchr(utf8, 0, static_cast<size_t>(size)) != nullptr) return 0;
    return PySys_Audit("compile", "yO", utf8, h->filename);
}

// The snapshot held by llm_postprocess (nullptr when there is none).
inline LiteralHost *literal_host_of(PyObject *captured) {
    if (captured == nullptr || !PyCapsule_CheckExact(captured)) return nullptr;
    return static_cast<LiteralHost *>(PyCapsule_GetContext(captured));
}

}  // namespace
