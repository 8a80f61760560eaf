"""Strings made through the legacy Unicode API, which are not "ready" until
something readies them, behave as ordinary strings everywhere a function
reads one."""
import asyncio
import warnings

import pytest

from vesk_llms.postprocessing import tagsmith
from vesk_llms.providers import chatport

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "unicode_legacy_string"):
    pytest.skip("this CPython makes no legacy strings", allow_module_level=True)


def legacy(text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return _testcapi.unicode_legacy_string(text)


class Match:
    def __init__(self, text):
        self.page_content = text


class Searcher:
    def __init__(self):
        self.queries = []

    def similarity_search(self, query, topk):
        self.queries.append(query)
        return [Match("corrected")]


def resolve(value, allowed_labels, field="f"):
    searcher = Searcher()
    label = tagsmith.resolve_label(
        field=field, value=value, allowed_labels=allowed_labels, searcher=searcher
    )
    return label, searcher.queries


def reply(content):
    return {"choices": [{"message": {"content": content}}]}


def chat(prompt):
    async def call(url, headers, payload):
        return reply(payload["messages"][0]["content"] + "!")

    saved = chatport.async_call_api
    chatport.async_call_api = call
    try:
        return asyncio.run(chatport.async_chat(prompt))[0]
    finally:
        chatport.async_call_api = saved


# Each case: a function of a string maker, called with plain str and with
# legacy strings; both must give the same result (or the same error).
CASES = {
    "resolve-found-in-list": lambda s: resolve(s("A"), ["A", "B"]),
    "resolve-found-among-legacy": lambda s: resolve("A", [s("B"), s("A")]),
    "resolve-not-found": lambda s: resolve(s("A"), [s("B")]),
    "resolve-found-in-tuple": lambda s: resolve(s("é"), ("e", "é")),
    "resolve-wide-not-found": lambda s: resolve(s("😀"), ["😁"]),
    "resolve-field": lambda s: resolve("A", ["A"], field=s("f")),
    "normalize": lambda s: tagsmith.normalize_result_labels(
        {s("tag"): s("A")}, {"tag": ["A"]}, [s("tag")], {"tag": Searcher()}
    ),
    "chat-prompt": lambda s: chat(s("hello")),
    "chat-empty-prompt": lambda s: chat(s("")),
    "payload": lambda s: chatport._build_chat_payload(
        s("p"), model=s("m"), temperature=0.5, enable_thinking=True
    ),
    "keyword-name": lambda s: chatport._build_chat_payload(
        **{s("prompt"): "p", s("model"): "m", "temperature": 1, "enable_thinking": 0}
    ),
    "extract": lambda s: chatport._extract_chat_content(reply(s(" hi "))),
    "extract-blank": lambda s: chatport._extract_chat_content(reply(s(" \u3000"))),
    "postprocess": lambda s: chatport.llm_postprocess(s("```json\n{'a': [1, 2]}\n```")),
    "postprocess-nothing-to-clean": lambda s: chatport.llm_postprocess(s("(1,2)")),
    "postprocess-wide": lambda s: chatport.llm_postprocess(s("{'k': '文字 😀'}")),
}


def outcome(case, make):
    try:
        return "ok", CASES[case](make)
    except Exception as exc:
        return type(exc).__name__, str(exc)


@pytest.mark.parametrize("case", CASES)
def test_legacy_strings_give_the_results_of_ordinary_ones(case, capsys):
    assert outcome(case, legacy) == outcome(case, str)


def test_legacy_strings_are_really_not_ready():
    # The fixture must make what the cases above rely on: a string whose
    # characters are not in place until it is readied.
    import ctypes

    text = legacy("abc")
    state = ctypes.c_uint.from_address(id(text) + 32).value  # PyASCIIObject.state
    assert not (state >> 7) & 1  # the "ready" bit
