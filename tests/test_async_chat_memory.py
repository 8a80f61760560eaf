"""async_chat's coroutine: memory stays flat over many runs, and the
collector frees the cycles that coroutines, tasks and futures form."""

import asyncio
import contextlib
import gc
import sys
import types
import warnings
import weakref

import pytest

from chat_fakes import Delegate, drive
from vesk_llms.providers import chatport

LLMChatError = chatport.LLMChatError

RESPONSE = {"content": "ok"}


def _ready(value):
    return value
    yield  # noqa: unreachable - makes this a generator


def _once(value):
    yield
    return value


class Ready:
    """Awaiting it gives `value` at once."""
    __slots__ = ("value", "step")

    def __init__(self, value, step=_ready):
        self.value, self.step = value, step

    def __await__(self):
        return self.step(self.value)


def _extract(response):
    if "error" in response:
        raise LLMChatError(response["error"])
    return response["content"]


@pytest.fixture
def quiet(monkeypatch):
    """Fakes that keep nothing between runs."""
    state = types.SimpleNamespace(response=RESPONSE, sleep=lambda d: Ready(None))
    monkeypatch.setattr(chatport, "async_call_api",
                        lambda url, *, headers, payload: Ready(state.response))
    monkeypatch.setattr(chatport, "_extract_chat_content", _extract)
    monkeypatch.setattr(chatport, "llm_postprocess", lambda text: [text])
    monkeypatch.setattr(chatport, "asyncio", types.SimpleNamespace(sleep=lambda d: state.sleep(d)))
    return state


class Null:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


needs_block_count = pytest.mark.skipif(sys.getallocatedblocks() == 0,
                                       reason="sys.getallocatedblocks() is not usable here")


def assert_flat(step, n=3000, warmup=300, margin=60, windows=3):
    """After a warm-up, `n` more steps leave the block count within `margin`.
    A leak grows in every window; the first window that stays flat passes,
    so a container of the host resizing once does not fail the test."""
    growth = []
    with contextlib.redirect_stdout(Null()):
        for _ in range(warmup):
            step()
        for _ in range(windows):
            gc.collect()
            before = sys.getallocatedblocks()
            for _ in range(n):
                step()
            gc.collect()
            growth.append(sys.getallocatedblocks() - before)
            if growth[-1] < margin:
                return
    raise AssertionError("blocks more after each %d runs: %s" % (n, growth))


def success():
    assert drive(chatport.async_chat("p", is_format=True))[1] == (["ok"], RESPONSE)


def all_fail():
    try:
        drive(chatport.async_chat("p", max_tries=3))
    except LLMChatError as e:
        assert e.__cause__ is not None
    else:
        raise AssertionError("no error")


def cancel_in_pause():
    coro = chatport.async_chat("p")
    coro.send(None)
    try:
        coro.throw(asyncio.CancelledError())
    except asyncio.CancelledError as e:
        assert type(e.__context__) is LLMChatError


def close_in_pause():
    coro = chatport.async_chat("p")
    coro.send(None)
    coro.close()


def drop_in_pause():
    coro = chatport.async_chat("p")
    coro.send(None)
    del coro


def bad_calls():
    for kwargs in (dict(prompt=None), dict(prompt="p", max_tries="3"),
                   dict(prompt="p", temperature="x"), dict(prompt="p", api_key=b"")):
        prompt = kwargs.pop("prompt")
        try:
            chatport.async_chat(prompt, **kwargs)
        except TypeError:
            pass
        else:
            raise AssertionError("no error")


def misuse():
    coro = chatport.async_chat("p")
    for op in (lambda: coro.send(1), lambda: coro.send(None), lambda: coro.throw(KeyError)):
        try:
            op()
        except (TypeError, RuntimeError, KeyError):
            pass
    coro = chatport.async_chat("")
    # Newer Pythons deprecate the three-argument throw(); the warnings the
    # test runner records would pile up here.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            coro.throw(KeyError, None, 5)
        except TypeError:
            pass
    coro.close()


@needs_block_count
@pytest.mark.parametrize("step, plan", [
    (success, "ok"),
    (all_fail, "fail"),
    (cancel_in_pause, "fail, pausing"),
    (close_in_pause, "fail, pausing"),
    (drop_in_pause, "fail, pausing"),
    (bad_calls, "ok"),
    (misuse, "ok"),
])
def test_memory_stays_flat(quiet, step, plan):
    if "fail" in plan:
        quiet.response = {"error": "down"}
    if "pausing" in plan:
        quiet.sleep = lambda d: Ready(None, _once)
    assert_flat(step)


@needs_block_count
def test_memory_stays_flat_under_asyncio_tasks(quiet):
    quiet.response = {"error": "down"}
    loop = asyncio.new_event_loop()
    quiet.sleep = lambda d: loop.create_future()

    async def batch():
        tasks = [loop.create_task(chatport.async_chat("p")) for _ in range(10)]
        await asyncio.sleep(0)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        assert all(t.cancelled() for t in tasks)
        ok = await asyncio.gather(*(chatport.async_chat("p", max_tries=1) for _ in range(5)),
                                  return_exceptions=True)
        assert all(type(e) is LLMChatError for e in ok)

    try:
        assert_flat(lambda: loop.run_until_complete(batch()), n=300, warmup=300)
    finally:
        loop.close()


# ---------------------------------------------------------------------------
# Garbage collection


def test_task_coroutine_future_cycle_is_freed(env):
    loop = asyncio.new_event_loop()
    problems = []
    loop.set_exception_handler(lambda loop, context: problems.append(context["message"]))
    env.api_plan = [lambda env: loop.create_future()]  # never resolved
    coro = chatport.async_chat("p")
    ref = weakref.ref(coro)
    task = loop.create_task(coro)
    loop.run_until_complete(asyncio.sleep(0))
    assert coro.cr_await is not None
    del coro, task
    loop.close()
    del loop
    gc.collect()
    assert ref() is None
    assert problems == ["Task was destroyed but it is pending!"]


def _suspend_holding_itself(env, holder):
    """Starts a run that ends up holding itself through `holder`; returns a
    weak reference to it."""
    coro = chatport.async_chat("p")
    env.inner = coro
    if holder == "delegate":
        env.api_plan = [env.delegate("api", yields=["t"])]
        env.api_plan[0].owner = coro
    else:
        env.api_plan = [{"error": "x"}] if holder in ("last_error", "sleep") else \
            [env.delegate("api", yields=["t"])]
        env.sleep_plan = [env.delegate("sleep", yields=["p"])]
        if holder == "sleep":
            env.sleep_plan[0].owner = coro

    def extract(response):
        owner = env.inner  # noqa: F841 - kept alive by the caught error's traceback
        raise LLMChatError("x")

    if holder == "last_error":
        chatport._extract_chat_content = extract
    coro.send(None)
    if holder in ("payload", "headers"):
        _, headers, payload = env.api_args[0]
        (payload if holder == "payload" else headers)["coro"] = coro
    env.inner = None
    env.api_args.clear()
    return weakref.ref(coro)


@pytest.mark.parametrize("holder", ["delegate", "payload", "headers", "last_error", "sleep"])
def test_coroutine_holding_itself_is_freed(env, holder):
    ref = _suspend_holding_itself(env, holder)
    gc.collect()
    assert ref() is None
    # the suspended run was closed on the way: its delegate too
    assert env.log[-1][1:] == ("close",)


def test_no_cycle_of_its_own(env):
    """A coroutine and its await iterator go by reference counting alone."""
    gc.disable()
    try:
        coro = chatport.async_chat("p")
        ref = weakref.ref(coro)
        it = coro.__await__()
        drive(it)
        del coro, it
        assert ref() is None
    finally:
        gc.enable()


def test_a_finished_run_keeps_nothing(env):
    """The delegate, the caught error and the rest go when the run ends,
    while the coroutine object itself lives on."""
    caught = []

    def extract(response):
        if not caught:
            caught.append(LLMChatError("first"))
            raise caught[0]
        return "text"

    chatport._extract_chat_content = extract
    d = Delegate(env.log, "api", yields=["t"], value={"content": "c"})
    env.api_plan = [{"error": "x"}, d]
    coro = chatport.async_chat("p")
    refs = [weakref.ref(d), weakref.ref(caught[0]) if caught else None]
    assert coro.send(None) == "t"
    refs[1] = weakref.ref(caught[0])
    del d
    caught.clear()
    with pytest.raises(StopIteration):
        coro.send(None)
    assert [r() for r in refs] == [None, None]
    assert coro.cr_await is None
