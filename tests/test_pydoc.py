"""help() and pydoc document the native callables with their signatures and
docstrings, as they do Python functions."""

import inspect
import io
import pydoc

import pytest

from vesk_llms.postprocessing import tagsmith
from vesk_llms.providers import chatport

# (module, name, signature as help() shows it, docstring)
DOCUMENTED = [
    (chatport, "_build_chat_payload",
     "(prompt: 'str', *, model: 'str', temperature: 'float', enable_thinking: 'bool')"
     " -> 'dict[str, Any]'",
     "构造 OpenAI 兼容的聊天请求参数。"),
    (chatport, "_extract_chat_content", "(response: 'Any') -> 'str'",
     "从 OpenAI 兼容响应中提取文本内容。"),
    (chatport, "llm_postprocess", "(response: 'str')", None),
    (chatport, "async_chat",
     "(prompt: 'str', *, temperature: 'float' = 0.1, enable_thinking: 'bool' = False,"
     " max_tries: 'int' = 3, api_key: 'str' = None, llm_url: 'str' = None,"
     " model_name: 'str' = 'qwen3.7-plus', is_format: 'bool' = False)",
     "异步调用 OpenAI 兼容的聊天接口。"),
    (tagsmith, "resolve_label", "(*, field: 'str', value, allowed_labels, searcher)",
     "返回合法标签；非法时通过相似度检索进行修正。"),
    (tagsmith, "normalize_result_labels",
     "(result: 'dict', labels: 'dict', target_fields: 'list', db_maps: 'dict')"
     " -> 'dict[str]'",
     "校验并修正指定字段的标签值，保留其他原始字段。"),
]
IDS = [name for _, name, _, _ in DOCUMENTED]


def help_text(thing):
    """What help(thing) writes."""
    out = io.StringIO()
    pydoc.Helper(output=out).help(thing)
    return out.getvalue()


def squash(text):
    """The text without white space: newer pydoc versions break long
    signatures over several lines."""
    return "".join(text.split())


def heading(function, name, signature):
    """The routine's heading as pydoc writes it: "async " first for a
    coroutine function, as far as inspect knows one (3.12 on)."""
    prefix = "async " if inspect.iscoroutinefunction(function) else ""
    return prefix + name + signature


@pytest.mark.parametrize("module, name, signature, doc", DOCUMENTED, ids=IDS)
def test_help_shows_signature_and_docstring(module, name, signature, doc):
    function = getattr(module, name)
    # pydoc documents routines with their signature, anything else as data
    assert inspect.isroutine(function)
    text = help_text(function)
    assert text.splitlines()[0] == f"Help on function in module {module.__name__}:"
    # the heading, then the indented docstring (or nothing)
    documented = squash(text.split(":", 1)[1])
    assert documented == squash(heading(function, name, signature) + (doc or ""))
    if doc is not None:
        assert "\n    " + doc + "\n" in text


@pytest.mark.parametrize("module, name, signature, doc", DOCUMENTED, ids=IDS)
def test_html_documentation_shows_signature(module, name, signature, doc):
    page = pydoc.html.document(getattr(module, name))
    assert squash(f"<strong>{name}</strong></a>{signature.replace('>', '&gt;')}</dt>") in squash(page)
    if doc is not None:
        assert doc.replace(" ", "&nbsp;") in page


def test_help_on_error_class():
    lines = help_text(chatport.LLMChatError).splitlines()
    at = lines.index("class LLMChatError(builtins.RuntimeError)")
    assert lines[at + 1] == " |  大模型聊天接口调用或响应解析失败。"
    assert "Help on class LLMChatError in module vesk_llms.providers.chatport:" in lines


def section(text, title):
    """The lines of one section of a module's help page."""
    lines = text.splitlines()
    start = lines.index(title) + 1
    end = next((i for i in range(start, len(lines)) if lines[i] and not lines[i][0].isspace()),
               len(lines))
    return lines[start:end]


@pytest.mark.parametrize("module", [chatport, tagsmith], ids=["chatport", "tagsmith"])
def test_help_on_module_lists_its_functions(module):
    text = help_text(module)
    functions = squash("\n".join(section(text, "FUNCTIONS")))
    for mod, name, signature, doc in DOCUMENTED:
        if mod is module and not name.startswith("_"):
            function = getattr(module, name)
            assert squash(heading(function, name, signature) + (doc or "")) in functions
    # not documented as data ("name = <function name>") as well
    assert "= <function" not in text


def test_help_on_module_lists_error_class():
    classes = section(help_text(chatport), "CLASSES")
    assert "    class LLMChatError(builtins.RuntimeError)" in classes


@pytest.mark.parametrize("module, name", [(m, n) for m, n, _, _ in DOCUMENTED], ids=IDS)
def test_found_through_a_class_the_function_stays_unbound(module, name):
    # The __get__ that makes the functions routines for inspect binds
    # nothing, as for built-in functions.
    function = getattr(module, name)
    holder = type("Holder", (), {"f": function})
    assert holder.f is function
    assert holder().f is function
    assert inspect.ismethoddescriptor(function) and not inspect.ismethod(holder().f)


def test_function_from_a_class_is_called_without_self():
    holder = type("Holder", (), {"parse": chatport.llm_postprocess})
    assert holder().parse("[1, 2]") == [1, 2]
