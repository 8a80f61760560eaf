"""async_chat and vesk_http against a real server that validates the request
body: the member it does not know (enable_thinking) is refused with a 422
that names it (and that the recipes' strict handling reads as such), and the
body goes through once the member is left out."""

import asyncio
import contextlib
import copy
import sys
from pathlib import Path

import pytest

import vesk_http
from vesk_llms.providers import chatport
from vesk_llms.providers.chatport import LLMChatError, async_chat, llm_postprocess

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from endpoint_guard import refused_members  # noqa: E402

PROMPT = ('Answer with a JSON object with the keys "city" and "country" only, '
          "for the capital of France.")


@contextlib.contextmanager
def module_setting(names):
    saved = vesk_http.OMIT_FIELDS
    vesk_http.OMIT_FIELDS = names
    try:
        yield
    finally:
        vesk_http.OMIT_FIELDS = saved


OMISSIONS = {
    "context": lambda: vesk_http.omit_fields("enable_thinking"),
    "module setting": lambda: module_setting(("enable_thinking",)),
}


def content_of(response):
    return response["choices"][0]["message"]["content"]


def chat(server, omission, **kwargs):
    async def run():
        with omission():
            return await async_chat(PROMPT, llm_url=server.url, model_name=server.model,
                                    max_tries=1, **kwargs)
    return asyncio.run(run())


@pytest.mark.parametrize("omission", OMISSIONS.values(), ids=OMISSIONS)
def test_plain_answer_is_the_message_content(real_server, omission):
    answer, response = chat(real_server, omission)
    assert isinstance(answer, str) and answer.strip()
    assert answer == content_of(response)
    assert response["usage"]["completion_tokens"] > 0


@pytest.mark.parametrize("omission", OMISSIONS.values(), ids=OMISSIONS)
def test_is_format_gives_what_llm_postprocess_makes_of_the_content(real_server, omission):
    answer, response = chat(real_server, omission, is_format=True)
    content = content_of(response)
    assert answer == llm_postprocess(content)


def refused(response):
    """The error text of a 422 answer (any other answer fails the test)."""
    assert response["status"] == 422, response
    return str(response["error"])


def test_the_refusal_names_the_member_and_omission_lifts_it(real_server):
    payload = chatport._build_chat_payload(PROMPT, model=real_server.model, temperature=0.1,
                                           enable_thinking=False)
    sent = copy.deepcopy(payload)
    headers = {"Content-Type": "application/json"}

    async def run():
        plain = await vesk_http.async_call_api(real_server.url, headers=headers,
                                               payload=payload)
        with vesk_http.omit_fields("enable_thinking"):
            omitted = await vesk_http.async_call_api(real_server.url, headers=headers,
                                                     payload=payload)
        # another member left out does not lift the refusal
        with vesk_http.omit_fields("temperature"):
            other = await vesk_http.async_call_api(real_server.url, headers=headers,
                                                   payload=payload)
        return plain, omitted, other

    plain, omitted, other = asyncio.run(run())
    assert "enable_thinking" in refused(plain)
    assert "enable_thinking" in refused(other)
    # what the recipes' strict handling reads in the real answer
    assert refused_members(plain["error"], payload, ()) == ["enable_thinking"]
    assert refused_members(other["error"], payload, ("temperature",)) == ["enable_thinking"]
    assert content_of(omitted)
    assert payload == sent  # only the wire body left the member out


def test_async_chat_without_omission_fails_with_the_refusal(real_server):
    with pytest.raises(LLMChatError) as caught:
        asyncio.run(async_chat(PROMPT, llm_url=real_server.url, model_name=real_server.model,
                               max_tries=1))
    assert "enable_thinking" in f"{caught.value} {caught.value.__cause__}"
