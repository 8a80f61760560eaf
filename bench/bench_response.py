"""Speed of the response side of chatport against plain-Python equivalents.

Run against a build, e.g.
    PYTHONPATH=build/lib.linux-x86_64-cpython-310 python bench/bench_response.py
Each figure is the best of several timed runs, in one process.
"""
import ast
import json
import timeit
import types
from collections.abc import Mapping

from vesk_llms.providers import chatport


def best(fn, number, repeat=7, arg=None):
    """Best time of one call of fn(arg) (or fn()), timed without a wrapper."""
    stmt = "fn()" if arg is None else "fn(arg)"
    times = timeit.repeat(stmt, globals={"fn": fn, "arg": arg}, number=number, repeat=repeat)
    return min(times) / number


def show(label, ours, theirs=None, target=None):
    line = f"{label:<58} {ours * 1e6:10.3f} us"
    if theirs is not None:
        line += f"   python {theirs * 1e6:10.3f} us   ratio {theirs / ours:6.2f}x"
        if target is not None:
            line += f"   (target >= {target}x)"
    print(line)


def chained_replace(s):
    return s.replace("```json", "").replace("```", "").replace("\n", "").replace(" ", "")


def fail_at_once(_text):
    raise ValueError("rejected")


# ---------------------------------------------------------------------------
# Cleaning a 1 MB fenced JSON text, with parsers that fail at once


def fenced_json(size):
    record = json.dumps(
        {"id": 12345, "name": "Some Name", "tags": ["a b", "c"], "score": 0.25, "ok": True},
        indent=2,
    )
    body = []
    total = 0
    while total < size:
        body.append(record)
        total += len(record) + 2
    return "```json\n[\n" + ",\n".join(body) + "\n]\n```\n"


def bench_cleaning():
    text = fenced_json(1 << 20)
    saved = chatport.ast, chatport.json
    chatport.ast = types.SimpleNamespace(literal_eval=fail_at_once)
    chatport.json = types.SimpleNamespace(loads=fail_at_once)
    try:
        assert chatport.llm_postprocess(text) == chained_replace(text)
        ours = best(chatport.llm_postprocess, 20, arg=text)
    finally:
        chatport.ast, chatport.json = saved
    theirs = best(chained_replace, 20, arg=text)
    show(f"llm_postprocess, {len(text) / 1e6:.2f} MB fenced JSON, parsers fail", ours, theirs, 2)

    wide = text.replace("Some Name", "名前 Name")
    chatport.ast = types.SimpleNamespace(literal_eval=fail_at_once)
    chatport.json = types.SimpleNamespace(loads=fail_at_once)
    try:
        ours = best(chatport.llm_postprocess, 20, arg=wide)
    finally:
        chatport.ast, chatport.json = saved
    theirs = best(chained_replace, 20, arg=wide)
    show("  the same with CJK text (UCS-2)", ours, theirs)


# ---------------------------------------------------------------------------
# _extract_chat_content on a valid response


class LLMChatError(RuntimeError):
    pass


def py_extract(response):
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


def bench_extract():
    response = {
        "id": "chatcmpl-1",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello there."}}],
        "usage": {"total_tokens": 12},
    }
    assert chatport._extract_chat_content(response) is py_extract(response)
    ours = best(chatport._extract_chat_content, 200000, arg=response)
    theirs = best(py_extract, 200000, arg=response)
    show("_extract_chat_content, valid response", ours, theirs, 3)

    failing = {}

    def ours_fail():
        try:
            chatport._extract_chat_content(failing)
        except RuntimeError:
            pass

    def theirs_fail():
        try:
            py_extract(failing)
        except RuntimeError:
            pass

    show("_extract_chat_content, missing choices (chained raise)",
         best(ours_fail, 50000), best(theirs_fail, 50000))


# ---------------------------------------------------------------------------
# llm_postprocess on short texts with the real parsers


def py_postprocess(response):
    processed = chained_replace(response)
    try:
        return ast.literal_eval(processed)
    except Exception:
        pass
    try:
        return json.loads(processed)
    except Exception:
        return processed


def bench_short():
    for text in ('{"a": 1}', '{"ok": true, "v": null}', "Just a plain answer."):
        assert chatport.llm_postprocess(text) == py_postprocess(text)
        ours = best(chatport.llm_postprocess, 20000, arg=text)
        theirs = best(py_postprocess, 20000, arg=text)
        show(f"llm_postprocess {text!r}", ours, theirs)

    # The shape check runs only for the host's own literal_eval. A copy of
    # that function with its own globals runs the same code with no check.
    unchecked = types.FunctionType(ast.literal_eval.__code__, dict(vars(ast)), "literal_eval")
    saved = chatport.ast
    for text in ('{"a": 1}', '{"ok": true, "v": null}'):
        with_check = best(chatport.llm_postprocess, 20000, arg=text)
        chatport.ast = types.SimpleNamespace(literal_eval=unchecked)
        try:
            without = best(chatport.llm_postprocess, 20000, arg=text)
        finally:
            chatport.ast = saved
        show(f"llm_postprocess {text!r}, with the shape check", with_check)
        show(f"llm_postprocess {text!r}, no check (unguarded copy)", without)


if __name__ == "__main__":
    bench_cleaning()
    bench_extract()
    bench_short()
