"""Fakes and helpers for the async_chat tests.

The fakes stand in for the module's late-bound names (`async_call_api`,
`_extract_chat_content`, `llm_postprocess`, `asyncio`); conftest.py makes
a ChatEnv of them for each test that asks for the `env` fixture.

This module does not import chatport when it is imported: the
fault-injection sweep uses `drive` from here in a child interpreter that
must not load chatport before it sweeps the module's exec step. ChatEnv
takes the module when it is made.
"""

import contextlib
import gc
import sys
import types
import warnings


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
        from vesk_llms.providers import chatport

        self.chatport = chatport
        self.error = chatport.LLMChatError  # what a failed extraction raises
        self.log = []
        self.api_plan = []
        self.sleep_plan = []
        self.api_args = []
        self.delays = []
        self.inner = None  # the coroutine under test, for hooks that call back into it
        self.factory = None  # what made it: async_chat or its twin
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
            raise self.error(response["error"])
        return response["content"]

    def postprocess(self, text):
        self.log.append(("post", text))
        return {"post": text}

    def install(self, monkeypatch):
        monkeypatch.setattr(self.chatport, "async_call_api", self.call_api)
        monkeypatch.setattr(self.chatport, "_extract_chat_content", self.extract)
        monkeypatch.setattr(self.chatport, "llm_postprocess", self.postprocess)
        monkeypatch.setattr(self.chatport, "asyncio", types.SimpleNamespace(sleep=self.sleep))
        return self


def fail(text):
    """A response that the fake extraction turns into LLMChatError(text)."""
    return {"error": text}


def drive(coro):
    """Steps `coro` with send(None) to its end: (what it yielded, its value)."""
    yielded = []
    try:
        while True:
            yielded.append(coro.send(None))
    except StopIteration as stop:
        return yielded, stop.value


async def outer(coro):
    """Awaits `coro` inside a native coroutine."""
    return await coro


@contextlib.contextmanager
def no_warnings():
    """Fails if the block (or the collection after it) issues any warning."""
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        yield
        gc.collect()
    assert [str(w.message) for w in record] == []


@contextlib.contextmanager
def rebound(**names):
    """Rebinds module attributes of chatport for the duration of a block."""
    from vesk_llms.providers import chatport

    saved = {name: getattr(chatport, name) for name in names}
    for name, value in names.items():
        setattr(chatport, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(chatport, name, value)
