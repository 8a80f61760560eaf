"""Allocation-failure sweep over every path of both native modules.

Each path is swept in an interpreter of its own (this file, run as a script
with the path's name). For n = 0, 1, 2, ... the path runs twice: with
allocation n failing, then with allocation n and every later one failing
(_testcapi.set_nomemory counts allocations from its call). A run must end
as it ends without failures, or with a MemoryError: raised, in the
__cause__/__context__ chain of what is raised, or reported as unraisable.
A SystemError anywhere, any other outcome, or the process dying fails the
path. The sweep ends at the first n that the path does not reach.

Every path is swept twice: each run in a forked child where it is the
path's first (what the modules make on first use fails in turn), then all
runs in one process (as a program calls the modules again and again). Then
the path runs once more without failures and must give its normal result.
The exec step of each module is swept in forked children only, each loading
the module for the first time and then, its exec step failed or not,
importing it again without failures: the module must work.

The interpreter is swept first on plain Python of the same kinds: where it
cannot keep its own exceptions while allocations fail (3.11 to 3.13), the
sweep of the calls says nothing about the modules, and those tests are
skipped; the exec steps are swept on every version, as far as the host
allows (see the `sweeps` fixture).
"""

import _imp
import concurrent.futures
import gc
import importlib
import importlib.util
import os
import subprocess
import sys
import traceback
import types

try:
    import _testcapi
except ImportError:
    _testcapi = None

if __name__ == "__main__":  # the sweep's child: the helpers beside this file
    sys.path.append(os.path.dirname(os.path.abspath(__file__)))
from chat_fakes import drive, outer  # noqa: E402  (imports no native module)

if __name__ != "__main__":  # collected by pytest (the sweep itself has no use for it)
    import pytest

    if not (hasattr(_testcapi, "set_nomemory") and hasattr(_testcapi, "remove_mem_hooks")):
        pytest.skip("needs _testcapi.set_nomemory and remove_mem_hooks", allow_module_level=True)

MAX_ALLOCATIONS = 20000
CHATPORT = "vesk_llms.providers.chatport"
TAGSMITH = "vesk_llms.postprocessing.tagsmith"


# ---------------------------------------------------------------------------
# Outcomes
#
# A run is summed up as a tuple that compares equal between runs: what the
# path returned (its repr) or raised (class name, text and the same for the
# __cause__), and for driven chat runs what the fakes saw.


def returns(value):
    return ("returns", repr(value))


def raises(cls, message, cause=None):
    return ("raises", cls.__name__, message, cause)


def outcome(result, exc):
    if exc is None:
        return ("returns", repr(result))
    cause = exc.__cause__
    return ("raises", type(exc).__name__, str(exc), None if cause is None else outcome(None, cause))


def chain(exc):
    """exc and everything reachable through __cause__ and __context__."""
    seen, todo = [], [exc]
    while todo:
        e = todo.pop()
        if e is not None and not any(e is s for s in seen):
            seen.append(e)
            todo += [e.__cause__, e.__context__]
    return seen


def describe(exc):
    if exc is None:
        return "no exception"
    return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)).rstrip()


class Unraisable:
    """sys.unraisablehook for the sweep. It runs while allocations fail, so
    it only stores what it is given in slots made beforehand; the verdict is
    made once the hooks are removed. Few are kept: every MemoryError held
    takes one of the interpreter's few preallocated ones."""

    SLOTS = 4

    def __init__(self):
        self.values = [None] * self.SLOTS
        self.objects = [None] * self.SLOTS
        self.count = [0]
        self.overflow = [False]  # one past the slots was a SystemError

    def hook(self, args):
        i = self.count[0]
        value = args.exc_value if args.exc_value is not None else args.exc_type
        if i < self.SLOTS:
            self.values[i] = value
            self.objects[i] = args.object
            self.count[0] = i + 1
        elif isinstance(value, SystemError):
            self.overflow[0] = True

    def reset(self):
        for i in range(self.SLOTS):
            self.values[i] = self.objects[i] = None
        self.count[0] = 0
        self.overflow[0] = False

    def reported(self):
        return [(self.values[i], self.objects[i]) for i in range(self.count[0])]


UNRAISABLE = Unraisable()


def verdict(path, env, result, exc, kind):
    """None when the run ended acceptably, else what went wrong. `kind`:
    "clean" (no failures), "single" (one allocation failed) or "persistent"
    (every allocation from some point on failed)."""
    faulted = kind != "clean"
    memory = False
    for value, obj in UNRAISABLE.reported():
        errors = chain(value) if isinstance(value, BaseException) else []
        if any(isinstance(e, SystemError) for e in errors):
            return "unraisable SystemError (in %r):\n%s" % (obj, describe(value))
        if not (faulted and any(isinstance(e, MemoryError) for e in errors)):
            return "unraisable %r (in %r):\n%s" % (value, obj, describe(value))
        memory = True
    if UNRAISABLE.overflow[0]:
        return "unraisable SystemError"
    if exc is not None:
        errors = chain(exc)
        if faulted and HOST_LOSES_EXCEPTIONS and any(lost_by_host(e) for e in errors):
            return None
        if any(isinstance(e, SystemError) for e in errors):
            return "SystemError raised:\n" + describe(exc)
        if faulted and any(isinstance(e, MemoryError) for e in errors):
            return None
    if memory:
        return None
    seen = (outcome(result, exc), path.summary(env))
    for expected in path.expected[:1] if not faulted else path.expected:
        if matches(seen, expected, kind):
            return None
    return "ended as %r, expected %r\n%s" % (seen, path.expected[0], describe(exc))


# Set in the child when the interpreter does not come through the sweep of
# plain Python (3.11 to 3.13): Python code that the exec steps run (the
# import system's, a module's __getattr__) can lose its exception while
# allocations fail, which the host then reports as one of these.
HOST_LOSES_EXCEPTIONS = os.environ.get("VESK_SWEEP_HOST_LOSES") == "1"
# Set in the child when a class made while one allocation fails can crash
# the interpreter later (3.13.0): the exec steps are then swept with every
# allocation failing from n on, where nothing else is made after the failure.
HOST_BREAKS_DICTS = os.environ.get("VESK_SWEEP_HOST_BREAKS_DICTS") == "1"
HOST_LOST = ("error return without exception set", "returned NULL without setting an exception")


def lost_by_host(exc):
    """A SystemError the host raises for an exception lost in Python code:
    "error return without exception set" from the eval loop, or a Python
    function that "returned NULL without setting an exception". (An exec
    step that fails with no exception set is reported otherwise: "execution
    of module ... failed without setting an exception".)"""
    text = str(exc)
    return (type(exc) is SystemError and
            (text == HOST_LOST[0] or text.startswith("<function ") and text.endswith(HOST_LOST[1])))


def matches(seen, expected, kind):
    (got, record), (want, want_record) = seen, expected
    # With every allocation failing, the unraisable hook cannot be called
    # (its argument cannot be made): a MemoryError reported that way is
    # unseen, and what the fakes recorded may stop short.
    if record != want_record and kind != "persistent":
        return False
    if got == want:
        return True
    # PyErr_SetString and PyErr_Format raise the exception without its
    # message when the message cannot be made.
    return (kind != "clean" and got[0] == want[0] == "raises" and got[1] == want[1]
            and got[2:] == ("", None))


# ---------------------------------------------------------------------------
# Fixtures


class Sink:
    """sys.stdout of the sweep: keeps what print writes."""

    def __init__(self):
        self.written = []

    def write(self, text):
        self.written.append(text)

    def flush(self):
        pass


class Tick:
    """A future-like object: awaiting it yields `tag` once, then gives
    `value`. Notes in `closed` when it is closed while suspended."""

    def __init__(self, closed, tag, value):
        self.closed, self.tag, self.value = closed, tag, value

    def __await__(self):
        try:
            yield self.tag
        except GeneratorExit:
            self.closed.append(self.tag)
            raise
        return self.value


class ChatFakes:
    """async_call_api and asyncio.sleep of the module, replaced: the
    transport answers from `responses`, both await a Tick."""

    def __init__(self, chatport):
        self.reset(())
        chatport.async_call_api = self.call_api
        chatport.asyncio = types.SimpleNamespace(sleep=self.sleep)

    def reset(self, responses):
        self.responses = list(responses)
        self.calls, self.delays, self.closed = [], [], []
        sys.stdout.written = []

    async def call_api(self, url, *, headers, payload):
        self.calls.append((url, headers, payload))
        return await Tick(self.closed, "tick", self.responses.pop(0))

    async def sleep(self, delay):
        self.delays.append(delay)
        await Tick(self.closed, "nap", None)


# Every driven run calls async_chat with these and must send this request.
CHAT_KWARGS = dict(api_key="k", llm_url="http://u", model_name="m", temperature=0.5,
                   enable_thinking=True)
CHAT_REQUEST = repr(("http://u", {"Authorization": "Bearer k", "Content-Type": "application/json"},
                     {"model": "m", "messages": [{"role": "user", "content": "p"}],
                      "enable_thinking": True, "temperature": 0.5}))
ANSWER = {"choices": [{"message": {"content": "hi"}}]}
FENCED = {"choices": [{"message": {"content": '```json\n{"a": [1, 2]}\n```'}}]}
FAILED = "接口请求失败，status=None, error=%r"


def steps(holder, moves):
    """Takes the coroutine out of `holder` and makes each move in turn:
    "send" sends None, "close" closes it (and reads cr_await), "drop" lets
    it go and runs the collector, an exception class is thrown in. Returns
    what each move gave."""
    coro = holder.pop()
    seen = []
    for move in moves:
        if move == "send":
            seen.append(coro.send(None))
        elif move == "close":
            seen.append(coro.close())
            seen.append(coro.cr_await)
        elif move == "drop":
            del coro
            gc.collect()
        else:
            seen.append(coro.throw(move))
    return seen


class Path:
    """One path: `act(env)` runs it (allocations fail while it runs) on
    what `prepare()` made; `expected` lists the acceptable outcomes, the
    normal one first; `summary(env)` adds what the fakes saw; `works(result)`
    checks a result further (True, or what is wrong). `burst`: the second
    run of each n fails only that many allocations from n on. `fresh`: swept
    in fresh children; `warm`: swept in one process that keeps running it.
    `retry`: in each fresh child, once the faulted run has ended, called
    without failures; must return True (or say what is wrong)."""

    def __init__(self, act, expected, prepare=lambda: None, summary=lambda env: None,
                 works=lambda result: True, burst=0, fresh=True, warm=True, retry=None):
        self.act, self.prepare, self.summary, self.works = act, prepare, summary, works
        self.expected = expected
        self.burst, self.fresh, self.warm, self.retry = burst, fresh, warm, retry

    def runs(self, n):
        """(stop, kind) of the two runs for n. Where a single failed
        allocation can leave the host's own objects broken (HOST_BREAKS_DICTS),
        only the runs where every later allocation fails too."""
        persistent = (n + self.burst if self.burst else 0, "persistent")
        return (persistent,) if HOST_BREAKS_DICTS else ((n + 1, "single"), persistent)


def call(fn, *args, expect, also=(), burst=0, fresh=True, **kwargs):
    return Path(lambda env: fn(*args, **kwargs), [(e, None) for e in (expect, *also)],
                burst=burst, fresh=fresh)


def chat_run(fakes, act, expect, responses=(), lines=(), delays=(), closed=(), calls=1,
             also=()):
    """A driven async_chat run with the fakes answering `responses`: the
    progress lines, the pauses, the awaits closed and the requests sent
    (each one CHAT_REQUEST) count in the outcome."""

    def summary(env):
        return ("".join(sys.stdout.written).splitlines(), fakes.delays, fakes.closed,
                [repr(c) == CHAT_REQUEST for c in fakes.calls])

    def expected(result):
        return (result, (list(lines), list(delays), list(closed), [True] * calls))

    return Path(act, [expected(expect)] + [expected(a) for a in also],
                prepare=lambda: fakes.reset(responses), summary=summary)


def failure_line(attempt, tries, error="x"):
    return "LLM chat failed on attempt %d/%d: %s" % (attempt, tries, FAILED % error)


def success_line(attempt):
    return "LLM chat completed successfully on attempt %d" % attempt


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def chat_paths(fakes):
    import asyncio
    import collections.abc
    import json

    from vesk_llms.providers import chatport

    LLMChatError = chatport.LLMChatError
    build = chatport._build_chat_payload
    extract = chatport._extract_chat_content
    post = chatport.llm_postprocess
    chat = chatport.async_chat

    class Wrapped(collections.abc.Mapping):
        def __init__(self, data):
            self.data = data

        def __getitem__(self, key):
            return self.data[key]

        def __iter__(self):
            return iter(self.data)

        def __len__(self):
            return len(self.data)

    class Text(str):
        pass

    def content(value):
        return {"choices": [{"message": {"content": value}}]}

    def lookup_failed(response, cause):
        return raises(LLMChatError, "无法从响应中提取聊天内容：%r" % (response,), cause)

    def postprocess(text, result, cleaned, **sweep):
        # A failed parser stage is skipped, so the later stages' answers
        # stand too: JSON's, then the cleaned text.
        parsed = []
        try:
            parsed.append(returns(json.loads(cleaned)))
        except ValueError:
            pass
        return call(post, text, expect=returns(result), also=parsed + [returns(cleaned)],
                    **sweep)

    def run(*moves, is_format=False, max_tries=3, prompt="p"):
        def act(env):
            coro = chat(prompt, max_tries=max_tries, is_format=is_format, **CHAT_KWARGS)
            if moves == ("drive",):
                return drive(coro)
            if moves == ("awaited",):
                return drive(outer(coro))
            holder = [coro]
            del coro  # "drop" must leave the coroutine unreferenced
            return steps(holder, moves)

        return act

    fail, good = {"error": "x"}, ANSWER
    # The final error is chained to the last attempt's, which differs from the first's.
    final = raises(LLMChatError, "LLM chat failed after 2 attempts",
                   raises(LLMChatError, FAILED % "y"))
    paused = dict(responses=[fail, good], lines=[failure_line(1, 3)], delays=[1])
    retried = dict(paused, lines=[failure_line(1, 3), success_line(2)], calls=2)

    return {
        "build_chat_payload:ok": call(
            build, "p", model="m", temperature=0.5, enable_thinking=True,
            expect=returns({"model": "m", "messages": [{"role": "user", "content": "p"}],
                            "enable_thinking": True, "temperature": 0.5})),
        "build_chat_payload:bad-temperature": call(
            build, "p", model="m", temperature="x", enable_thinking=True,
            expect=raises(TypeError, "must be real number, not str")),
        "build_chat_payload:missing-keyword": call(
            build, "p", model="m", temperature=0.5,
            expect=raises(TypeError,
                          "_build_chat_payload() needs keyword-only argument enable_thinking")),
        "build_chat_payload:prompt-none": call(
            build, None, model="m", temperature=0.5, enable_thinking=True,
            expect=raises(TypeError,
                          "Argument 'prompt' has incorrect type (expected str, got NoneType)")),

        "extract_chat_content:dict": call(extract, content("hi"), expect=returns("hi")),
        "extract_chat_content:mapping-subclass": call(
            extract, Wrapped(content("hi")), expect=returns("hi")),
        "extract_chat_content:not-a-mapping": call(
            extract, None, expect=raises(LLMChatError, "响应类型错误，期望字典，实际为 NoneType")),
        "extract_chat_content:error-report": call(
            extract, {"status": 500, "error": "boom"},
            expect=raises(LLMChatError, "接口请求失败，status=500, error='boom'")),
        "extract_chat_content:key-error": call(
            extract, {}, expect=lookup_failed({}, raises(KeyError, "'choices'"))),
        "extract_chat_content:index-error": call(
            extract, {"choices": []},
            expect=lookup_failed({"choices": []}, raises(IndexError, "list index out of range"))),
        "extract_chat_content:content-not-str": call(
            extract, content(5), expect=raises(LLMChatError, "聊天内容类型错误：int")),
        "extract_chat_content:blank": call(
            extract, content(" \n\t"), expect=raises(LLMChatError, "聊天接口返回了空内容")),
        "extract_chat_content:str-subclass": call(
            extract, content(Text("hi")), expect=raises(TypeError, "Expected str, got Text")),

        "llm_postprocess:fenced-json": postprocess(
            '```json\n{"a": 1, "b": [1, 2]}\n```', {"a": 1, "b": [1, 2]}, '{"a":1,"b":[1,2]}'),
        "llm_postprocess:python-literal": postprocess(
            "{'a': (1, 2)}", {"a": (1, 2)}, "{'a':(1,2)}"),
        "llm_postprocess:json-only": postprocess(
            '{"ok": true, "v": null}', {"ok": True, "v": None}, '{"ok":true,"v":null}'),
        "llm_postprocess:prose": postprocess(
            "The answer is 42.\nThanks", "Theansweris42.Thanks", "Theansweris42.Thanks"),
        "llm_postprocess:nothing-to-clean": postprocess("a.b", "a.b", "a.b"),
        # Read natively: no recursion, whatever the nesting.
        "llm_postprocess:deep-nesting": postprocess(
            "[" * 150 + "]" * 150, nested(150), "[" * 150 + "]" * 150),
        "llm_postprocess:native-literal": postprocess(
            "{'k': [1, -2.5, %s, 'a\\n\\u00e9' '中', (True, None), {1, 2}, set()], 'e': ()}"
            % ("9" * 30), {"k": [1, -2.5, int("9" * 30), "a\n\u00e9中", (True, None), {1, 2},
                               set()], "e": ()},
            "{'k':[1,-2.5,%s,'a\\n\\u00e9''中',(True,None),{1,2},set()],'e':()}" % ("9" * 30)),
        "llm_postprocess:unhashable-key": postprocess("{[1]: 2}", "{[1]:2}", "{[1]:2}"),
        # set()'s parenthesis one level past the tokenizer's limit: rejected unread.
        "llm_postprocess:set-past-bracket-limit": postprocess(
            "[" * 200 + "set()" + "]" * 200, "[" * 200 + "set()" + "]" * 200,
            "[" * 200 + "set()" + "]" * 200),
        # Not swept: a text the host's parser warns about ("x'\\d'is1ifso"),
        # which goes to its literal_eval. Allocation failures while 3.10's
        # parser issues the warning corrupt the interpreter: a later call
        # crashes, in a plain-Python twin just the same.

        "async_chat:call-prompt-none": call(
            chat, None,
            expect=raises(TypeError,
                          "Argument 'prompt' has incorrect type (expected str, got NoneType)")),
        "async_chat:call-max-tries-str": call(
            chat, "p", max_tries="3",
            expect=raises(TypeError,
                          "Argument 'max_tries' has incorrect type (expected int, got str)")),
        "async_chat:first-attempt": chat_run(
            fakes, run("drive"), returns((["tick"], ("hi", good))), responses=[good],
            lines=[success_line(1)]),
        "async_chat:is-format": chat_run(
            fakes, run("drive", is_format=True), returns((["tick"], ({"a": [1, 2]}, FENCED))),
            responses=[FENCED], lines=[success_line(1)],
            also=[returns((["tick"], ('{"a":[1,2]}', FENCED)))]),
        "async_chat:retry": chat_run(
            fakes, run("drive"), returns((["tick", "nap", "tick"], ("hi", good))), **retried),
        "async_chat:all-fail": chat_run(
            fakes, run("drive", max_tries=2), final, responses=[fail, {"error": "y"}],
            lines=[failure_line(1, 2), failure_line(2, 2, "y")], delays=[1], calls=2),
        "async_chat:close-waiting": chat_run(
            fakes, run("send", "close"), returns(["tick", None, None]), responses=[good],
            closed=["tick"]),
        "async_chat:close-pausing": chat_run(
            fakes, run("send", "send", "close"), returns(["tick", "nap", None, None]),
            closed=["nap"], **paused),
        "async_chat:throw-waiting": chat_run(
            fakes, run("send", ValueError), raises(ValueError, ""), responses=[good]),
        "async_chat:throw-pausing": chat_run(
            fakes, run("send", "send", ValueError), raises(ValueError, ""), **paused),
        "async_chat:cancel-waiting": chat_run(
            fakes, run("send", asyncio.CancelledError), raises(asyncio.CancelledError, ""),
            responses=[good]),
        "async_chat:cancel-pausing": chat_run(
            fakes, run("send", "send", asyncio.CancelledError),
            raises(asyncio.CancelledError, ""), **paused),
        "async_chat:drop-waiting": chat_run(
            fakes, run("send", "drop"), returns(["tick"]), responses=[good], closed=["tick"]),
        "async_chat:drop-pausing": chat_run(
            fakes, run("send", "send", "drop"), returns(["tick", "nap"]), closed=["nap"],
            **paused),
        "async_chat:awaited": chat_run(
            fakes, run("awaited"), returns((["tick", "nap", "tick"], ("hi", good))), **retried),
        "async_chat:empty-prompt": chat_run(
            fakes, run("send", prompt=""), raises(ValueError, "prompt 不能为空"), calls=0),
        "async_chat:zero-tries": chat_run(
            fakes, run("send", max_tries=0), raises(ValueError, "MAX_TRIES 必须大于等于 1"),
            calls=0),
    }


class Match:
    def __init__(self, page_content):
        self.page_content = page_content


class Searcher:
    """similarity_search answers from a table, as a vector store would."""

    def __init__(self, table):
        self.table = table

    def similarity_search(self, query, topk):
        return self.table[query][:topk]


def tagsmith_paths():
    from vesk_llms.postprocessing import tagsmith

    resolve = tagsmith.resolve_label
    normalize = tagsmith.normalize_result_labels
    searcher = Searcher({"Finace": [Match("Finance"), Match("Fiance")], "5": [Match("Five")]})
    labels = {"a": ["A", "B"], "b": ["Finance"], "c": ("C",)}
    maps = {"a": searcher, "b": searcher, "c": searcher}
    return {
        "resolve_label:legal": call(
            resolve, field="a", value="B", allowed_labels=["A", "B"], searcher=searcher,
            expect=returns("B")),
        "resolve_label:corrected": call(
            resolve, field="b", value="Finace", allowed_labels=["Finance"], searcher=searcher,
            expect=returns("Finance")),
        "resolve_label:not-str": call(
            resolve, field="c", value=5, allowed_labels=["C"], searcher=searcher,
            expect=returns("Five")),
        "normalize_result_labels:ok": call(
            normalize, {"a": "A", "b": "Finace", "c": "C", "d": 1}, labels, ["a", "b", "c"], maps,
            expect=returns({"a": "A", "b": "Finance", "c": "C", "d": 1})),
        "normalize_result_labels:missing-labels": call(
            normalize, {"a": "A", "z": "Z"}, labels, ["a", "z"], maps,
            expect=raises(KeyError, "'z'")),
        "normalize_result_labels:bad-type": call(
            normalize, {"a": "A"}, labels, ("a",), maps,
            expect=raises(TypeError,
                          "Argument 'target_fields' has incorrect type (expected list, got tuple)")),
    }


def raise_through(env):
    def inner():
        raise ValueError("v")

    return inner()


async def wait_for_tick(closed):
    return await Tick(closed, "tick", None)


def throw_into_waiting(env):
    coro = wait_for_tick([])
    coro.send(None)
    return coro.throw(ValueError("v"))


def warm_up():
    """Makes what the interpreter itself makes on first use, and would hide
    a failure to make behind another error: the name __await__ that it looks
    up on a Python class (AttributeError), the name stdout that print looks
    up (RuntimeError "lost sys.stdout")."""
    drive(wait_for_tick([]))
    stdout, sys.stdout = sys.stdout, Sink()
    print()
    sys.stdout = stdout


# Plain Python of the kinds every module path runs through: a raise
# unwinding Python frames, and a coroutine thrown into while it awaits.
# Unless the interpreter itself comes through the sweep, no failure can be
# laid at the modules' door (CPython 3.11 to 3.13 lose the exception while
# unwinding when the frame object cannot be made).
INTERPRETER = {
    "raise": call(raise_through, None, expect=raises(ValueError, "v")),
    "coroutine": call(throw_into_waiting, None, expect=raises(ValueError, "v")),
}


def make_class(namespace):
    return sorted(vars(type("C", (), namespace)))[:3]


# A class made, its namespace grown as the exec steps grow theirs: 3.13.0
# leaves a dict whose resize failed broken, and the next insertion crashes.
HOST_DICTS = {"dict": Path(make_class, [(returns(["__dict__", "__doc__", "__module__"]), None)],
                           prepare=lambda: {"a%d" % i: i for i in range(8)})}


# The exec step: after a successful import, the module must work.
def check_chatport(m):
    import asyncio

    coro = m.async_chat("p")
    coro.close()
    return (m._build_chat_payload("p", model="m", temperature=0.5, enable_thinking=False)
            == {"model": "m", "messages": [{"role": "user", "content": "p"}],
                "enable_thinking": False, "temperature": 0.5}
            and m._extract_chat_content(ANSWER) == "hi"
            and m.llm_postprocess("[1, 2]") == [1, 2]
            and asyncio.iscoroutinefunction(m.async_chat)
            and issubclass(m.LLMChatError, RuntimeError)
            and m.LLMChatError.__module__ == CHATPORT
            and m.asyncio is asyncio and m.async_call_api is sys.modules["vesk_http"].async_call_api)


def check_tagsmith(m):
    searcher = Searcher({"x": [Match("A")]})
    return (m.resolve_label(field="f", value="x", allowed_labels=["A"], searcher=searcher) == "A"
            and m.normalize_result_labels({"f": "x"}, {"f": ["A"]}, ["f"], {"f": searcher})
            == {"f": "A"})


IMPORTS = {"import:chatport": (CHATPORT, check_chatport),
           "import:tagsmith": (TAGSMITH, check_tagsmith)}


# ---------------------------------------------------------------------------
# The sweep (in the child interpreter)


def mode(n, stop):
    if n < 0:
        return "no allocation fails"
    if stop == n + 1:
        return "allocation %d fails" % n
    if stop == 0:
        return "allocations from %d on fail" % n
    return "allocations %d to %d fail" % (n, stop - 1)


OK, ENDED, BAD = 0, 3, 1


def fail(name, n, stop, problem):
    sys.__stderr__.write("FAULT %s, %s: %s\n" % (name, mode(n, stop), problem))
    sys.__stderr__.flush()
    return BAD


def forget(exc):
    """Drops the frames that a caught exception keeps alive."""
    for e in chain(exc):
        e.__traceback__ = None


# One allocation each. Allocation n, failing alone, falls among them when
# the path made n allocations or a few fewer: it did not reach n. (After a
# run with every allocation failing, the probe could need one more
# MemoryError than the interpreter can make.)
PROBES = (None,) * 64


def run_once(act, env, n, stop, probe):
    """act(env) with allocations n to stop - 1 failing (all from n on for
    stop 0): (result, exception, whether the probe saw the failure). Between
    the path and the removal of the hooks only the probe allocates."""
    set_nomemory, remove_mem_hooks = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    unreached = False
    set_nomemory(n, stop)
    try:
        result = act(env)
        exc = None
    except BaseException as e:
        result = None
        exc = e
    if probe:
        try:
            for _ in PROBES:
                object()
        except MemoryError:
            unreached = True
    remove_mem_hooks()
    return result, exc, unreached


def judged_run(name, path, n, stop, kind):
    """One run and its verdict: OK, ENDED (the path did not reach n) or BAD
    (reported)."""
    env = path.prepare()
    UNRAISABLE.reset()
    result, exc, unreached = run_once(path.act, env, n, stop, kind == "single")
    # Runs with every allocation failing only: one that returns did not
    # reach n.
    unreached = unreached or (HOST_BREAKS_DICTS and exc is None)
    problem = verdict(path, env, result, exc, kind)
    if not problem and exc is None:
        works = path.works(result)
        if works is not True:
            problem = "returned, but %s" % works
    if problem:
        return fail(name, n, stop, problem)
    forget(exc)
    del env, result, exc
    UNRAISABLE.reset()
    return ENDED if unreached else OK


def sweep_forked(name, path):
    """Every run in a forked child, where it is the path's first: what the
    path makes on first use (the modules keep interned names and keyword
    tuples made on first use, the exec step runs once) fails in turn."""
    for n in range(MAX_ALLOCATIONS):
        for stop, kind in path.runs(n):
            pid = os.fork()
            if pid == 0:
                code = BAD
                try:
                    code = judged_run(name, path, n, stop, kind)
                    if code != BAD and path.retry is not None:
                        retried = path.retry()
                        if retried is not True:
                            code = fail(name, n, stop, "then, without failures: %s" % retried)
                finally:
                    os._exit(code)
            _, status = os.waitpid(pid, 0)
            if os.WIFSIGNALED(status):
                return fail(name, n, stop, "killed by signal %d (in a fresh child)"
                            % os.WTERMSIG(status))
            code = os.WEXITSTATUS(status)
            if code == ENDED:
                sys.__stdout__.write("%s: %d allocations swept in fresh children\n" % (name, n))
                return OK
            if code != OK:
                return BAD
    return fail(name, MAX_ALLOCATIONS, 0, "the path did not end within the cap")


def sweep_in_process(name, path, progress):
    """Every run in this process, one after the other, as a program calls
    the modules again and again."""
    gc.collect()
    gc.freeze()  # the collections after each run then only see what the run left
    for n in range(MAX_ALLOCATIONS):
        for stop, kind in path.runs(n):
            os.pwrite(progress, b"%-12d%-12d\n" % (n, stop), 0)
            code = judged_run(name, path, n, stop, kind)
            gc.collect()
            if code == ENDED:
                sys.__stdout__.write("%s: %d allocations swept in one process\n" % (name, n))
                return OK
            if code != OK:
                return BAD
    return fail(name, MAX_ALLOCATIONS, 0, "the path did not end within the cap")


def clean_run(name, path):
    env = path.prepare()
    UNRAISABLE.reset()
    try:
        result, exc = path.act(env), None
    except BaseException as e:
        result, exc = None, e
    problem = verdict(path, env, result, exc, "clean")
    works = path.works(result) if not problem and exc is None else True
    if works is not True:
        problem = "returned, but %s" % works
    if problem:
        return fail(name, -1, 0, problem)
    return OK


def sweep_path(name, path, progress):
    code = sweep_forked(name, path) if path.fresh else OK
    if code == OK and path.warm:
        code = sweep_in_process(name, path, progress)
    if code == OK:
        code = clean_run(name, path)
    return code


def load_path(name, check):
    """The module's exec step on a module object made from its spec, as an
    import runs it, called directly: no Python frame of the import system
    stands between the exec step and the sweep (on 3.11 to 3.13 the
    interpreter can lose an exception that unwinds a frame while
    allocations fail). Then, in the same child, the module imported without
    failures: a failed exec step leaves nothing behind that a later import
    trips over."""
    found = importlib.util.find_spec(name)

    def prepare():
        LOADED[:] = [importlib.util.module_from_spec(found)]
        return LOADED[0]

    def works(result):
        return check(LOADED[0]) or "the module does not work"

    def retry():
        LOADED.clear()
        if name in sys.modules:
            return "a module object was left in sys.modules"
        try:
            module = importlib.import_module(name)
        except BaseException as e:
            return "the import failed:\n" + describe(e)
        return check(module) or "the module does not work"

    return Path(_imp.exec_dynamic, [(("returns", repr(0)), None)], prepare=prepare, works=works,
                warm=False, retry=retry)


LOADED = []  # the module object of the exec step swept


def main(name, progress_file):
    import ast  # noqa: F401  everything the modules import, imported beforehand
    import asyncio  # noqa: F401
    import collections.abc  # noqa: F401
    import faulthandler
    import json  # noqa: F401
    import typing  # noqa: F401
    import warnings

    import vesk_http  # noqa: F401
    import vesk_llms.postprocessing  # noqa: F401
    import vesk_llms.providers  # noqa: F401

    faulthandler.enable()
    warnings.simplefilter("ignore")
    sys.unraisablehook = UNRAISABLE.hook
    progress = os.open(progress_file, os.O_WRONLY | os.O_CREAT, 0o644)
    warm_up()
    if name in ("interpreter", "interpreter:dicts"):
        for check_name, path in (INTERPRETER if name == "interpreter" else HOST_DICTS).items():
            if sweep_path("interpreter:" + check_name, path, progress):
                return BAD
        return OK
    if name in IMPORTS:
        module, check = IMPORTS[name]
        assert module not in sys.modules
        code = sweep_path(name, load_path(module, check), progress)
        if code == OK and check(importlib.import_module(module)) is not True:
            code = fail(name, -1, 0, "the imported module does not work")
        return code
    from vesk_llms.providers import chatport

    sys.stdout = Sink()
    paths = {**chat_paths(ChatFakes(chatport)), **tagsmith_paths()}
    return sweep_path(name, paths[name], progress)


# Run as a script, the file ends here: the child must not import the modules
# before their exec step is swept.
if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))


# ---------------------------------------------------------------------------
# The tests (in the pytest process)

PATH_NAMES = [*chat_paths(fakes=None), *tagsmith_paths(), *IMPORTS]
SCRIPT = "import runpy; runpy.run_path(%r, run_name='__main__')" % __file__


def sweep(name, tmp_path, host_loses=False, host_breaks_dicts=False):
    """Runs the sweep of `name` in a fresh interpreter: (passed, its output).
    `host_loses`, `host_breaks_dicts`: what the interpreter cannot come
    through (HOST_LOSES_EXCEPTIONS, HOST_BREAKS_DICTS)."""
    progress = tmp_path / "progress"
    env = dict(os.environ, PYTHONHASHSEED="0", VESK_SWEEP_HOST_LOSES="1" if host_loses else "0",
               VESK_SWEEP_HOST_BREAKS_DICTS="1" if host_breaks_dicts else "0")
    proc = subprocess.run([sys.executable, "-c", SCRIPT, name, str(progress)], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=900)
    output = (proc.stdout + proc.stderr).strip()
    last = progress.read_text().split() if progress.exists() else []
    if proc.returncode != 0 and last:
        output += "\nlast run: " + mode(int(last[0]), int(last[1]))
    if "SystemError" in proc.stderr and proc.returncode == 0:
        output += "\nSystemError reported on stderr"
    passed = proc.returncode == 0 and "SystemError" not in proc.stderr
    return passed, "%s: exit status %d\n%s" % (name, proc.returncode, output[-6000:])


@pytest.fixture(scope="module")
def sweeps(request, tmp_path_factory):
    """The sweeps of the selected paths, started together (as many at a time
    as there are processors): name -> future of sweep()'s result, or the
    reason it is skipped. Where the interpreter does not come through a
    sweep of plain Python, the calls are skipped and the exec steps are
    swept as far as the host allows: the exceptions it loses in its own
    Python code count as its MemoryError, and where a single failure breaks
    its dicts only the runs with every later allocation failing are made. A
    crash, a wrong module, an exec step failing without an exception or a
    retry that fails still fail."""
    passed, output = sweep("interpreter", tmp_path_factory.mktemp("interpreter"))
    host_loses = not passed
    host_breaks_dicts = not sweep("interpreter:dicts", tmp_path_factory.mktemp("dicts"))[0]
    names = [item.callspec.params["name"] for item in request.session.items
             if item.module is request.module and hasattr(item, "callspec")]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        yield {name: pool.submit(sweep, name, tmp_path_factory.mktemp("sweep"), host_loses,
                                 host_breaks_dicts)
               if name in IMPORTS or not (host_loses or host_breaks_dicts) else
               "this interpreter does not come through the sweep itself:\n" + output[:1500]
               for name in names}
        pool.shutdown(cancel_futures=True)


@pytest.mark.parametrize("name", PATH_NAMES)
def test_allocation_failures(name, sweeps):
    if isinstance(sweeps[name], str):
        pytest.skip(sweeps[name])
    passed, output = sweeps[name].result()
    assert passed, output
