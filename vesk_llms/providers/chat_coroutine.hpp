// The coroutine object that async_chat returns.
#pragma once

namespace {

// Marks `chat` as a coroutine function for asyncio.iscoroutinefunction.
int mark_coroutine_function(Function *chat, PyObject *asyncio) {
    Ref coroutines = Ref::steal(PyObject_GetAttrString(asyncio, "coroutines"));
    if (!coroutines) return -1;
    Ref marker = Ref::steal(PyObject_GetAttrString(coroutines.get(), "_is_coroutine"));
    if (!marker) return -1;
    return PyObject_SetAttrString(reinterpret_cast<PyObject *>(chat), "_is_coroutine",
                                  marker.get());
}

PyObject *async_chat(Function *, PyObject *const *) {
    PyErr_SetString(PyExc_NotImplementedError, "async_chat");
    return nullptr;
}

}  // namespace
