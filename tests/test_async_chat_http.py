"""async_chat end to end: the real vesk_http against a chat-completions
server on 127.0.0.1, and the quickstart example in a subprocess."""

import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import vesk_http
from http_server import Answer
from vesk_llms.providers import chatport
from vesk_llms.providers.chatport import LLMChatError, async_chat

try:
    import uvloop
except ImportError:  # optional
    uvloop = None

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
SUCCESS_1 = "LLM chat completed successfully on attempt 1"
TIMEOUT_ERRORS = {"SocketTimeoutError", "ServerTimeoutError", "TimeoutError"}


def completion(content):
    """A chat.completion object as an OpenAI-compatible server sends it."""
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "created": 1700000000,
        "model": "qwen3.7-plus",
        "choices": [
            {
                "index": 0,
                "message": {"role": "assistant", "content": content},
                "finish_reason": "stop",
            }
        ],
        "usage": {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5},
    }


def echo(received):
    return Answer(json=completion(received.json()["messages"][0]["content"]))


def pairs(body):
    """The JSON body with every object as a list of (key, value), in order."""
    return json.loads(body, object_pairs_hook=list)


def uvloop_run(main):
    if uvloop is None:
        pytest.skip("uvloop not installed")
    return uvloop.run(main)


@pytest.fixture(params=["asyncio", "uvloop"])
def run(request):
    return asyncio.run if request.param == "asyncio" else uvloop_run


def out_lines(capfd):
    return capfd.readouterr().out.splitlines()


# -- one answer ------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, authorization, body",
    [
        (
            {},
            "Bearer None",
            [
                ("model", "qwen3.7-plus"),
                ("messages", [[("role", "user"), ("content", "你好, say hi ✓")]]),
                ("enable_thinking", False),
                ("temperature", 0.1),
            ],
        ),
        (
            dict(api_key="sk-test-4711", model_name="m-2", temperature=1, enable_thinking="no"),
            "Bearer sk-test-4711",
            [
                ("model", "m-2"),
                ("messages", [[("role", "user"), ("content", "你好, say hi ✓")]]),
                ("enable_thinking", True),
                ("temperature", 1.0),
            ],
        ),
    ],
    ids=["defaults", "explicit"],
)
def test_plain_answer_sends_the_request_and_returns_the_response(
    server, url, capfd, kwargs, authorization, body
):
    server.script(Answer(json=completion("  Hello there!\n")))

    result = asyncio.run(async_chat("你好, say hi ✓", llm_url=url, **kwargs))

    assert type(result) is tuple and len(result) == 2
    answer, response = result
    assert answer == "  Hello there!\n"
    assert response == completion("  Hello there!\n")
    [req] = server.requests
    assert (req.method, req.path) == ("POST", "/v1/chat/completions")
    sent = pairs(req.body)
    assert sent == body
    assert [type(value) for _, value in sent] == [str, list, bool, float]
    assert req.headers["Authorization"] == authorization
    assert req.headers.getall("Content-Type") == ["application/json"]
    assert out_lines(capfd) == [SUCCESS_1]


def test_fenced_json_answer_is_decoded_with_is_format(server, url, capfd):
    fenced = '```json\n{"city": "Paris", "tags": ["a", "b"], "ok": true}\n```'
    server.script(Answer(json=completion(fenced)), Answer(json=completion(fenced)))

    answer, response = asyncio.run(async_chat("city?", llm_url=url, is_format=True))
    assert answer == {"city": "Paris", "tags": ["a", "b"], "ok": True}
    assert response["choices"][0]["message"]["content"] == fenced

    # Without is_format the text comes back untouched.
    answer, _ = asyncio.run(async_chat("city?", llm_url=url))
    assert answer == fenced
    assert out_lines(capfd) == [SUCCESS_1, SUCCESS_1]


# -- retries ---------------------------------------------------------------


def test_two_server_errors_then_an_answer(server, url, capfd, pauses, run):
    server.script(
        Answer(status=500, json={"error": {"message": "overloaded", "code": 500}}),
        Answer(status=503, body="upstream down", content_type="text/plain"),
        Answer(json=completion("third time lucky")),
    )

    answer, response = run(async_chat("retry me", api_key="sk-retry-key", llm_url=url))

    assert answer == "third time lucky"
    assert response == completion("third time lucky")
    assert out_lines(capfd) == [
        "LLM chat failed on attempt 1/3: 接口请求失败，status=500, "
        "error={'error': {'message': 'overloaded', 'code': 500}}",
        "LLM chat failed on attempt 2/3: 接口请求失败，status=503, error='upstream down'",
        "LLM chat completed successfully on attempt 3",
    ]
    assert pauses == [1, 2] and all(type(d) is int for d in pauses)
    assert len(server.requests) == 3
    assert len({r.body for r in server.requests}) == 1
    assert {r.headers["Authorization"] for r in server.requests} == {"Bearer sk-retry-key"}


def test_server_that_never_answers_exhausts_the_attempts(server, url, capfd, pauses, monkeypatch):
    monkeypatch.setattr(vesk_http, "READ_TIMEOUT", 0.2)
    monkeypatch.setattr(vesk_http, "TOTAL_TIMEOUT", 2.0)
    server.default = Answer(delay=30, json=completion("too late"))

    with pytest.raises(LLMChatError) as info:
        asyncio.run(async_chat("anyone there?", llm_url=url, max_tries=2))

    assert str(info.value) == "LLM chat failed after 2 attempts"
    assert info.value.args == ("LLM chat failed after 2 attempts",)
    cause = info.value.__cause__
    assert type(cause) is LLMChatError and info.value.__suppress_context__
    lines = out_lines(capfd)
    assert len(lines) == 2
    prefix = "接口请求失败，status=None, error='"
    for number, line in enumerate(lines, 1):
        head, sep, text = line.partition(": ")
        assert (head, sep) == (f"LLM chat failed on attempt {number}/2", ": ")
        assert text.startswith(prefix) and text.endswith("'")
        assert text[len(prefix):].partition(":")[0] in TIMEOUT_ERRORS
    assert str(cause) == lines[-1].partition(": ")[2]
    assert pauses == [1]
    assert len(server.requests) == 2


# -- many runs on one loop -------------------------------------------------


def test_a_thousand_concurrent_runs_get_their_own_answers(server, url, capfd, run):
    server.default = echo
    prompts = [f"prompt {i} 问题" for i in range(1000)]

    async def main():
        return await asyncio.gather(*(async_chat(p, llm_url=url) for p in prompts))

    results = run(main())

    assert [answer for answer, _ in results] == prompts
    assert [r["choices"][0]["message"]["content"] for _, r in results] == prompts
    assert out_lines(capfd) == [SUCCESS_1] * 1000
    assert len(server.requests) == 1000
    # All runs share the loop's connection pool.
    assert len(set(server.peer_ports)) <= vesk_http.CONNECTION_LIMIT


# -- the quickstart --------------------------------------------------------


def test_quickstart_runs_against_its_local_endpoint(tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHONIOENCODING"] = "utf-8"
    env.pop("LLM_API_KEY", None)

    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "quickstart.py")],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        timeout=120,
    )
    out = done.stdout.decode("utf-8")
    err = done.stderr.decode("utf-8", "replace")

    assert done.returncode == 0, err
    lines = out.splitlines()
    failures = [line for line in lines if line.startswith("LLM chat failed")]
    assert failures == [
        "LLM chat failed on attempt 1/3: 接口请求失败，status=500, "
        "error={'error': {'message': 'the model is warming up, try again'}}"
    ]
    assert [line for line in lines if line.startswith("LLM chat completed")] == [
        "LLM chat completed successfully on attempt 2"
    ]
    # by meaning with the label searcher, else (said in a line) by spelling
    if "Label correction: LabelSearcher" in err:
        assert "Corrected industry: 'Banking' -> 'Finance'" in lines
        assert "Corrected size: 'smal' -> 'small'" in lines
    else:
        assert "Corrected industry: 'Finace' -> 'Finance'" in lines
        assert "Kept size: 'small'" in lines
    [normalised] = [line for line in lines if line.startswith("Normalised result: ")]
    assert json.loads(normalised.partition(": ")[2]) == {
        # Cleaning removes every space, inside values too.
        "name": "ACMESavings&Loans",
        "industry": "Finance",
        "size": "small",
    }
    assert "local-demo-key" not in out + err
    assert "Warning" not in err and "Unclosed" not in err, err
