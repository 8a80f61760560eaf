"""The coroutine object of async_chat against a native coroutine.

Each scenario runs twice on the same fakes: once on async_chat's coroutine
and once on `twin_chat`, the plain `async def` of the same run (twins.py)
looking the module's names up in chatport's namespace; the outcome of every
step, what the fakes saw and the printed lines must be the same.
Every scenario runs stepped directly and awaited inside a native coroutine,
with and without a trace function.
"""

import asyncio
import contextlib
import gc
import sys
import types
import warnings

import pytest

import twins
from chat_fakes import Awaitable, Delegate, PlainDelegate, drive, fail, no_warnings, outer
from vesk_llms.providers import chatport

LLMChatError = chatport.LLMChatError
twin_chat = twins.bound(twins.async_chat, vars(chatport))


def _traceback():
    try:
        raise KeyError("tb")
    except KeyError as e:
        return e.__traceback__


TB = _traceback()
S = ("send", None)
SENTINEL = object()


def describe(exc):
    def one(e):
        return None if e is None else (type(e), e.args)

    return ("raise", type(exc), exc.args, one(exc.__context__), one(exc.__cause__),
            exc.__suppress_context__)


def fresh(arg):
    # Raising changes an exception (its context, its traceback): each run gets its own.
    return type(arg)(*arg.args) if isinstance(arg, BaseException) else arg


THROW_TRIPLE_DEPRECATED = sys.version_info >= (3, 12)
TRIPLE_WARNING = r"the \(type, exc, tb\) signature of throw\(\) is deprecated"


def throw_warning(nargs):
    """From 3.12 on, throw() with more than one argument warns, as a native
    coroutine's does."""
    if THROW_TRIPLE_DEPRECATED and nargs > 1:
        return pytest.warns(DeprecationWarning, match=TRIPLE_WARNING)
    return contextlib.nullcontext()


def apply(target, op):
    kind, *args = op
    args = [fresh(a) for a in args]
    with throw_warning(len(args) if kind == "throw" else 0):
        try:
            value = getattr(target, kind)(*args)
        except StopIteration as stop:
            return ("return", stop.value, stop.args)
        except BaseException as e:  # noqa: B902 - GeneratorExit and CancelledError included
            return describe(e)
    return ("yield", value)


def reenter(how):
    """A hook that calls back into the running coroutine, once a run."""

    def hook(arg):
        env = arg if hasattr(arg, "inner") else arg.env
        if getattr(env, "reentered", False):
            return
        env.reentered = True
        try:
            if how == "send":
                env.inner.send(None)
            elif how == "throw":
                env.inner.throw(KeyError("again"))
            else:
                env.inner.close()
        except BaseException as e:  # noqa: B902
            env.log.append(("reentry", describe(e)))
        else:
            env.log.append(("reentry", "no error"))

    return hook


def raiser(exc):
    def call(env):
        raise fresh(exc)

    return call


class BadAwait:
    def __init__(self, it):
        self.it = it

    def __await__(self):
        return self.it


async def native_response(env, value):
    return await Awaitable(env.delegate("inner", yields=["i"], value=value))


@types.coroutine
def generator_response(value):
    yield "g"
    return value


def started_native(env):
    coro = native_response(env, {"content": "c"})
    coro.send(None)
    env.leftover = coro
    return coro


def nested(env):
    return env.factory("inner", max_tries=2)


def await_gives_coroutine(env):
    env.leftover = native_response(env, {"content": "x"})
    return BadAwait(env.leftover)


def plain_generator(env):
    def gen():
        yield 1

    return gen()


def api_delegate(cls, **kwargs):
    def setup(env):
        d = env.delegate("api", cls=cls, **{k: fresh(v) for k, v in kwargs.items()})
        d.env = env  # for hooks
        env.api_plan.append(d)
    return setup


def full(**kwargs):
    return api_delegate(Delegate, **kwargs)


def plain(**kwargs):
    return api_delegate(PlainDelegate, **kwargs)


def plan(api=(), sleep=()):
    def setup(env):
        env.api_plan[:0] = [fresh(a) for a in api]
        env.sleep_plan[:0] = [fresh(a) for a in sleep]
    return setup


def sleep_delegate(cls=None, **kwargs):
    def setup(env):
        kw = {k: fresh(v) for k, v in kwargs.items()}
        env.sleep_plan.append(env.delegate("sleep", cls=cls or Delegate, **kw))
    return setup


def steps(*setups):
    def setup(env):
        for s in setups:
            s(env)
    return setup


def on_extract(fn):
    def setup(env):
        env.on_extract = fn
    return setup


class BadText:
    def __str__(self):
        raise ZeroDivisionError("no text")


CASES = [
    # name, setup, kwargs, script
    ("success", plan(), {}, [S, S]),
    ("yields pass out, sends go in", full(yields=[SENTINEL, "b"], value={"content": "v"}), {},
     [S, ("send", SENTINEL), ("send", (2, 3))]),
    ("retry after a failure", plan(api=[fail("x")]), {}, [S]),
    ("pause yields and forwards", steps(plan(api=[fail("x")]), sleep_delegate(yields=["p"])), {},
     [S, ("send", "s"), S]),
    ("all fail", plan(api=[fail("a"), fail("b"), fail("c")]), {}, [S]),
    ("one try fails", plan(api=[fail("a")]), dict(max_tries=1), [S]),
    ("empty prompt", plan(), dict(prompt=""), [S, S]),
    ("max_tries 0", plan(), dict(max_tries=0), [S]),
    ("max_tries -2", plan(), dict(max_tries=-2), [S]),
    ("non-LLM error not retried", plan(api=[KeyError("net")]), {}, [S]),
    ("LLM subclass retried", plan(api=[type("Sub", (LLMChatError,), {})("s")]), {}, [S]),
    ("non-awaitable result", plan(api=[lambda env: 5]), {}, [S]),
    ("__await__ gives a non-iterator", plan(api=[lambda env: BadAwait(5)]), {}, [S]),
    ("__await__ gives a coroutine",
     plan(api=[await_gives_coroutine]), {}, [S]),
    ("plain generator result", plan(api=[plain_generator]), {}, [S]),
    ("native coroutine result",
     plan(api=[lambda env: native_response(env, {"content": "n"})]), {}, [S, S]),
    ("native coroutine awaited already", plan(api=[started_native]), {}, [S]),
    ("generator coroutine result", plan(api=[lambda env: generator_response({"content": "g"})]),
     {}, [S, S]),
    ("call raises", plan(api=[raiser(OSError("down"))]), {}, [S]),
    ("call raises LLMChatError", plan(api=[raiser(LLMChatError("e"))]), {}, [S]),
    ("StopIteration in the body", on_extract(raiser(StopIteration("v"))), {}, [S]),
    ("StopIteration from the call", plan(api=[raiser(StopIteration(7))]), {}, [S]),
    # throw() during the wait for the response
    ("throw LLMChatError into the wait", full(yields=["t"]), {},
     [S, ("throw", LLMChatError("thrown")), S]),
    ("throw, delegate returns", full(yields=["t"], on_throw=("return", {"content": "caught"})),
     {}, [S, ("throw", KeyError("k"))]),
    ("throw, delegate returns a tuple", full(yields=["t"], on_throw=("return", (1, 2))),
     {}, [S, ("throw", KeyError("k"))]),
    ("throw, delegate yields", full(yields=["t"], value={"content": "v"},
                                    on_throw=("yield", "again")),
     {}, [S, ("throw", KeyError("k")), S]),
    ("throw, delegate without throw", plain(yields=["t"]), {}, [S, ("throw", KeyError("k")), S]),
    ("throw class", plain(yields=["t"]), {}, [S, ("throw", KeyError), S]),
    ("throw with value and traceback", plain(yields=["t"]), {},
     [S, ("throw", KeyError, KeyError("k"), TB), S]),
    ("throw with args value", plain(yields=["t"]), {}, [S, ("throw", KeyError, "k", None), S]),
    ("bad throws keep the delegate", plain(yields=["t1", "t2"], value={"content": "v"}), {},
     [S, ("throw", 1), ("throw", KeyError("a"), "v"), ("throw", KeyError, None, 5),
      ("throw",), S, S]),
    ("bad throw into a delegate's throw", full(yields=["t"]), {}, [S, ("throw", 1)]),
    ("GeneratorExit thrown", full(yields=["t"]), {}, [S, ("throw", GeneratorExit), S]),
    ("GeneratorExit, plain delegate", plain(yields=["t"]), {}, [S, ("throw", GeneratorExit()), S]),
    ("GeneratorExit with a bad traceback", full(yields=["t", "u"]), {},
     [S, ("throw", GeneratorExit, None, 5), S]),
    ("close in the wait", full(yields=["t"]), {}, [S, ("close",), S, ("close",)]),
    ("close, delegate close raises", full(yields=["t"], on_close=KeyError("c")), {},
     [S, ("close",), S]),
    ("close, delegate close raises LLMChatError",
     steps(full(yields=["t"], on_close=LLMChatError("c")), sleep_delegate(yields=["p"])), {},
     [S, ("close",), S]),
    ("close, the run then finishes", full(yields=["t"], on_close=LLMChatError("c")), {},
     [S, ("close",), S]),
    ("close, plain delegate", plain(yields=["t"]), {}, [S, ("close",)]),
    # the pause
    ("close in the pause", steps(plan(api=[fail("x")]), sleep_delegate(yields=["p"])), {},
     [S, ("close",), S]),
    ("cancel in the pause", steps(plan(api=[fail("x")]), sleep_delegate(yields=["p"])), {},
     [S, ("throw", asyncio.CancelledError()), S]),
    ("LLMChatError thrown into the pause",
     steps(plan(api=[fail("x")]), sleep_delegate(yields=["p"])), {},
     [S, ("throw", LLMChatError("late"))]),
    ("throw into a pause without throw",
     steps(plan(api=[fail("x")]), sleep_delegate(cls=PlainDelegate, yields=["p"])), {},
     [S, ("throw", KeyError("k")), S]),
    ("pause delegate returns on throw",
     steps(plan(api=[fail("x")]), sleep_delegate(yields=["p"], on_throw=("return", 1))), {},
     [S, ("throw", KeyError("k"))]),
    ("pause delegate raises", steps(plan(api=[fail("x")]),
                                    sleep_delegate(yields=["p"], error=KeyError("s"))), {},
     [S, S]),
    ("sleep call raises", plan(api=[fail("x")], sleep=[raiser(KeyError("s"))]), {}, [S]),
    ("failure text raises", plan(api=[fail(BadText())]), {}, [S]),
    # not started, finished
    ("throw before the start", plan(), {}, [("throw", KeyError("k")), S, ("close",)]),
    ("bad throw before the start", plan(), {}, [("throw", KeyError, None, 5), S]),
    ("GeneratorExit before the start", plan(), {}, [("throw", GeneratorExit), S]),
    ("StopIteration before the start", plan(), {}, [("throw", StopIteration(1)), S]),
    ("close before the start", plan(), {}, [("close",), S, ("throw", KeyError("k"))]),
    ("after the end", plan(), {}, [S, ("close",), ("throw", KeyError("k")), S, ("close",)]),
    ("after an error", plan(), dict(prompt=""), [S, ("throw", KeyError("k")), ("close",)]),
    # a run awaiting another run of the same kind
    ("nested run", plan(api=[nested, fail("in"), {"content": "i"}]), {}, [S, S]),
    ("throw into a nested run", steps(plan(api=[nested]), plain(yields=["t"])), {},
     [S, ("throw", KeyError("k")), S]),
    ("cancel a nested run in its pause",
     steps(plan(api=[nested, fail("in")]), sleep_delegate(yields=["p"])), {},
     [S, ("throw", asyncio.CancelledError()), S]),
    ("close a nested run", steps(plan(api=[nested]), full(yields=["t"])), {}, [S, ("close",), S]),
    # calls back into the running coroutine
    ("re-entry by send from the delegate",
     plain(yields=["t"], value={"content": "v"}, hook=reenter("send")), {}, [S, S]),
    ("re-entry by throw from the delegate",
     plain(yields=["t"], value={"content": "v"}, hook=reenter("throw")), {}, [S, S]),
    ("re-entry by close from the delegate",
     full(yields=["t"], value={"content": "v"}, hook=reenter("close")), {}, [S, S]),
    ("re-entry by send from the body", on_extract(reenter("send")), {}, [S]),
    ("re-entry by close from the body", on_extract(reenter("close")), {}, [S]),
    ("re-entry by throw from the body", on_extract(reenter("throw")), {}, [S]),
    # From 3.12 on a StopIteration raised at an await ends the await with its
    # value; before, it leaves the body as RuntimeError. (Last: on 3.12.1 the
    # re-entry cases above can crash the interpreter's own coroutine when
    # these run before them.)
    ("StopIteration thrown into the wait", plain(yields=["t"]), {},
     [S, ("throw", StopIteration(5)), S, S]),
    ("StopIteration thrown into a delegate's throw", full(yields=["t"]), {},
     [S, ("throw", StopIteration({"content": "s"})), S]),
    ("close, delegate close raises StopIteration", full(yields=["t"], on_close=StopIteration(9)),
     {}, [S, ("close",), S]),
    ("StopIteration thrown into the pause",
     steps(plan(api=[fail("x")]), sleep_delegate(cls=PlainDelegate, yields=["p"])), {},
     [S, ("throw", StopIteration(3)), S]),
]

DIRECT_ONLY = {"throw before the start", "bad throw before the start", "close before the start",
               "GeneratorExit before the start", "StopIteration before the start"}

PARAMS = [
    pytest.param(setup, kwargs, script, driver, id="%s-%s" % (name, driver))
    for name, setup, kwargs, script in CASES
    for driver in ("direct", "awaited")
    if driver == "direct" or name not in DIRECT_ONLY
]


def run_scenario(factory, env, setup, kwargs, script, driver, capsys):
    env.__dict__.clear()
    env.__init__()
    setup(env)
    kwargs = dict(kwargs)
    env.factory = factory
    coro = factory(kwargs.pop("prompt", "p"), **kwargs)
    env.inner = coro
    target = outer(coro) if driver == "awaited" else coro
    outcomes = [apply(target, op) for op in script]
    seen = list(env.log)
    printed = capsys.readouterr().out
    target.close()
    coro.close()
    leftover = getattr(env, "leftover", None)
    if leftover is not None:
        leftover.close()
    return outcomes, seen, printed


@pytest.mark.parametrize("setup, kwargs, script, driver", PARAMS)
def test_same_as_a_native_coroutine(env, tracing, capsys, setup, kwargs, script, driver):
    native = run_scenario(twin_chat, env, setup, kwargs, script, driver, capsys)
    ours = run_scenario(chatport.async_chat, env, setup, kwargs, script, driver, capsys)
    assert ours == native


# ---------------------------------------------------------------------------
# Protocol details


@pytest.mark.parametrize("way", [
    lambda coro: coro.send(None),
    lambda coro: next(coro.__await__()),
    lambda coro: coro.__await__().send(None),
    lambda coro: outer(coro).send(None),
], ids=["send", "await-iterator next", "await-iterator send", "awaited"])
def test_tuple_result_through_every_way_out(env, tracing, way):
    response = {"content": "content"}
    env.api_plan = [response]
    with pytest.raises(StopIteration) as info:
        way(chatport.async_chat("p"))
    assert info.value.args == (("content", response),)
    assert info.value.value[1] is response


def test_await_iterator(env):
    env.api_plan = [env.delegate("api", yields=["t"], value={"content": "c"})]
    coro = chatport.async_chat("p")
    it = coro.__await__()
    assert it is not coro and iter(it) is it
    other = coro.__await__()
    assert other is not it
    assert next(it) == "t"
    with pytest.raises(StopIteration) as info:
        other.send(None)
    assert info.value.value == ("c", {"content": "c"})
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        next(it)
    it.close()


@pytest.mark.parametrize("how", ["send", "throw", "close"])
def test_await_iterator_forwards(env, how):
    d = env.delegate("api", yields=["t", "u"], on_throw=("yield", "thrown"))
    env.api_plan = [d]
    coro = chatport.async_chat("p")
    it = coro.__await__()
    assert it.send(None) == "t"
    if how == "send":
        assert it.send(5) == "u"
        assert env.log[-1] == ("api", "send", 5)
    elif how == "throw":
        with throw_warning(3):
            assert it.throw(KeyError, KeyError("k"), None) == "thrown"
    else:
        assert it.close() is None
        assert env.log[-1] == ("api", "close")
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)
    coro.close()


@pytest.mark.parametrize("args", [(KeyError("k"),), (KeyError, "k"), (KeyError, None, TB)],
                         ids=["one", "two", "three"])
@pytest.mark.parametrize("started", [False, True], ids=["unstarted", "waiting"])
def test_throw_warns_as_a_native_coroutine_does(env, args, started):
    def warned(factory):
        env.api_plan = [env.delegate("api", cls=PlainDelegate, yields=["t"])]
        coro = factory("p")
        if started:
            coro.send(None)
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            with pytest.raises(KeyError):
                coro.throw(*args)
        return [(w.category, str(w.message), w.filename, w.lineno) for w in record]

    ours = warned(chatport.async_chat)
    assert ours == warned(twin_chat)
    assert len(ours) == (1 if THROW_TRIPLE_DEPRECATED and len(args) > 1 else 0)


AWAIT_TAKES_STOP_ITERATION = sys.version_info >= (3, 12)


@pytest.mark.parametrize("where", ["wait", "pause"])
def test_a_stop_iteration_at_an_await_follows_the_host(env, capsys, where):
    """From 3.12 on, as at a Python coroutine's await, a StopIteration thrown
    in at an await ends it with its value: the response, or the pause over;
    before 3.12 it ends the run as RuntimeError."""
    if where == "wait":
        env.api_plan = [env.delegate("api", cls=PlainDelegate, yields=["t"])]
        value = {"content": "thrown"}
    else:
        env.api_plan = [fail("x"), {"content": "second"}]
        env.sleep_plan = [env.delegate("sleep", cls=PlainDelegate, yields=["p"])]
        value = None
    coro = chatport.async_chat("p")
    assert coro.send(None) in ("t", "p")
    if AWAIT_TAKES_STOP_ITERATION:
        with pytest.raises(StopIteration) as info:
            coro.throw(StopIteration(value))
        expected = "thrown" if where == "wait" else "second"
        assert info.value.value[0] == expected
        assert "completed successfully on attempt %d" % (1 if where == "wait" else 2) in \
            capsys.readouterr().out
    else:
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
            coro.throw(StopIteration(value))
        assert type(info.value.__cause__) is StopIteration


def test_first_send_of_a_value(env):
    coro = chatport.async_chat("p")
    with pytest.raises(TypeError) as info:
        coro.send(1)
    assert str(info.value) == "can't send non-None value to a just-started coroutine"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    assert env.log == []
    with no_warnings():
        del coro


@pytest.mark.parametrize("end", ["close", "throw", "run"])
def test_never_awaited_warning(env, end):
    with pytest.warns(RuntimeWarning) as record:
        coro = chatport.async_chat("p")
        del coro
        gc.collect()
    assert [str(w.message) for w in record] == ["coroutine 'async_chat' was never awaited"]

    coro = chatport.async_chat("p")
    with no_warnings():
        if end == "close":
            coro.close()
        elif end == "throw":
            with pytest.raises(KeyError):
                coro.throw(KeyError("k"))
        else:
            drive(coro)
        del coro
        gc.collect()


@pytest.mark.parametrize("close_error", [None, KeyError("in close")])
def test_dropping_a_suspended_coroutine_closes_it(env, monkeypatch, close_error):
    env.api_plan = [env.delegate("api", yields=["t"], on_close=close_error)]
    coro = chatport.async_chat("p")
    coro.send(None)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with no_warnings():
        del coro
    assert env.log[-1] == ("api", "close")
    assert [u.exc_value for u in unraisable] == ([] if close_error is None else [close_error])


def test_attributes(env):
    coro = chatport.async_chat("p")
    assert coro.__name__ == coro.__qualname__ == "async_chat"
    assert "async_chat" in repr(coro)
    assert asyncio.iscoroutine(coro)
    assert coro.cr_running is False and coro.cr_await is None
    coro.close()


# ---------------------------------------------------------------------------
# Real asyncio drivers


def _real_sleep(env):
    """Pauses of the run go to the real asyncio.sleep(0), recording the delay."""
    def sleep(delay):
        env.delays.append(delay)
        return asyncio.sleep(0)

    chatport.asyncio = types.SimpleNamespace(sleep=sleep)


def _api_on_loop(env, first, then=None):
    """async_call_api returning a Future of the running loop, resolved soon:
    with `first` at a run's first attempt, with `then` at later ones (None:
    never resolved)."""
    def call(url, *, headers, payload):
        env.api_args.append((url, headers, payload))
        outcome = then if any(p is payload for _, _, p in env.api_args[:-1]) else first
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        if isinstance(outcome, BaseException):
            loop.call_soon(fut.set_exception, outcome)
        elif outcome is not None:
            loop.call_soon(fut.set_result, outcome)
        return fut

    chatport.async_call_api = call


@pytest.mark.parametrize("task", ["c-task", "py-task", "run", "await", "gather", "wait_for"])
def test_asyncio_drives_it(env, tracing, capsys, task):
    _real_sleep(env)
    answer = {"content": "hello"}
    _api_on_loop(env, fail("x"), answer)

    async def main():
        loop = asyncio.get_running_loop()
        if task == "c-task":
            t = loop.create_task(chatport.async_chat("p"))
            assert "async_chat" in repr(t)
            return await t
        if task == "py-task":
            return await asyncio.tasks._PyTask(chatport.async_chat("p"), loop=loop)
        if task == "gather":
            results = await asyncio.gather(*(chatport.async_chat("p") for _ in range(3)))
            assert results == [("hello", answer)] * 3
            return results[0]
        if task == "wait_for":
            return await asyncio.wait_for(chatport.async_chat("p"), 5)
        return await chatport.async_chat("p")

    if task == "run":
        result = asyncio.run(chatport.async_chat("p"))
    else:
        result = asyncio.run(main())
    assert result == ("hello", answer) and result[1] is answer
    assert env.delays == [1] * len(env.delays)
    out = capsys.readouterr().out.splitlines()
    assert out.count("LLM chat failed on attempt 1/3: x") == len(env.delays)
    assert out.count("LLM chat completed successfully on attempt 2") == len(env.delays)


@pytest.mark.parametrize("task_type", ["c-task", "py-task"])
@pytest.mark.parametrize("where", ["response", "pause"])
def test_task_cancel(env, tracing, capsys, task_type, where):
    if where == "response":
        _api_on_loop(env, None)
    else:
        _api_on_loop(env, fail("x"))
    waiting = []

    def sleep(delay):
        fut = asyncio.get_running_loop().create_future()
        waiting.append(fut)
        return fut

    if where == "pause":
        chatport.asyncio = types.SimpleNamespace(sleep=sleep)

    async def main():
        loop = asyncio.get_running_loop()
        coro = chatport.async_chat("p")
        t = loop.create_task(coro) if task_type == "c-task" else asyncio.tasks._PyTask(coro, loop=loop)
        for _ in range(5):
            await asyncio.sleep(0)
        t.cancel()
        with pytest.raises(asyncio.CancelledError) as info:
            await t
        return info.value

    asyncio.run(main())
    assert len(env.api_args) == 1
    out = capsys.readouterr().out
    assert out == ("" if where == "response" else "LLM chat failed on attempt 1/3: x\n")
    assert all(f.cancelled() for f in waiting) and len(waiting) == (where == "pause")


def test_wait_for_timeout_abandons_the_request(env, capsys):
    _api_on_loop(env, None)
    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(asyncio.wait_for(chatport.async_chat("p"), 0.01))
    assert len(env.api_args) == 1 and capsys.readouterr().out == ""
