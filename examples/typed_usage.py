"""Every callable of both modules, in typed code that passes ``mypy --strict``.

The modules are native, so type checkers and editors read their signatures
from the stubs installed beside them (``chatport.pyi``, ``tagsmith.pyi``)::

    mypy --strict examples/typed_usage.py

It also runs, offline: the chat goes to a canned endpoint that stands in for
the HTTP call. ``async_chat`` looks the module attribute ``async_call_api``
up at every attempt, so patching it swaps the transport, as a test would.
Given an endpoint (``--url`` or ``LLM_URL``; the model as ``--model`` or
``LLM_MODEL``, the key in ``LLM_API_KEY``), the chat goes there instead::

    python examples/typed_usage.py --url http://127.0.0.1:8000/v1/chat/completions
"""

from __future__ import annotations

import argparse
import asyncio
import difflib
import os
from dataclasses import dataclass
from decimal import Decimal
from typing import Any
from unittest import mock

from vesk_llms.postprocessing.tagsmith import normalize_result_labels, resolve_label
from vesk_llms.providers import chatport
from vesk_llms.providers.chatport import (
    LLMChatError,
    _build_chat_payload,
    _extract_chat_content,
    async_chat,
    llm_postprocess,
)

LABELS: dict[str, list[str]] = {
    "industry": ["Finance", "Healthcare", "Education", "Retail"],
    "size": ["small", "medium", "large"],
}

# A fenced JSON object with one misspelt label, as models sometimes write.
CANNED_ANSWER = '```json\n{"name": "ACME", "industry": "Finace", "size": "small"}\n```'


@dataclass(frozen=True)
class Match:
    page_content: str


class CloseMatchSearcher:
    """The allowed labels closest to a text, best first (difflib ratio)."""

    def __init__(self, labels: list[str]) -> None:
        self.labels = labels

    def similarity_search(self, query: str, *, topk: int) -> list[Match]:
        found = difflib.get_close_matches(query, self.labels, n=topk, cutoff=0.0)
        return [Match(label) for label in found]


async def canned_endpoint(
    url: str | None, *, headers: dict[str, str], payload: dict[str, Any]
) -> dict[str, Any]:
    """Answers every request with CANNED_ANSWER."""
    return {"choices": [{"message": {"role": "assistant", "content": CANNED_ANSWER}}]}


async def failing_endpoint(
    url: str | None, *, headers: dict[str, str], payload: dict[str, Any]
) -> dict[str, Any]:
    """Fails every request the way the HTTP call reports a failure."""
    return {"status": 503, "error": "overloaded"}


def request_body() -> dict[str, Any]:
    # temperature takes anything float() takes: a Decimal here.
    return _build_chat_payload(
        "Hello", model="qwen3.7-plus", temperature=Decimal("0.2"), enable_thinking=False
    )


def answer_text(response: dict[str, Any]) -> str:
    return _extract_chat_content(response)


@dataclass(frozen=True)
class Endpoint:
    url: str | None
    model: str
    api_key: str | None


def endpoint(argv: list[str] | None = None) -> Endpoint:
    parser = argparse.ArgumentParser(description="Every callable of both modules, typed.")
    parser.add_argument("--url", default=os.environ.get("LLM_URL"),
                        help="chat-completions URL (default: $LLM_URL, else a canned answer)")
    parser.add_argument("--model", default=os.environ.get("LLM_MODEL") or "qwen3.7-plus")
    args = parser.parse_args(argv)
    url: str | None = args.url
    model: str = args.model
    return Endpoint(url or None, model, os.environ.get("LLM_API_KEY") or None)


async def chat(where: Endpoint) -> tuple[dict[str, Any], dict[str, Any]]:
    prompt = (
        "Classify this company. Answer with a JSON object with the keys "
        '"name", "industry" and "size" only: ACME Savings & Loans, 40 staff.'
    )
    if where.url is not None:
        answer, response = await async_chat(
            prompt, api_key=where.api_key, llm_url=where.url, model_name=where.model,
            is_format=True,
        )
    else:
        with mock.patch.object(chatport, "async_call_api", canned_endpoint):
            answer, response = await async_chat(
                prompt, api_key="demo-key", llm_url="http://127.0.0.1/v1", is_format=True
            )
    if not isinstance(answer, dict):
        raise TypeError(f"expected a JSON object, got {answer!r}")
    return answer, response


async def failed_chat() -> str:
    with mock.patch.object(chatport, "async_call_api", failing_endpoint):
        try:
            await async_chat("Classify ACME", max_tries=1, temperature=0)
        except LLMChatError as exc:
            return f"{exc} (cause: {exc.__cause__})"
    raise AssertionError("the chat was expected to fail")


def normalise(answer: dict[str, Any]) -> dict[str, Any]:
    fields = [field for field in LABELS if field in answer]
    searchers = {field: CloseMatchSearcher(LABELS[field]) for field in fields}
    return normalize_result_labels(answer, LABELS, fields, searchers)


def main() -> None:
    where = endpoint()
    body = request_body()
    print("request body:", body)

    text = answer_text({"choices": [{"message": {"content": CANNED_ANSWER}}]})
    parsed: object = llm_postprocess(text)
    print("parsed answer:", parsed)

    answer, response = asyncio.run(chat(where))
    print("chat answer:", answer)
    print("chat response has choices:", "choices" in response)
    print("normalised:", normalise(answer))

    label = resolve_label(
        field="size", value="medum", allowed_labels=LABELS["size"],
        searcher=CloseMatchSearcher(LABELS["size"]),
    )
    print("resolved label:", label)

    print("failed chat:", asyncio.run(failed_chat()))
    print("LLMChatError is a RuntimeError:", issubclass(LLMChatError, RuntimeError))


if __name__ == "__main__":
    main()
