// The interned names and fixed texts of the chat module, made at its exec
// step (see native/names.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "names.hpp"

#define CHATPORT_NAMES(X)                                       \
    X(Authorization, "Authorization")                           \
    X(Content_Type, "Content-Type")                             \
    X(LLMChatError, "LLMChatError")                             \
    X(Mapping, "Mapping")                                       \
    X(_abc, "_abc")                                             \
    X(_abc_impl, "_abc_impl")                                   \
    X(_abc_instancecheck, "_abc_instancecheck")                 \
    X(_ast, "_ast")                                             \
    X(_build_chat_payload, "_build_chat_payload")               \
    X(_extract_chat_content, "_extract_chat_content")           \
    X(abc, "abc")                                               \
    X(application_json, "application/json")                     \
    X(ast, "ast")                                               \
    X(async_call_api, "async_call_api")                         \
    X(asyncio, "asyncio")                                       \
    X(bearer, "Bearer ")                                        \
    X(bearer_none, "Bearer None")                               \
    X(builtins, "builtins")                                     \
    X(choices, "choices")                                       \
    X(close, "close")                                           \
    X(colon_space, ": ")                                        \
    X(content, "content")                                       \
    X(cr_await, "cr_await")                                     \
    X(dunder_file, "__file__")                                  \
    X(dunder_instancecheck, "__instancecheck__")                \
    X(empty, "")                                                \
    X(enable_thinking, "enable_thinking")                       \
    X(error, "error")                                           \
    X(error_separator, ", error=")                              \
    X(get, "get")                                               \
    X(headers, "headers")                                       \
    X(inspect, "inspect")                                       \
    X(json, "json")                                             \
    X(literal_eval, "literal_eval")                             \
    X(llm_postprocess, "llm_postprocess")                       \
    X(loads, "loads")                                           \
    X(markcoroutinefunction, "markcoroutinefunction")           \
    X(message, "message")                                       \
    X(messages, "messages")                                     \
    X(model, "model")                                           \
    X(msg_blank_content, "聊天接口返回了空内容")                \
    X(msg_content_type, "聊天内容类型错误：")                   \
    X(msg_no_content, "无法从响应中提取聊天内容：")             \
    X(msg_not_mapping, "响应类型错误，期望字典，实际为 ")       \
    X(msg_request_failed, "接口请求失败，status=")              \
    X(os, "os")                                                 \
    X(parse, "parse")                                           \
    X(payload, "payload")                                       \
    X(print, "print")                                           \
    X(role, "role")                                             \
    X(slash, "/")                                               \
    X(sleep, "sleep")                                           \
    X(status, "status")                                         \
    X(strip, "strip")                                           \
    X(temperature, "temperature")                               \
    X(throw_, "throw")                                          \
    X(user, "user")                                             \
    X(value, "value")

namespace {
namespace names {

// Identifier and text differ where the text cannot serve as a C++ name: throw is a keyword, hence
// throw_, and "Content-Type" has a hyphen. Lookups use the text, so changing the second column
// changes which key or attribute is found.
VESK_NAME_TABLE(CHATPORT_NAMES)

// Keyword names of the run's two calls: _build_chat_payload(prompt, model=,
// temperature=, enable_thinking=) and async_call_api(url, headers=, payload=).
inline PyObject *kw_build_payload = nullptr;
inline PyObject *kw_call_api = nullptr;
// lookup_content hands this to PyObject_GetItem between choices and message, so a list is indexed
// at 0 while a mapping is asked for the key 0.
inline PyObject *zero = nullptr;  // the int 0, the index of the first choice

// Stops at the first failure and returns false. Constants made before that point stay set and
// later ones stay null, so after false none of them should be relied on.
inline bool make_constants() noexcept {
    // Has to come before the arrays below: they copy the pointers as they are at that moment, and
    // would hold nulls if the strings did not exist yet.
    if (!make()) return false;
    PyObject *const build[] = {model, temperature, enable_thinking};
    // Order matters here and in the array above: a call that passes keyword names as a tuple
    // matches values to them by position, so the headers value goes first and the payload value
    // second.
    PyObject *const call[] = {headers, payload};
    // The || skips the second tuple once the first has failed.
    if (!vesk::make_tuple(&kw_build_payload, build) || !vesk::make_tuple(&kw_call_api, call)) {
        return false;
    }
    // As the last step, its result stands for the whole function: true means the strings, both
    // tuples and the integer all exist.
    return vesk::make_int(&zero, 0);
}

}  // namespace names

// The messages and progress lines of the run and its coroutine, in one
// place: texts used as they stand, or as formats (%S, %.50S, %s).
namespace msg {
constexpr char cleared[] = "function namespace has been cleared";
constexpr char stop_iteration_raised[] = "coroutine raised StopIteration";
constexpr char empty_prompt[] = "prompt 不能为空";
constexpr char max_tries_below_one[] = "MAX_TRIES 必须大于等于 1";
constexpr char success_line[] = "LLM chat completed successfully on attempt ";
constexpr char failure_line[] = "LLM chat failed on attempt ";
constexpr char failed_after[] = "LLM chat failed after %S attempts";
constexpr char catch_not_exception[] =
    "catching classes that do not inherit from BaseException is not allowed";
constexpr char send_before_start[] = "can't send non-None value to a just-started coroutine";
constexpr char not_resumable[] = "coroutine in no resumable state";
constexpr char already_executing[] = "coroutine already executing";
constexpr char reused[] = "cannot reuse already awaited coroutine";
constexpr char throw_traceback[] = "throw() third argument must be a traceback object";
constexpr char throw_instance_value[] = "instance exception may not have a separate value";
constexpr char ignored_exit[] = "coroutine ignored GeneratorExit";
constexpr char never_awaited[] = "coroutine '%.50S' was never awaited";
constexpr char throw_not_exception[] =
    "exceptions must be classes or instances deriving from BaseException, not %s";
constexpr char throw_triple[] =
    "the (type, exc, tb) signature of throw() is deprecated, "
    "use the single-arg signature instead.";
}  // namespace msg
}  // namespace
