"""What a run of async_chat does: checks, headers, payload, attempts, pauses,
progress lines, late binding and the errors it raises."""

import builtins
import os
import subprocess
import sys
import textwrap
import types

import pytest

from chat_fakes import Awaitable, drive, fail
from vesk_llms.providers import chatport

LLMChatError = chatport.LLMChatError


class Sub(LLMChatError):
    pass


def failing_extract(monkeypatch):
    """Makes every extraction raise a new LLMChatError; returns the list of them."""
    caught = []

    def extract(response):
        caught.append(LLMChatError("bad %d" % len(caught)))
        raise caught[-1]

    monkeypatch.setattr(chatport, "_extract_chat_content", extract)
    return caught


@pytest.mark.parametrize(
    "prompt, max_tries, message",
    [
        ("", 3, "prompt 不能为空"),
        ("", 0, "prompt 不能为空"),
        ("p", 0, "MAX_TRIES 必须大于等于 1"),
        ("p", -2, "MAX_TRIES 必须大于等于 1"),
        ("p", -10 ** 30, "MAX_TRIES 必须大于等于 1"),
    ],
)
def test_value_checks_at_first_send(env, monkeypatch, capfd, prompt, max_tries, message):
    built = []
    monkeypatch.setattr(chatport, "_build_chat_payload", lambda *a, **k: built.append(a))
    coro = chatport.async_chat(prompt, max_tries=max_tries)
    with pytest.raises(ValueError) as info:
        coro.send(None)
    assert str(info.value) == message
    assert env.log == [] and built == []
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("api_key, auth", [(None, "Bearer None"), ("k-1", "Bearer k-1"), ("", "Bearer ")])
def test_headers_payload_and_url_are_the_same_objects_for_every_attempt(env, monkeypatch, api_key, auth):
    built = []

    def build(*args, **kwargs):
        built.append(args)
        return {"body": len(built)}

    monkeypatch.setattr(chatport, "_build_chat_payload", build)
    url = "".join(["http://", "host/v1"])  # not interned: identity shows it is passed as is
    env.api_plan = [fail("a"), fail("b")]
    drive(chatport.async_chat("p", api_key=api_key, llm_url=url))
    assert len(built) == 1 and len(env.api_args) == 3
    first_url, headers, payload = env.api_args[0]
    assert first_url is url
    assert type(headers) is dict and list(headers.items()) == [
        ("Authorization", auth), ("Content-Type", "application/json")]
    assert payload == {"body": 1}
    for u, h, p in env.api_args[1:]:
        assert u is url and h is headers and p is payload


def test_payload_is_built_by_the_module_function(env):
    drive(chatport.async_chat("Hello", temperature=0.5, enable_thinking=1, model_name="m"))
    assert env.api_args[0][2] == {
        "model": "m",
        "messages": [{"role": "user", "content": "Hello"}],
        "enable_thinking": True,
        "temperature": 0.5,
    }


def test_payload_builder_error_stops_the_run(env, monkeypatch):
    def build(*args, **kwargs):
        raise LLMChatError("not retried here")

    monkeypatch.setattr(chatport, "_build_chat_payload", build)
    with pytest.raises(LLMChatError, match="not retried here"):
        chatport.async_chat("p").send(None)
    assert env.log == []


def test_lines_pauses_and_result(env, capsys):
    response = {"content": "fine"}
    env.api_plan = [fail("x"), response]
    yielded, result = drive(chatport.async_chat("p"))
    assert result == ("fine", response) and result[1] is response
    assert capsys.readouterr().out == (
        "LLM chat failed on attempt 1/3: x\nLLM chat completed successfully on attempt 2\n")
    assert env.delays == [1] and type(env.delays[0]) is int


@pytest.mark.parametrize(
    "max_tries, delays",
    [(1, []), (2, [1]), (3, [1, 2]), (6, [1, 2, 4, 8, 8]), (7, [1, 2, 4, 8, 8, 8])],
)
def test_every_attempt_fails(env, monkeypatch, capsys, max_tries, delays):
    caught = failing_extract(monkeypatch)
    with pytest.raises(LLMChatError) as info:
        drive(chatport.async_chat("p", max_tries=max_tries))
    err = info.value
    assert type(err) is LLMChatError
    assert err.args == ("LLM chat failed after %d attempts" % max_tries,)
    assert err.__cause__ is caught[-1] and err.__suppress_context__
    assert err.__context__ is None
    assert env.delays == delays and all(type(d) is int for d in env.delays)
    assert capsys.readouterr().out.splitlines() == [
        "LLM chat failed on attempt %d/%d: bad %d" % (i + 1, max_tries, i) for i in range(max_tries)]


def test_huge_max_tries(env, capsys):
    env.api_plan = [fail("x")]
    drive(chatport.async_chat("p", max_tries=10 ** 30))
    assert capsys.readouterr().out.splitlines() == [
        "LLM chat failed on attempt 1/%d: x" % 10 ** 30,
        "LLM chat completed successfully on attempt 2",
    ]


def _raise(exc):
    def f(*args, **kwargs):
        raise exc
    return f


@pytest.mark.parametrize("where", ["call", "await", "extract", "postprocess"])
@pytest.mark.parametrize(
    "exc, retried",
    [(LLMChatError("e"), True), (Sub("e"), True), (RuntimeError("e"), False),
     (KeyError("e"), False), (KeyboardInterrupt(), False)],
    ids=["LLMChatError", "subclass", "RuntimeError", "KeyError", "KeyboardInterrupt"],
)
def test_only_chat_errors_are_retried(env, monkeypatch, capsys, where, exc, retried):
    if where == "call":
        calls = []
        real = env.call_api

        def call(*args, **kwargs):
            calls.append(1)
            if len(calls) == 1:
                raise exc
            return real(*args, **kwargs)

        monkeypatch.setattr(chatport, "async_call_api", call)
    elif where == "await":
        env.api_plan = [exc]
    elif where == "extract":
        state = []

        def once(env):
            if not state:
                state.append(1)
                raise exc

        env.on_extract = once
    else:
        state = []

        def post(text):
            if not state:
                state.append(1)
                raise exc
            return ("post", text)

        monkeypatch.setattr(chatport, "llm_postprocess", post)
    coro = chatport.async_chat("p", is_format=True)
    if retried:
        _, result = drive(coro)
        assert result[1] == {"content": "answer %d" % (2 - (where == "call"))}
        assert capsys.readouterr().out.splitlines()[0] == "LLM chat failed on attempt 1/3: e"
        assert env.delays == [1]
    else:
        with pytest.raises(type(exc)) as info:
            drive(coro)
        assert info.value is exc
        assert capsys.readouterr().out == "" and env.delays == []
        assert len(env.api_args) == (where != "call")


@pytest.mark.parametrize("is_format", [False, True])
def test_is_format(env, is_format):
    response = {"content": "```json\n{}\n```"}
    env.api_plan = [response]
    _, result = drive(chatport.async_chat("p", is_format=is_format))
    if is_format:
        assert result == ({"post": response["content"]}, response)
    else:
        assert result[0] is response["content"]
    assert result[1] is response


# ---------------------------------------------------------------------------
# Late binding


class Recorder:
    def __init__(self, target):
        self.target, self.calls = target, []

    def __call__(self, *args, **kwargs):
        self.calls.append(args)
        return self.target(*args, **kwargs)


@pytest.mark.parametrize("name", ["async_call_api", "_extract_chat_content", "llm_postprocess",
                                  "LLMChatError", "asyncio"])
def test_rebinding_between_attempts_takes_effect_at_the_next_use(env, monkeypatch, name):
    """Attempts 1 and 2 fail, attempt 3 succeeds; the name is rebound during the first pause."""
    replacement = {
        "async_call_api": lambda: Recorder(env.call_api),
        "_extract_chat_content": lambda: Recorder(env.extract),
        "llm_postprocess": lambda: Recorder(env.postprocess),
        "LLMChatError": lambda: KeyError,
        "asyncio": lambda: types.SimpleNamespace(sleep=Recorder(env.sleep)),
    }[name]()

    def rebind(env):
        monkeypatch.setattr(chatport, name, replacement)
        return Awaitable(iter(()))

    env.sleep_plan = [rebind]
    if name == "LLMChatError":
        # from then on KeyError is what is caught, and what the final error is made of
        third = KeyError("3")
        env.api_plan = [fail("1"), KeyError("2"), third]
        with pytest.raises(KeyError) as info:
            drive(chatport.async_chat("p", is_format=True))
        assert info.value.args == ("LLM chat failed after 3 attempts",)
        assert info.value.__cause__ is third
        return
    env.api_plan = [fail("1"), fail("2"), {"content": "three"}]
    _, result = drive(chatport.async_chat("p", is_format=True))
    assert result[0] == {"post": "three"}
    if name == "asyncio":
        assert replacement.sleep.calls == [(2,)]
    elif name == "llm_postprocess":
        assert replacement.calls == [("three",)]
    else:
        assert len(replacement.calls) == 2


@pytest.mark.parametrize(
    "name, plan",
    [("async_call_api", []), ("_extract_chat_content", []), ("llm_postprocess", []),
     ("LLMChatError", [KeyError("k")]), ("asyncio", [fail("x")]), ("_build_chat_payload", [])],
)
def test_missing_name(env, namespace, name, plan):
    namespace.delattr(chatport, name)
    env.api_plan = list(plan)
    coro = chatport.async_chat("p", is_format=True)
    with pytest.raises(NameError) as info:
        drive(coro)
    assert str(info.value) == "name '%s' is not defined" % name
    if name == "LLMChatError":
        # looked up in the handler: the exception being tested is the context
        assert info.value.__context__ is plan[0]
    assert len(env.api_args) == (name not in ("async_call_api", "_build_chat_payload"))


def test_builtins_are_the_fallback(env, namespace):
    namespace.delattr(chatport, "async_call_api")
    namespace.setattr(builtins, "async_call_api", env.call_api, raising=False)
    _, result = drive(chatport.async_chat("p"))
    assert result[0] == "answer 1"


@pytest.mark.parametrize("change", ["rebound", "deleted", "deleted, in builtins"])
def test_a_name_changed_after_runs_is_seen_by_the_next_run(env, namespace, change):
    """The runs before found the name unchanged; the next one sees the change."""
    drive(chatport.async_chat("p"))
    drive(chatport.async_chat("p"))
    other = Recorder(env.call_api)
    if change == "rebound":
        namespace.setattr(chatport, "async_call_api", other)
    else:
        namespace.delattr(chatport, "async_call_api")
    if change == "deleted":
        with pytest.raises(NameError, match="^name 'async_call_api' is not defined$"):
            drive(chatport.async_chat("p"))
        return
    if change == "deleted, in builtins":
        namespace.setattr(builtins, "async_call_api", other, raising=False)
    _, result = drive(chatport.async_chat("p"))
    assert result[0] == "answer 3" and len(other.calls) == 1


def test_print_is_the_one_taken_at_import(env, monkeypatch, capsys):
    seen = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: seen.append(a))
    drive(chatport.async_chat("p"))
    assert seen == []
    assert capsys.readouterr().out == "LLM chat completed successfully on attempt 1\n"


# ---------------------------------------------------------------------------
# Errors inside the handler, and print


class BrokenStdout:
    def write(self, text):
        raise OSError("stdout closed")

    def flush(self):
        pass


def test_failure_line_print_error_has_the_caught_error_as_context(env, monkeypatch):
    caught = failing_extract(monkeypatch)
    monkeypatch.setattr(sys, "stdout", BrokenStdout())
    with pytest.raises(OSError, match="stdout closed") as info:
        drive(chatport.async_chat("p"))
    assert info.value.__context__ is caught[0]
    assert len(env.api_args) == 1 and env.delays == []


def test_success_line_print_error_is_not_retried(env, monkeypatch):
    monkeypatch.setattr(sys, "stdout", BrokenStdout())
    with pytest.raises(OSError, match="stdout closed") as info:
        drive(chatport.async_chat("p"))
    assert info.value.__context__ is None and len(env.api_args) == 1


@pytest.mark.parametrize("how", ["sleep call", "sleep await", "thrown in"])
def test_pause_error_has_the_caught_error_as_context(env, monkeypatch, how):
    caught = failing_extract(monkeypatch)
    error = ZeroDivisionError("pause")
    coro = chatport.async_chat("p")
    if how == "sleep call":
        env.sleep_plan = [lambda env: 1 / 0]
    else:
        env.sleep_plan = [env.delegate("sleep", yields=["p"], error=error)]
        assert coro.send(None) == "p"
    with pytest.raises(ZeroDivisionError) as info:
        if how == "thrown in":
            coro.throw(error)
        else:
            coro.send(None)
    assert info.value.__context__ is caught[0]
    assert len(env.api_args) == 1 and len(caught) == 1


CHILD = textwrap.dedent(
    """
    import builtins, sys
    lines = []

    def fake_print(*args, **kwargs):
        lines.append((args, kwargs))
        if "failed" in args[0]:
            raise ConnectionError("print broke")

    builtins.print = fake_print
    from vesk_llms.providers import chatport
    builtins.print = None  # what the module took at import is what it uses

    def extract(response):
        if "c" not in response:
            raise chatport.LLMChatError("bad")
        return response["c"]

    class Ready:
        def __init__(self, value):
            self.value = value

        def __await__(self):
            return self.value
            yield

    chatport._extract_chat_content = extract
    chatport.async_call_api = lambda url, *, headers, payload: Ready({"c": "ok"})
    try:
        chatport.async_chat("p").send(None)
    except StopIteration as stop:
        assert stop.value == ("ok", {"c": "ok"})
    chatport.async_call_api = lambda url, *, headers, payload: Ready({})
    try:
        chatport.async_chat("p").send(None)
    except ConnectionError as e:
        assert type(e.__context__) is chatport.LLMChatError
    sys.stdout.write(repr(lines))
    """
)


def test_print_replaced_before_import(tmp_path):
    """The print fetched at import gets each line as its single positional
    argument, and an error it raises ends the run."""
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, cwd=tmp_path,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == repr([
        (("LLM chat completed successfully on attempt 1",), {}),
        (("LLM chat failed on attempt 1/3: bad",), {}),
    ])
