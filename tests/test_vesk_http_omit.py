"""vesk_http: members of the JSON body left out of what goes on the wire
(OMIT_FIELDS, omit_fields), the caller's payload never changed."""

import asyncio
import contextlib
import copy
import json

import pytest

import vesk_http
from http_server import Answer, call

BODY = {"model": "m", "messages": [{"role": "user", "content": "hi"}], "enable_thinking": False,
        "extra": {"enable_thinking": True}}


@pytest.fixture
def echo(server):
    """The server answers every request with the JSON body it got."""
    server.default = lambda received: Answer(json={"got": received.json()})
    return server


def sent(server, payload, contexts=()):
    """What the server got for ``payload``, sent inside the omit_fields
    contexts ``contexts`` (each a tuple of names, outermost first); the
    payload checked unchanged."""
    before = copy.deepcopy(payload)
    with contextlib.ExitStack() as stack:
        for names in contexts:
            stack.enter_context(vesk_http.omit_fields(*names))
        result = call(server.url, payload=payload)
    assert payload == before
    return result["got"]


def without(payload, *names):
    return {key: value for key, value in payload.items() if key not in names}


@pytest.mark.parametrize(
    "setting, contexts, payload, expected",
    [
        ((), (), BODY, BODY),
        (("enable_thinking",), (), BODY, without(BODY, "enable_thinking")),
        # A str is one name, not its characters.
        ("enable_thinking", (), {"enable_thinking": 1, "e": 2, "n": 3}, {"e": 2, "n": 3}),
        ((), [("enable_thinking",)], BODY, without(BODY, "enable_thinking")),
        # Contexts nest, each adding its names to the setting's.
        (["model"], [("enable_thinking",), ("extra", "messages")], BODY, {}),
        # Top-level members only; names the body does not hold change nothing.
        ((), [("absent",), ("content", "role")], BODY, BODY),
        # A payload that is not a JSON object goes as it is.
        (("enable_thinking",), [("model",)], ["model", "enable_thinking"], ["model", "enable_thinking"]),
        (("enable_thinking",), [("model",)], "enable_thinking", "enable_thinking"),
    ],
)
def test_the_named_members_stay_off_the_wire(echo, monkeypatch, setting, contexts, payload, expected):
    monkeypatch.setattr(vesk_http, "OMIT_FIELDS", setting)
    assert sent(echo, copy.deepcopy(payload), contexts) == expected


def test_a_context_applies_to_the_requests_made_inside_it_only(echo):
    async def body():
        return (await vesk_http.async_call_api(echo.url, headers={}, payload=BODY))["got"]

    async def main():
        seen = [await body()]
        with vesk_http.omit_fields("enable_thinking"):
            seen.append(await body())
            with vesk_http.omit_fields("extra"):
                seen.append(await body())
            seen.append(await body())
        seen.append(await body())
        return seen

    assert asyncio.run(main()) == [
        BODY,
        without(BODY, "enable_thinking"),
        without(BODY, "enable_thinking", "extra"),
        without(BODY, "enable_thinking"),
        BODY,
    ]


def test_concurrent_tasks_keep_the_names_of_the_context_they_were_made_in(echo):
    async def request(started, go):
        started.set()
        await go.wait()  # every task is under way before any request is sent
        return (await vesk_http.async_call_api(echo.url, headers={}, payload=BODY))["got"]

    async def main():
        go = asyncio.Event()
        tasks, events = [], []
        for names in [(), ("enable_thinking",), ("extra",), ("model", "messages")]:
            events.append(asyncio.Event())
            with vesk_http.omit_fields(*names):
                tasks.append(asyncio.ensure_future(request(events[-1], go)))
        # The contexts are left before the tasks run: each kept its own.
        await asyncio.gather(*(event.wait() for event in events))
        go.set()
        return await asyncio.gather(*tasks)

    assert asyncio.run(main()) == [
        BODY,
        without(BODY, "enable_thinking"),
        without(BODY, "extra"),
        without(BODY, "model", "messages"),
    ]


def test_the_chat_run_sends_its_payload_without_the_member(echo, capsys):
    from vesk_llms.providers.chatport import async_chat

    echo.default = lambda received: Answer(
        json={"choices": [{"message": {"content": json.dumps(received.json())}}]}
    )

    async def main():
        with vesk_http.omit_fields("enable_thinking"):
            answer, _ = await async_chat("hi", llm_url=echo.url, max_tries=1)
        return json.loads(answer)

    got = asyncio.run(main())
    assert "enable_thinking" not in got
    assert got["messages"] == [{"role": "user", "content": "hi"}]
    capsys.readouterr()


@pytest.mark.parametrize("names", [(["enable_thinking"],), (None,), (b"model",)])
def test_omit_fields_takes_names_as_str(names):
    with pytest.raises(TypeError, match="str"):
        with vesk_http.omit_fields(*names):
            pass
