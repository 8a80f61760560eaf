// vesk_llms.providers.chatport: asynchronous client for OpenAI-compatible
// chat-completions endpoints.
//
// The exec step binds the host modules and the HTTP coroutine function,
// defines LLMChatError and publishes the four callables. Each callable's
// body lives in the header named for it: payload.hpp, extract.hpp,
// structured/postprocess.hpp and chat_coroutine.hpp (with the run's steps in
// chat_run.hpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "compat.hpp"  // first: the versions and builds this code is made for

#include "chat_coroutine.hpp"
#include "chat_names.hpp"
#include "extract.hpp"
#include "function.hpp"
#include "imports.hpp"
#include "module.hpp"
#include "names.hpp"
#include "payload.hpp"
#include "ref.hpp"
#include "structured/postprocess.hpp"

namespace {

using vesk::Function;
using vesk::FuncSpec;
using vesk::Ref;

// ---------------------------------------------------------------------------
// Callables

// The parameter tables stand beside the bodies that read them.
const FuncSpec kBuildChatPayload = {
    "_build_chat_payload",          "构造 OpenAI 兼容的聊天请求参数。",
    build_chat_payload_args::params, build_chat_payload_args::count,
    "dict[str, Any]",               build_chat_payload,
};

const FuncSpec kExtractChatContent = {
    "_extract_chat_content",           "从 OpenAI 兼容响应中提取文本内容。",
    extract_chat_content_args::params, extract_chat_content_args::count,
    "str",                             extract_chat_content,
};

// (Its body, structured/postprocess.hpp, reads its one argument.)
#define LLM_POSTPROCESS_PARAMS(X) X(response, vesk::kPositionalOrKeyword, "str", vesk::kRequired)
VESK_PARAMS(llm_postprocess_args, LLM_POSTPROCESS_PARAMS)

const FuncSpec kLlmPostprocess = {
    "llm_postprocess", nullptr, llm_postprocess_args::params, llm_postprocess_args::count,
    nullptr,           llm_postprocess,
};

const FuncSpec kAsyncChat = {
    "async_chat",           "异步调用 OpenAI 兼容的聊天接口。",
    async_chat_args::params, async_chat_args::count,
    nullptr,                async_chat,
};

// ---------------------------------------------------------------------------
// Import sequence

bool bind(PyObject *module, const char *name, const Ref &value) {
    // An empty value means the step that made it failed, so its error stays pending and callers
    // can nest the import in the call. PyModule_AddObjectRef takes its own reference, which leaves
    // the caller's Ref usable afterwards.
    return value && PyModule_AddObjectRef(module, name, value.get()) == 0;
}

int chatport_exec(PyObject *module) {
    vesk::ExecStart start;
    if (!vesk::start_exec(module, names::make_constants, &start)) return -1;
    PyObject *globals = start.globals, *builtins = start.builtins;  // borrowed

    // print is taken once, here, and serves every progress line.
    Ref print = Ref::hold(PyDict_GetItemWithError(builtins, names::print));
    if (!print) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
        return -1;
    }

    Ref asyncio = vesk::import_module(globals, builtins, "asyncio", nullptr);
    if (!bind(module, "asyncio", asyncio)) return -1;
    Ref ast = vesk::import_module(globals, builtins, "ast", nullptr);
    if (!bind(module, "ast", ast)) return -1;
    // What the host's literal_eval depends on, for llm_postprocess to check.
    Ref literal_host = make_literal_host(ast.get());
    if (!literal_host) return -1;
    if (!bind(module, "json", vesk::import_module(globals, builtins, "json", nullptr))) return -1;

    struct FromImport {
        const char *module;
        const char *name;
    };
    const FromImport from_imports[] = {
        {"collections.abc", "Mapping"},
        {"typing", "Any"},
        {"vesk_http", "async_call_api"},
    };
    for (const FromImport &imp : from_imports) {
        Ref fromlist = Ref::steal(Py_BuildValue("(s)", imp.name));
        if (!fromlist) return -1;
        Ref source = vesk::import_module(globals, builtins, imp.module, fromlist.get());
        if (!source) return -1;
        if (!bind(module, imp.name, vesk::import_from(source.get(), imp.name))) return -1;
    }

    Ref module_name = Ref::steal(PyObject_GetAttr(module, vesk::names::dunder_name));
    if (!module_name) return -1;
    Ref bases = Ref::steal(PyTuple_Pack(1, PyExc_RuntimeError));
    if (!bases) return -1;
    Ref error_class = vesk::make_class("LLMChatError", bases.get(), module_name.get(),
                                       "大模型聊天接口调用或响应解析失败。");
    if (!bind(module, "LLMChatError", error_class)) return -1;

    if (vesk::add_function(module, &kBuildChatPayload) == nullptr) return -1;
    if (vesk::add_function(module, &kExtractChatContent) == nullptr) return -1;
    if (vesk::add_function(module, &kLlmPostprocess, literal_host.get()) == nullptr) return -1;
    Function *chat = vesk::add_function(module, &kAsyncChat, print.get());
    if (chat == nullptr) return -1;
    return mark_coroutine_function(chat, asyncio.get());
}

constexpr char kModuleName[] = "chatport";

}  // namespace

PyMODINIT_FUNC PyInit_chatport(void) {
    return PyModuleDef_Init(&vesk::module_def<kModuleName, chatport_exec>);
}
