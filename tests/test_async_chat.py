"""async_chat: the call (binding, conversions, checks) and the shared fakes.

The fakes below stand in for the module's late-bound names
(`async_call_api`, `_extract_chat_content`, `llm_postprocess`, `asyncio`);
the other test_async_chat_*.py files import them from here. `twin_chat` is
a plain `async def` of the same run, looking the same names up on the
module at each use: a native coroutine to compare the coroutine object with.
"""

import asyncio
import contextlib
import gc
import inspect
import sys
import types
import warnings

import pytest

from vesk_llms.providers import chatport

LLMChatError = chatport.LLMChatError


# ---------------------------------------------------------------------------
# Fakes


class PlainDelegate:
    """The iterator behind a fake awaitable: yields `yields` in turn, then
    returns `value` (StopIteration) or raises `error`. Logs every step."""

    def __init__(self, log, name, *, yields=(), value=None, error=None, on_throw="raise",
                 on_close=None, hook=None):
        self.log = log
        self.name = name
        self.yields = list(yields)
        self.value = value
        self.error = error
        self.on_throw = on_throw
        self.on_close = on_close
        self.hook = hook  # called at each step, before anything else

    def __iter__(self):
        return self

    def __next__(self):
        return self._step("next", None)

    def send(self, value):
        return self._step("send", value)

    def _step(self, how, value):
        self.log.append((self.name, how, value))
        self._log_handled()
        if self.hook is not None:
            self.hook(self)
        if self.yields:
            return self.yields.pop(0)
        if self.error is not None:
            raise self.error
        raise StopIteration(self.value)

    def _log_handled(self):
        # What sys.exc_info() shows the delegate, when it shows something.
        handled = sys.exc_info()[1]
        if handled is not None:
            self.log.append((self.name, "handling", type(handled), handled.args))


class ThrowingDelegate(PlainDelegate):
    def throw(self, typ, val=None, tb=None):
        self.log.append((self.name, "throw", typ if isinstance(typ, type) else type(typ)))
        self._log_handled()
        if self.on_throw == "raise":
            if val is None:
                raise typ
            raise val if isinstance(val, BaseException) else typ(val)
        kind, value = self.on_throw
        if kind == "yield":
            return value
        raise StopIteration(value)


class Delegate(ThrowingDelegate):
    def close(self):
        self.log.append((self.name, "close"))
        self._log_handled()
        if self.on_close is not None:
            raise self.on_close


class Awaitable:
    def __init__(self, it):
        self.it = it

    def __await__(self):
        return self.it


class ChatEnv:
    """Plans what each call of the fakes gives and logs what they receive.

    A plan item is a response (any non-exception object), an exception
    (raised when awaited), a delegate (awaited as it is) or a callable
    (called with the env; its result is returned as the awaitable).
    """

    def __init__(self):
        self.log = []
        self.api_plan = []
        self.sleep_plan = []
        self.api_args = []
        self.delays = []
        self.inner = None  # the coroutine under test, for hooks that call back into it
        self.factory = None  # what made it: async_chat or twin_chat
        self.on_extract = None  # called with the env at each extraction, before it

    def delegate(self, name, cls=Delegate, **kwargs):
        return cls(self.log, name, **kwargs)

    def _awaitable(self, plan, name, default):
        item = plan.pop(0) if plan else default()
        if callable(item) and not isinstance(item, PlainDelegate):
            return item(self)
        if isinstance(item, PlainDelegate):
            return Awaitable(item)
        if isinstance(item, BaseException):
            return Awaitable(self.delegate(name, error=item))
        return Awaitable(self.delegate(name, value=item))

    def call_api(self, url, *, headers, payload):
        self.log.append(("api", url))
        self.api_args.append((url, headers, payload))
        n = len(self.api_args)
        return self._awaitable(self.api_plan, "api", lambda: {"content": "answer %d" % n})

    def sleep(self, delay):
        self.log.append(("sleep", delay))
        self.delays.append(delay)
        return self._awaitable(self.sleep_plan, "sleep", lambda: None)

    def extract(self, response):
        self.log.append(("extract", response))
        if self.on_extract is not None:
            self.on_extract(self)
        if type(response) is tuple:  # the result of a nested run
            return response[0]
        if "error" in response:
            raise LLMChatError(response["error"])
        return response["content"]

    def postprocess(self, text):
        self.log.append(("post", text))
        return {"post": text}

    def install(self, monkeypatch):
        monkeypatch.setattr(chatport, "async_call_api", self.call_api)
        monkeypatch.setattr(chatport, "_extract_chat_content", self.extract)
        monkeypatch.setattr(chatport, "llm_postprocess", self.postprocess)
        monkeypatch.setattr(chatport, "asyncio", types.SimpleNamespace(sleep=self.sleep))
        return self


def fail(text):
    """A response that the fake extraction turns into LLMChatError(text)."""
    return {"error": text}


@pytest.fixture
def env(monkeypatch):
    return ChatEnv().install(monkeypatch)


@pytest.fixture
def namespace(monkeypatch):
    """monkeypatch for tests that delete module attributes: afterwards the
    module's namespace is put back in its order too (a restored attribute
    would otherwise come last)."""
    order = list(vars(chatport))
    yield monkeypatch
    monkeypatch.undo()
    names = vars(chatport)
    if list(names) != order:
        now = dict(names)
        names.clear()
        names.update((k, now[k]) for k in order if k in now)
        names.update((k, v) for k, v in now.items() if k not in names)


@pytest.fixture(params=[False, True], ids=["untraced", "traced"])
def tracing(request):
    """Runs the test with and without a trace function: with one, the
    interpreter steps awaited objects through send()/__next__ rather than
    am_send."""
    old = sys.gettrace()
    if request.param:
        sys.settrace(lambda frame, event, arg: None)
    try:
        yield request.param
    finally:
        sys.settrace(old)


def drive(coro):
    """Steps `coro` with send(None) to its end: (what it yielded, its value)."""
    yielded = []
    try:
        while True:
            yielded.append(coro.send(None))
    except StopIteration as stop:
        return yielded, stop.value


async def twin_chat(prompt, *, temperature=0.1, enable_thinking=False, max_tries=3,
                    api_key=None, llm_url=None, model_name="qwen3.7-plus", is_format=False):
    """The run as a plain coroutine function, with the same late binding."""
    m = chatport
    if prompt == "":
        raise ValueError("prompt 不能为空")
    if max_tries < 1:
        raise ValueError("MAX_TRIES 必须大于等于 1")
    headers = {"Authorization": f"Bearer {api_key}", "Content-Type": "application/json"}
    payload = m._build_chat_payload(prompt, model=model_name, temperature=float(temperature),
                                    enable_thinking=bool(enable_thinking))
    last_error = None
    for attempt in range(max_tries):
        try:
            response = await m.async_call_api(llm_url, headers=headers, payload=payload)
            content = m._extract_chat_content(response)
            if is_format:
                content = m.llm_postprocess(content)
            print("LLM chat completed successfully on attempt %s" % (attempt + 1))
            return content, response
        except m.LLMChatError as exc:
            last_error = exc
            print(f"LLM chat failed on attempt {attempt + 1}/{max_tries}: {exc}")
            if attempt + 1 >= max_tries:
                break
            await m.asyncio.sleep(min(2 ** attempt, 8))
    raise m.LLMChatError(f"LLM chat failed after {max_tries} attempts") from last_error


@contextlib.contextmanager
def no_warnings():
    """Fails if the block (or the collection after it) issues any warning."""
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        yield
        gc.collect()
    assert [str(w.message) for w in record] == []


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
