// Import and class statements as the interpreter runs them, for module exec
// steps.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "compat.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace vesk {

// `import name` / `from name import ...`: calls the builtins' __import__
// (so an override is honoured) as `__import__(name, globals, None,
// fromlist, 0)`. `fromlist` may be nullptr (None).
inline Ref import_module(PyObject *globals, PyObject *builtins, const char *name,
                         PyObject *fromlist) {
    Ref name_obj = Ref::steal(PyUnicode_FromString(name));
    if (!name_obj) return Ref();
    PyObject *import_func = PyDict_GetItemWithError(builtins, names::dunder_import);  // borrowed
    if (import_func == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return Ref();
    }
    Ref import_ref = Ref::hold(import_func);  // the call below may rebind it
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!level) return Ref();
    PyObject *from = fromlist ? fromlist : Py_None;
    return Ref::steal(PyObject_CallFunctionObjArgs(import_ref.get(), name_obj.get(), globals,
                                                   Py_None, from, level.get(), nullptr));
}

// The attribute `name` of an imported module as `from module import name`
// takes it: the attribute, else the `sys.modules` entry "<module>.<name>",
// else ImportError "cannot import name <name>".
inline Ref import_from(PyObject *module, const char *name) {
    Ref name_obj = Ref::steal(PyUnicode_FromString(name));
    if (!name_obj) return Ref();
    Ref value = Ref::steal(PyObject_GetAttr(module, name_obj.get()));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    // A module without a usable __name__ has no sys.modules entry to fall
    // back on; any other failure of the lookup is reported as it is.
    PyObject *raw_name;
    if (lookup_attr(module, names::dunder_name, &raw_name) < 0) return Ref();
    Ref module_name = Ref::steal(raw_name);
    if (module_name && PyUnicode_Check(module_name.get())) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name_obj.get()));
        if (!full) return Ref();
        PyObject *modules = PyImport_GetModuleDict();  // borrowed
        PyObject *found = PyDict_GetItemWithError(modules, full.get());  // borrowed
        if (found != nullptr) return Ref::hold(found);
        if (PyErr_Occurred()) return Ref();
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name_obj.get());
    return Ref();
}

// A class statement with no body but its docstring, standing on the
// module's first line: the metaclass from the bases, its __prepare__, a
// namespace holding __module__, __qualname__ and __doc__ (on 3.13 also
// __firstlineno__ before __doc__ and an empty __static_attributes__ after
// it, as the compiler puts them there), then the metaclass called with
// name, bases and namespace.
inline Ref make_class(const char *name, PyObject *bases, PyObject *module_name,
                      const char *doc) {
    Ref name_obj = Ref::steal(PyUnicode_FromString(name));
    if (!name_obj) return Ref();
    // The most derived metaclass among the bases (type when there are none).
    PyTypeObject *winner = &PyType_Type;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); i++) {
        PyTypeObject *meta = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, meta)) continue;
        if (PyType_IsSubtype(meta, winner)) {
            winner = meta;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return Ref();
    }
    PyObject *meta = reinterpret_cast<PyObject *>(winner);  // borrowed
    Ref ns = Ref::steal(
        PyObject_CallMethod(meta, "__prepare__", "OO", name_obj.get(), bases));
    if (!ns) return Ref();
    Ref doc_obj = Ref::steal(PyUnicode_FromString(doc));
    if (!doc_obj) return Ref();
    if (PyObject_SetItem(ns.get(), names::dunder_module, module_name) < 0 ||
        PyObject_SetItem(ns.get(), names::dunder_qualname, name_obj.get()) < 0) {
        return Ref();
    }
    if (kClassLineAndStaticAttributes) {
        Ref line = Ref::steal(PyLong_FromLong(1));
        if (!line || PyObject_SetItem(ns.get(), names::dunder_firstlineno, line.get()) < 0) {
            return Ref();
        }
    }
    if (PyObject_SetItem(ns.get(), names::dunder_doc, doc_obj.get()) < 0) return Ref();
    if (kClassLineAndStaticAttributes) {
        Ref none = Ref::steal(PyTuple_New(0));
        if (!none || PyObject_SetItem(ns.get(), names::dunder_static_attributes, none.get()) < 0) {
            return Ref();
        }
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(meta, name_obj.get(), bases, ns.get(),
                                                   nullptr));
}

}  // namespace vesk
