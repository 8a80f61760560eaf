"""Quickstart: one chat with retries, then label normalisation of the answer.

With no arguments this starts the stand-in OpenAI-compatible
chat-completions endpoint (examples/standin.py) on 127.0.0.1. It fails the first request with a 500, so
the retry shows, and then answers with a fenced JSON object. The answer is
parsed (``is_format=True``), and its label fields are checked against the
allowed labels and corrected by a fuzzy similarity searcher.

To talk to a real endpoint instead::

    LLM_API_KEY=... python examples/quickstart.py \\
        --url https://example.invalid/v1/chat/completions --model some-model

The key is read from the environment variable named by ``--key-env``
(default ``LLM_API_KEY``) and is never printed.
"""

import argparse
import asyncio
import json
import os
import sys

from vesk_llms.postprocessing.tagsmith import normalize_result_labels
from vesk_llms.providers.chatport import LLMChatError, async_chat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from searchers import FuzzyLabelSearcher  # noqa: E402
from standin import Behaviour, start_standin  # noqa: E402

PROMPT = (
    "Classify this company. Answer with a JSON object with the keys "
    '"name", "industry" and "size" only: ACME Savings & Loans, 40 staff.'
)

# The allowed labels of each field that the normaliser checks.
LABELS = {
    "industry": ["Finance", "Healthcare", "Education", "Retail"],
    "size": ["small", "medium", "large"],
}

# What the built-in endpoint answers once it stops failing: a fenced JSON
# object with one misspelt label, as models sometimes write them.
CANNED_ANSWER = '```json\n{"name": "ACME Savings & Loans", "industry": "Finace", "size": "small"}\n```'


async def main(args):
    if not args.url:
        # fails the first request, so the retry shows, then answers CANNED_ANSWER
        url = start_standin(Behaviour(fail_first=1, answer=CANNED_ANSWER,
                                         error_message="the model is warming up, try again")).url
        api_key, model = "local-demo-key", "qwen3.7-plus"
        print(f"Local chat endpoint at {url}", file=sys.stderr)
    else:
        url, model = args.url, args.model
        api_key = os.environ.get(args.key_env)
        if not api_key:
            sys.exit(f"set the API key in the environment variable {args.key_env}")
    try:
        answer, response = await async_chat(
            PROMPT, llm_url=url, api_key=api_key, model_name=model, is_format=True
        )
    except LLMChatError as exc:
        sys.exit(f"chat failed: {exc} (last failure: {exc.__cause__})")

    print("Parsed answer:", json.dumps(answer, ensure_ascii=False))
    if not isinstance(answer, dict):
        print("The answer is not a JSON object; nothing to normalise.")
        return
    fields = [field for field in LABELS if field in answer]
    searchers = {field: FuzzyLabelSearcher(LABELS[field]) for field in fields}
    fixed = normalize_result_labels(answer, LABELS, fields, searchers)
    for field in fields:
        if fixed[field] != answer[field]:
            print(f"Corrected {field}: {answer[field]!r} -> {fixed[field]!r}")
        else:
            print(f"Kept {field}: {answer[field]!r}")
    print("Normalised result:", json.dumps(fixed, ensure_ascii=False))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", default=os.environ.get("LLM_URL"),
                        help="chat-completions URL of a real endpoint (default: $LLM_URL)")
    parser.add_argument("--model", default="qwen3.7-plus", help="model name (with --url)")
    parser.add_argument(
        "--key-env", default="LLM_API_KEY", help="environment variable holding the API key"
    )
    asyncio.run(main(parser.parse_args()))
