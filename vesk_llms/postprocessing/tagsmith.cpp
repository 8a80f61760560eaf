// vesk_llms.postprocessing.tagsmith: label normaliser.
//
// Two module functions: resolve_label checks one value against its allowed
// labels and asks a caller-supplied searcher for the closest label when the
// value is not allowed; normalize_result_labels does that for chosen fields
// of a result dict and returns a new dict. The module imports nothing.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "compat.hpp"  // first: the versions and builds this code is made for

#include "convert.hpp"
#include "function.hpp"
#include "module.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace {

#define TAGSMITH_NAMES(X)                       \
    X(allowed_labels, "allowed_labels")         \
    X(field, "field")                           \
    X(page_content, "page_content")             \
    X(resolve_label, "resolve_label")           \
    X(searcher, "searcher")                     \
    X(similarity_search, "similarity_search")   \
    X(topk, "topk")                             \
    X(value, "value")

namespace names {
VESK_NAME_TABLE(TAGSMITH_NAMES)

// Keyword names of the two calls made here: similarity_search(query, topk=)
// and resolve_label(field=, value=, allowed_labels=, searcher=).
inline PyObject *kw_search = nullptr;
inline PyObject *kw_resolve = nullptr;
inline PyObject *zero = nullptr;  // the index of the first match
inline PyObject *one = nullptr;   // topk

inline bool make_constants() noexcept {
    if (!make()) return false;
    PyObject *const search[] = {topk};
    PyObject *const resolve[] = {field, value, allowed_labels, searcher};
    if (!vesk::make_tuple(&kw_search, search) || !vesk::make_tuple(&kw_resolve, resolve)) {
        return false;
    }
    return vesk::make_int(&zero, 0) && vesk::make_int(&one, 1);
}
}  // namespace names

using vesk::Function;
using vesk::FuncSpec;
using vesk::Ref;

PyObject *resolve_label(Function *self, PyObject *const *args);
PyObject *normalize_result_labels(Function *self, PyObject *const *args);

// ---------------------------------------------------------------------------
// Callables

#define RESOLVE_LABEL_PARAMS(X)                                     \
    X(field, vesk::kKeywordOnly, "str", vesk::kRequired)            \
    X(value, vesk::kKeywordOnly, nullptr, vesk::kRequired)          \
    X(allowed_labels, vesk::kKeywordOnly, nullptr, vesk::kRequired) \
    X(searcher, vesk::kKeywordOnly, nullptr, vesk::kRequired)
VESK_PARAMS(resolve_label_args, RESOLVE_LABEL_PARAMS)

const FuncSpec kResolveLabel = {
    "resolve_label", "返回合法标签；非法时通过相似度检索进行修正。",
    resolve_label_args::params, resolve_label_args::count, nullptr, resolve_label,
};

#define NORMALIZE_RESULT_LABELS_PARAMS(X)                                  \
    X(result, vesk::kPositionalOrKeyword, "dict", vesk::kRequired)         \
    X(labels, vesk::kPositionalOrKeyword, "dict", vesk::kRequired)         \
    X(target_fields, vesk::kPositionalOrKeyword, "list", vesk::kRequired)  \
    X(db_maps, vesk::kPositionalOrKeyword, "dict", vesk::kRequired)
VESK_PARAMS(normalize_result_labels_args, NORMALIZE_RESULT_LABELS_PARAMS)

const FuncSpec kNormalizeResultLabels = {
    "normalize_result_labels", "校验并修正指定字段的标签值，保留其他原始字段。",
    normalize_result_labels_args::params, normalize_result_labels_args::count, "dict[str]",
    normalize_result_labels,
};

// `value in allowed_labels`: 1, 0, or -1 with an exception set.
//
// Labels are most often a list or tuple of str and the value a str. For an
// exact list or tuple and an exact str value this walks the items as the
// containers' own test does (first an identity check, then equality, the
// list's length read again at each step) but compares str items directly,
// which runs no code of the caller's. Everything else goes to the host's
// membership test. Strings are readied before their characters are compared
// (a string made through the legacy API may not be).
int contains(PyObject *allowed_labels, PyObject *value) {
    bool list = PyList_CheckExact(allowed_labels);
    if (!(list || PyTuple_CheckExact(allowed_labels)) || !PyUnicode_CheckExact(value)) {
        return PySequence_Contains(allowed_labels, value);
    }
    if (PyUnicode_READY(value) < 0) return -1;
    for (Py_ssize_t i = 0; i < Py_SIZE(allowed_labels); i++) {
        PyObject *item = list ? PyList_GET_ITEM(allowed_labels, i)  // borrowed
                              : PyTuple_GET_ITEM(allowed_labels, i);
        if (item == value) return 1;
        if (PyUnicode_CheckExact(item)) {
            if (PyUnicode_READY(item) < 0) return -1;
            if (vesk::str_equal(item, value)) return 1;
            continue;
        }
        // Other items compare as they will, which may change the list.
        Ref held = Ref::hold(item);
        int equal = PyObject_RichCompareBool(held.get(), value, Py_EQ);
        if (equal != 0) return equal;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// resolve_label(*, field, value, allowed_labels, searcher)

PyObject *resolve_label(Function *, PyObject *const *args) {
    namespace a = resolve_label_args;
    PyObject *field = args[a::field], *value = args[a::value];  // borrowed
    PyObject *allowed_labels = args[a::allowed_labels], *searcher = args[a::searcher];
    if (!vesk::check_exact(field, &PyUnicode_Type, "field")) return nullptr;

    int legal = contains(allowed_labels, value);
    if (legal < 0) return nullptr;
    if (legal) return Py_NewRef(value);

    Ref query = PyUnicode_CheckExact(value) ? Ref::hold(value) : Ref::steal(PyObject_Str(value));
    if (!query) return nullptr;
    // Slot 0 is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject *call_args[] = {nullptr, searcher, query.get(), names::one};
    Ref matches = Ref::steal(PyObject_VectorcallMethod(names::similarity_search, call_args + 1,
                                                       2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                       names::kw_search));
    if (!matches) return nullptr;

    // Subscription, not sequence access: mappings answer too, and every
    // container checks its own bounds (an empty list raises IndexError).
    Ref first = Ref::steal(PyObject_GetItem(matches.get(), names::zero));
    if (!first) return nullptr;
    return PyObject_GetAttr(first.get(), names::page_content);
}

// ---------------------------------------------------------------------------
// normalize_result_labels(result, labels, target_fields, db_maps)

PyObject *normalize_result_labels(Function *self, PyObject *const *args) {
    namespace a = normalize_result_labels_args;
    PyObject *result = args[a::result], *labels = args[a::labels];  // borrowed
    PyObject *target_fields = args[a::target_fields], *db_maps = args[a::db_maps];
    if (!vesk::check_exact(result, &PyDict_Type, "result") ||
        !vesk::check_exact(labels, &PyDict_Type, "labels") ||
        !vesk::check_exact(target_fields, &PyList_Type, "target_fields") ||
        !vesk::check_exact(db_maps, &PyDict_Type, "db_maps")) {
        return nullptr;
    }

    Ref normalized = Ref::steal(PyDict_Copy(result));
    if (!normalized) return nullptr;
    // Searchers run arbitrary code and may change the list, so its length is
    // read again at every step and the current item is held while in use.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(target_fields); i++) {
        Ref field = Ref::hold(PyList_GET_ITEM(target_fields, i));
        Ref resolve = vesk::load_global(self, names::resolve_label);
        if (!resolve) return nullptr;
        // result.get(field); held, since the lookups below may run code that
        // changes `result`.
        PyObject *found = PyDict_GetItemWithError(result, field.get());  // borrowed
        if (found == nullptr && PyErr_Occurred()) return nullptr;
        Ref value = Ref::hold(found != nullptr ? found : Py_None);
        Ref allowed = Ref::steal(PyObject_GetItem(labels, field.get()));
        if (!allowed) return nullptr;
        Ref searcher = Ref::steal(PyObject_GetItem(db_maps, field.get()));
        if (!searcher) return nullptr;

        Ref label;
        auto *own = reinterpret_cast<Function *>(resolve.get());
        if (Py_IS_TYPE(resolve.get(), Py_TYPE(self)) && own->spec == &kResolveLabel &&
            own->globals != nullptr) {
            // Our own resolve_label (this module's or another copy's), not
            // cleared by the collector: its binding of these four keywords
            // cannot fail, so run its body directly. The arguments are held
            // above. Anything else is called as the caller's code would.
            PyObject *bound[resolve_label_args::count];
            bound[resolve_label_args::field] = field.get();
            bound[resolve_label_args::value] = value.get();
            bound[resolve_label_args::allowed_labels] = allowed.get();
            bound[resolve_label_args::searcher] = searcher.get();
            label = Ref::steal(resolve_label(own, bound));
        } else {
            PyObject *call_args[] = {nullptr, field.get(), value.get(), allowed.get(),
                                     searcher.get()};
            label = Ref::steal(PyObject_Vectorcall(resolve.get(), call_args + 1,
                                                   PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   names::kw_resolve));
        }
        if (!label || PyDict_SetItem(normalized.get(), field.get(), label.get()) < 0) {
            return nullptr;
        }
    }
    return normalized.release();
}

// ---------------------------------------------------------------------------
// Import sequence

int tagsmith_exec(PyObject *module) {
    vesk::ExecStart start;
    if (!vesk::start_exec(module, names::make_constants, &start)) return -1;
    if (vesk::add_function(module, &kResolveLabel) == nullptr) return -1;
    if (vesk::add_function(module, &kNormalizeResultLabels) == nullptr) return -1;
    return 0;
}

constexpr char kModuleName[] = "tagsmith";

}  // namespace

PyMODINIT_FUNC PyInit_tagsmith(void) {
    return PyModuleDef_Init(&vesk::module_def<kModuleName, tagsmith_exec>);
}
