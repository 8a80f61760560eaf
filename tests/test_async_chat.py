"""async_chat: the call (binding, conversions and checks, introspection).

The fakes, `drive` and the fixtures come from chat_fakes.py and
conftest.py, shared with the other test_async_chat_*.py files.
"""

import asyncio
import inspect

import pytest

from chat_fakes import drive, fail, no_warnings
from vesk_llms.providers import chatport

LLMChatError = chatport.LLMChatError


def closed(coro):
    """Closes a coroutine that a test made but will not run."""
    coro.close()
    return coro


# ---------------------------------------------------------------------------
# The call


def test_call_returns_a_coroutine_and_does_nothing_else(namespace, capfd):
    # Every module name the run uses is gone or poisoned: the call still works.
    for name in ("async_call_api", "_extract_chat_content", "llm_postprocess", "asyncio"):
        namespace.delattr(chatport, name)
    namespace.setattr(chatport, "_build_chat_payload", None)
    namespace.setattr(chatport, "LLMChatError", None)
    coro = chatport.async_chat("", max_tries=0, api_key="k", llm_url="http://x")
    try:
        assert type(coro).__name__ == "coroutine"
        assert asyncio.iscoroutine(coro)
        assert coro.__name__ == coro.__qualname__ == "async_chat"
    finally:
        coro.close()
    assert capfd.readouterr() == ("", "")


class Truthy:
    def __init__(self, value, log):
        self.value, self.log = value, log

    def __bool__(self):
        self.log.append(self.value)
        return self.value


def test_truth_values_are_taken_once_at_the_call(env):
    seen = []
    coro = chatport.async_chat("p", enable_thinking=Truthy(True, seen), is_format=Truthy(False, seen))
    assert seen == [True, False]
    drive(coro)
    assert seen == [True, False]
    assert not [e for e in env.log if e[0] == "post"]


class FloatLike:
    def __float__(self):
        return 0.25


class IndexLike:
    def __index__(self):
        return 2


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class MyStr(str):
    pass


class MyInt(int):
    pass


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        # float conversion of temperature
        (dict(temperature="0.5"), TypeError, "must be real number, not str"),
        (dict(temperature=None), TypeError, "must be real number, not NoneType"),
        (dict(temperature=10 ** 400), OverflowError, "int too large to convert to float"),
        # truth values
        (dict(enable_thinking=BadBool()), ZeroDivisionError, "no truth"),
        (dict(is_format=BadBool()), ZeroDivisionError, "no truth"),
        # the int rule for max_tries: no subclass note, even for str subclasses
        (dict(max_tries="3"), TypeError,
         "Argument 'max_tries' has incorrect type (expected int, got str)"),
        (dict(max_tries=MyStr("3")), TypeError,
         "Argument 'max_tries' has incorrect type (expected int, got MyStr)"),
        (dict(max_tries=None), TypeError,
         "Argument 'max_tries' has incorrect type (expected int, got NoneType)"),
        (dict(max_tries=[3]), TypeError,
         "Argument 'max_tries' has incorrect type (expected int, got list)"),
        (dict(max_tries=float("inf")), OverflowError, "cannot convert float infinity to integer"),
        (dict(max_tries=float("nan")), ValueError, "cannot convert float NaN to integer"),
        # exact str checks
        (dict(prompt=None), TypeError,
         "Argument 'prompt' has incorrect type (expected str, got NoneType)"),
        (dict(prompt=b"p"), TypeError,
         "Argument 'prompt' has incorrect type (expected str, got bytes)"),
        (dict(model_name=None), TypeError,
         "Argument 'model_name' has incorrect type (expected str, got NoneType)"),
        (dict(api_key=1), TypeError,
         "Argument 'api_key' has incorrect type (expected str, got int)"),
        (dict(llm_url=b"u"), TypeError,
         "Argument 'llm_url' has incorrect type (expected str, got bytes)"),
    ],
)
def test_bad_arguments(kwargs, exc, message):
    kwargs = dict(dict(prompt="p"), **kwargs)
    prompt = kwargs.pop("prompt")
    with pytest.raises(exc) as info:
        chatport.async_chat(prompt, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["prompt", "api_key", "llm_url", "model_name"])
def test_str_subclass_gets_the_note(name):
    kwargs = {name: MyStr("x")}
    prompt = kwargs.pop("prompt", "p")
    with pytest.raises(TypeError) as info:
        chatport.async_chat(prompt, **kwargs)
    head = "Argument '%s' has incorrect type (expected str, got MyStr). " % name
    assert str(info.value).startswith(head)
    assert "ubclass" in str(info.value)[len(head):]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # conversions run before the exact-type checks, then checks in parameter order
        (dict(prompt=None, temperature="x"), "must be real number, not str"),
        (dict(prompt=None, enable_thinking=BadBool()), "no truth"),
        (dict(temperature="x", max_tries="3"), "must be real number, not str"),
        (dict(max_tries="3", is_format=BadBool()),
         "Argument 'max_tries' has incorrect type (expected int, got str)"),
        (dict(is_format=BadBool(), prompt=None), "no truth"),
        (dict(model_name=None, llm_url=1, api_key=1, prompt=None),
         "Argument 'prompt' has incorrect type (expected str, got NoneType)"),
        (dict(model_name=None, llm_url=1, api_key=1),
         "Argument 'api_key' has incorrect type (expected str, got int)"),
        (dict(model_name=None, llm_url=1),
         "Argument 'llm_url' has incorrect type (expected str, got int)"),
    ],
)
def test_first_failure_in_conversion_then_check_order(kwargs, message):
    prompt = kwargs.pop("prompt", "p")
    with pytest.raises(Exception) as info:
        chatport.async_chat(prompt, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "async_chat() takes exactly 1 positional argument (0 given)"),
        (("p", "q"), dict(temperature="bad"), "async_chat() takes exactly 1 positional argument (2 given)"),
        ((), dict(max_tries=1), "async_chat() takes exactly 1 positional argument (0 given)"),
        (("p",), dict(prompt="q"), "async_chat() got multiple values for keyword argument 'prompt'"),
        (("p",), dict(retries=1), "async_chat() got an unexpected keyword argument 'retries'"),
    ],
)
def test_binding_comes_before_conversions(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        chatport.async_chat(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "value, attempts",
    [(2.9, 2), (True, 1), (False, 0), (IndexLike(), 2), (MyInt(2), 2), (-0.5, 0)],
)
def test_max_tries_is_converted_by_int(env, capsys, value, attempts):
    env.api_plan = [fail("x")] * 5
    coro = chatport.async_chat("p", max_tries=value)
    if attempts == 0:
        with pytest.raises(ValueError, match="MAX_TRIES 必须大于等于 1"):
            coro.send(None)
        return
    with pytest.raises(LLMChatError) as info:
        drive(coro)
    assert str(info.value) == "LLM chat failed after %d attempts" % attempts
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["LLM chat failed on attempt %d/%d: x" % (i + 1, attempts)
                     for i in range(attempts)]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(), dict(temperature=0.1, enable_thinking=False, model="qwen3.7-plus")),
        (dict(temperature=1, enable_thinking="no"), dict(temperature=1.0, enable_thinking=True)),
        (dict(temperature=True, enable_thinking=[]), dict(temperature=1.0, enable_thinking=False)),
        (dict(temperature=FloatLike(), enable_thinking=None), dict(temperature=0.25, enable_thinking=False)),
        (dict(temperature=IndexLike(), model_name="m"), dict(temperature=2.0, model="m")),
    ],
)
def test_converted_values_reach_the_payload(env, monkeypatch, kwargs, expected):
    calls = []

    def build(*args, **kw):
        calls.append((args, kw))
        return {"built": True}

    monkeypatch.setattr(chatport, "_build_chat_payload", build)
    drive(chatport.async_chat(" ", **kwargs))
    [(args, kw)] = calls
    assert args == (" ",)
    assert list(kw) == ["model", "temperature", "enable_thinking"]
    for key, value in expected.items():
        assert kw[key] == value and type(kw[key]) is type(value)
    assert env.api_args[0][2] == {"built": True}


def test_kwdefaults_shown_but_not_in_effect(env, monkeypatch):
    f = chatport.async_chat
    shown = f.__kwdefaults__
    assert list(shown) == ["temperature", "enable_thinking", "max_tries", "api_key",
                           "llm_url", "model_name", "is_format"]
    assert shown["temperature"] == 0.1 and shown["model_name"] == "qwen3.7-plus"
    monkeypatch.setattr(f, "__kwdefaults__", dict(shown, max_tries=1, model_name="other",
                                                  api_key="k", is_format=True))
    monkeypatch.setitem(shown, "temperature", 9.0)
    drive(f("p"))
    url, headers, payload = env.api_args[0]
    assert payload["model"] == "qwen3.7-plus" and payload["temperature"] == 0.1
    assert headers["Authorization"] == "Bearer None"
    assert not [e for e in env.log if e[0] == "post"]


def test_introspection():
    f = chatport.async_chat
    assert f.__annotations__ == {
        "prompt": "str", "temperature": "float", "enable_thinking": "bool", "max_tries": "int",
        "api_key": "str", "llm_url": "str", "model_name": "str", "is_format": "bool",
    }
    sig = inspect.signature(f)
    assert str(sig) == (
        "(prompt: 'str', *, temperature: 'float' = 0.1, enable_thinking: 'bool' = False, "
        "max_tries: 'int' = 3, api_key: 'str' = None, llm_url: 'str' = None, "
        "model_name: 'str' = 'qwen3.7-plus', is_format: 'bool' = False)"
    )
    assert asyncio.iscoroutinefunction(f)
    assert f.__name__ == f.__qualname__ == "async_chat"
    assert f.__doc__ == "异步调用 OpenAI 兼容的聊天接口。"
    for other in (chatport._build_chat_payload, chatport._extract_chat_content,
                  chatport.llm_postprocess):
        assert not asyncio.iscoroutinefunction(other)


def test_coroutine_type_cannot_be_made_or_iterated():
    coro = closed(chatport.async_chat("p"))
    with pytest.raises(TypeError):
        type(coro)()
    with pytest.raises(TypeError, match="not an iterator"):
        next(coro)
    with pytest.raises(TypeError):
        iter(coro)
    with no_warnings():
        del coro
