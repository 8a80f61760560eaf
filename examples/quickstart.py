"""Quickstart: one chat with retries, then label normalisation of the answer.

With no arguments this starts the stand-in OpenAI-compatible
chat-completions endpoint (examples/standin.py) on 127.0.0.1. It fails the
first request with a 500, so the retry shows, and then answers with a fenced
JSON object. The answer is parsed (``is_format=True``), and its label
fields are checked against the allowed labels and corrected by the
package's LabelSearcher (vesk_llms.searchers): a misspelt label by its
spelling, a label of its own words ("Banking") by its meaning, through a
small embedding model from the model hub (the ``search`` extra). Without
that extra, or when the model cannot be loaded, it says so in one line and
shows a correction by spelling (FuzzySearcher) instead.

To talk to a real endpoint instead (the key is optional, read from
``LLM_API_KEY`` and never printed; ``LLM_URL`` and ``LLM_MODEL`` work too)::

    LLM_API_KEY=... python examples/quickstart.py \\
        --url https://example.invalid/v1/chat/completions --model some-model
"""

import argparse
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endpoint import add_endpoint_arguments, chat_options, run, uses_standin  # noqa: E402

from vesk_llms.postprocessing.tagsmith import normalize_result_labels
from vesk_llms.providers.chatport import async_chat
from corrections import build_searchers, search_extra_installed  # noqa: E402
from standin import Behaviour  # noqa: E402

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
# object with labels of the model's own, as models write them: "Banking"
# (a correction by meaning) and "smal" (by spelling); the fuzzy searcher
# gets a misspelt industry instead, which spelling can correct.
BY_MEANING = '```json\n{"name": "ACME Savings & Loans", "industry": "Banking", "size": "smal"}\n```'
BY_SPELLING = '```json\n{"name": "ACME Savings & Loans", "industry": "Finace", "size": "small"}\n```'

SHOWN = {"label": "LabelSearcher (exact or misspelt labels, else by meaning)",
         "fuzzy": "FuzzySearcher (by spelling)"}


def main():
    parser = add_endpoint_arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    args = parser.parse_args()
    kind, searchers = build_searchers(LABELS)  # the embedding model, if any, loaded now
    hint = "" if kind != "fuzzy" or search_extra_installed() else (
        "; pip install \".[search]\" corrects by meaning too")
    print(f"Label correction: {SHOWN.get(kind, kind)}{hint}", file=sys.stderr)
    # offline: fails the first request, so the retry shows, then answers
    standin = Behaviour(fail_first=1, answer=BY_MEANING if kind == "label" else BY_SPELLING,
                        error_message="the model is warming up, try again")
    options = chat_options(args, standin if uses_standin(args) else None)
    answer, _ = asyncio.run(async_chat(PROMPT, is_format=True, **options))

    print("Parsed answer:", json.dumps(answer, ensure_ascii=False))
    if not isinstance(answer, dict):
        print("The answer is not a JSON object; nothing to normalise.")
        return 0
    fields = [field for field in LABELS if field in answer]
    fixed = normalize_result_labels(answer, LABELS, fields, searchers)
    for field in fields:
        if fixed[field] != answer[field]:
            print(f"Corrected {field}: {answer[field]!r} -> {fixed[field]!r}")
        else:
            print(f"Kept {field}: {answer[field]!r}")
    print("Normalised result:", json.dumps(fixed, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(run(main))
