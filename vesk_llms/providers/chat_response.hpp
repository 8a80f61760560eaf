// Response side of the chat client: content extraction and post-processing.
#pragma once

namespace {

PyObject *extract_chat_content(Function *, PyObject *const *) {
    PyErr_SetString(PyExc_NotImplementedError, "_extract_chat_content");
    return nullptr;
}

PyObject *llm_postprocess(Function *, PyObject *const *) {
    PyErr_SetString(PyExc_NotImplementedError, "llm_postprocess");
    return nullptr;
}

}  // namespace
