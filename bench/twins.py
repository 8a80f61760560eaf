"""Plain-Python twins of the native callables of chatport and tagsmith.

Each twin follows its native function's rules: the same conversions, the
same exact-type checks with the same messages, the same results and errors.
The tests compare the native functions with them, which keeps them
faithful; the benchmarks beside this module time them beside the native
ones (pytest finds it through the pythonpath setting in pyproject.toml).

Like the native functions, the chat twins look the module's names up as
globals at each use (`async_call_api`, `_build_chat_payload`,
`_extract_chat_content`, `llm_postprocess`, `LLMChatError`, `Mapping`,
`ast`, `json`, `asyncio`). Here they find this module's own: the other
twins, chatport's LLMChatError, vesk_http's async_call_api.
`bound(twin, namespace)` gives a copy of a twin that looks them up in
`namespace` instead, e.g. vars(chatport), where it sees every rebinding
of the module's names as the native function does. (Those twins reach
no helper of this module through their globals.)
"""

import ast
import asyncio
import json
import types
from collections.abc import Mapping

from vesk_http import async_call_api
from vesk_llms.providers.chatport import LLMChatError

SUBCLASS_NOTE = "Subclasses of built-in types are rejected here; pass an instance of the exact type"


def bound(twin, namespace):
    """A copy of `twin` whose globals are `namespace`."""
    copy = types.FunctionType(twin.__code__, namespace, twin.__name__, twin.__defaults__,
                              twin.__closure__)
    copy.__kwdefaults__ = None if twin.__kwdefaults__ is None else dict(twin.__kwdefaults__)
    copy.__qualname__ = twin.__qualname__
    copy.__doc__ = twin.__doc__
    return copy


# ---------------------------------------------------------------------------
# The argument rules


def _type_error(value, expected, argname):
    """The exact-type TypeError (for the twin to raise itself, as the native
    function does); a subclass instance gets the note."""
    message = (f"Argument '{argname}' has incorrect type (expected {expected.__name__}, "
               f"got {type(value).__name__})")
    if isinstance(value, expected):
        message += ". " + SUBCLASS_NOTE
    return TypeError(message)


def _to_float(value):
    # Only a value with a float or index conversion: float() would also
    # parse text and buffers.
    kind = type(value)
    if not (hasattr(kind, "__float__") or hasattr(kind, "__index__")):
        raise TypeError("must be real number, not %s" % kind.__name__)
    return float(value)


def _to_int(value, argname):
    # A value with an integer, index or float conversion goes through int();
    # anything else is rejected, without the subclass note.
    kind = type(value)
    if hasattr(kind, "__int__") or hasattr(kind, "__index__") or hasattr(kind, "__float__"):
        return int(value)
    raise TypeError(f"Argument '{argname}' has incorrect type (expected int, "
                    f"got {kind.__name__})")


# ---------------------------------------------------------------------------
# chatport


def _build_chat_payload(prompt, *, model, temperature, enable_thinking):
    if type(temperature) is not float:
        temperature = _to_float(temperature)
    enable_thinking = True if enable_thinking else False
    if type(prompt) is not str:
        raise _type_error(prompt, str, "prompt")
    if type(model) is not str:
        raise _type_error(model, str, "model")
    return {
        "model": model,
        "messages": [{"role": "user", "content": prompt}],
        "enable_thinking": enable_thinking,
        "temperature": temperature,
    }


def _extract_chat_content(response):
    if not isinstance(response, Mapping):
        raise LLMChatError(f"响应类型错误，期望字典，实际为 {type(response).__name__}")
    if "error" in response:
        status = response.get("status")
        raise LLMChatError(f"接口请求失败，status={status}, error={response['error']!r}")
    try:
        content = response["choices"][0]["message"]["content"]
    except (KeyError, IndexError, TypeError) as exc:
        raise LLMChatError(f"无法从响应中提取聊天内容：{response!r}") from exc
    if not isinstance(content, str):
        raise LLMChatError(f"聊天内容类型错误：{type(content).__name__}")
    if not content.strip():
        raise LLMChatError("聊天接口返回了空内容")
    return content


def chained_replace(text):
    """The cleaning that llm_postprocess does before it parses."""
    return text.replace("```json", "").replace("```", "").replace("\n", "").replace(" ", "")


def llm_postprocess(response):
    processed = (response.replace("```json", "").replace("```", "").replace("\n", "")
                 .replace(" ", ""))
    try:
        return ast.literal_eval(processed)
    except BaseException:
        pass
    try:
        return json.loads(processed)
    except BaseException:
        return processed


def _rule(value, annotation, argname):
    """For a value not exactly of type `annotation` (float, int or str): the
    converted value, or the parameter's TypeError."""
    if annotation is float:
        return _to_float(value)
    if annotation is int:
        return _to_int(value, argname)
    raise _type_error(value, annotation, argname)


def _run_twin(rule):
    # The argument rules reach the run through its closure rather than its
    # globals, so that a copy of it bound to another namespace has them.

    async def async_chat(prompt, *, temperature=0.1, enable_thinking=False, max_tries=3,
                         api_key=None, llm_url=None, model_name="qwen3.7-plus", is_format=False):
        # The call's conversions, then its exact-type checks in parameter
        # order: the native call makes them before it returns the coroutine.
        if type(temperature) is not float:
            temperature = rule(temperature, float, "temperature")
        enable_thinking = True if enable_thinking else False
        if type(max_tries) is not int:
            max_tries = rule(max_tries, int, "max_tries")
        is_format = True if is_format else False
        if type(prompt) is not str:
            rule(prompt, str, "prompt")
        if api_key is not None and type(api_key) is not str:
            rule(api_key, str, "api_key")
        if llm_url is not None and type(llm_url) is not str:
            rule(llm_url, str, "llm_url")
        if type(model_name) is not str:
            rule(model_name, str, "model_name")
        if prompt == "":
            raise ValueError("prompt 不能为空")
        if max_tries < 1:
            raise ValueError("MAX_TRIES 必须大于等于 1")
        headers = {"Authorization": f"Bearer {api_key}", "Content-Type": "application/json"}
        payload = _build_chat_payload(prompt, model=model_name, temperature=temperature,
                                      enable_thinking=enable_thinking)
        last_error = None
        for attempt in range(max_tries):
            try:
                response = await async_call_api(llm_url, headers=headers, payload=payload)
                content = _extract_chat_content(response)
                if is_format:
                    content = llm_postprocess(content)
                print("LLM chat completed successfully on attempt %s" % (attempt + 1))
                return content, response
            except LLMChatError as exc:
                last_error = exc
                print(f"LLM chat failed on attempt {attempt + 1}/{max_tries}: {exc}")
                if attempt + 1 >= max_tries:
                    break
                await asyncio.sleep(min(2 ** attempt, 8))
        raise LLMChatError(f"LLM chat failed after {max_tries} attempts") from last_error

    async_chat.__qualname__ = "async_chat"
    return async_chat


async_chat = _run_twin(_rule)


# ---------------------------------------------------------------------------
# tagsmith


def resolve_label(*, field, value, allowed_labels, searcher):
    if type(field) is not str:
        raise _type_error(field, str, "field")
    if value in allowed_labels:
        return value
    matches = searcher.similarity_search(value if type(value) is str else str(value), topk=1)
    return matches[0].page_content


def normalize_result_labels(result, labels, target_fields, db_maps):
    # resolve_label is looked up at every field, every keyword passed by name.
    if type(result) is not dict:
        raise _type_error(result, dict, "result")
    if type(labels) is not dict:
        raise _type_error(labels, dict, "labels")
    if type(target_fields) is not list:
        raise _type_error(target_fields, list, "target_fields")
    if type(db_maps) is not dict:
        raise _type_error(db_maps, dict, "db_maps")
    normalized_result = result.copy()
    for field in target_fields:
        normalized_result[field] = resolve_label(
            field=field,
            value=result.get(field),
            allowed_labels=labels[field],
            searcher=db_maps[field],
        )
    return normalized_result
