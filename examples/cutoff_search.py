"""Label correction with a score cut-off, and what happens when nothing is close.

A searcher without a cut-off always finds a closest label, however far off:
"Banking" becomes "Education". ``FuzzyLabelSearcher(labels,
score_cutoff=80)`` (examples/searchers.py) finds nothing below the cut-off,
and a searcher that answers with an empty list makes ``resolve_label``, and
so ``normalize_result_labels``, raise IndexError: the whole result is
rejected, with nothing to say which field it was. Two ways to go on:

- ``WithFallback(searcher, fallback)``: a searcher that answers `fallback`
  when the one it wraps finds nothing, so normalize_result_labels sets that
  label (None, "Other", ...) and carries on;
- ``normalise_each_field``: resolve_label field by field, keeping the
  fields that found nothing aside.

    python examples/cutoff_search.py --url URL [--cutoff 80] [PROMPT]
"""

import argparse
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endpoint import add_endpoint_arguments, chat_options, run  # noqa: E402

from vesk_llms.postprocessing.tagsmith import normalize_result_labels, resolve_label
from vesk_llms.providers.chatport import async_chat
from standin import Behaviour  # noqa: E402
from searchers import FuzzyLabelSearcher, LabelMatch  # noqa: E402

LABELS = {
    "industry": ["Finance", "Healthcare", "Education", "Retail"],
    "size": ["small", "medium", "large"],
}

PROMPT = (
    "Classify this company. Answer with a JSON object with the keys "
    '"name", "industry" and "size" only: ACME Savings & Loans, 40 staff.'
)


FAR_OFF = '{"name": "ACME Savings & Loans", "industry": "Banking", "size": "medum"}'


class WithFallback:
    """A searcher that answers `fallback` when `searcher` finds nothing."""

    def __init__(self, searcher, fallback=None):
        self.searcher = searcher
        self.fallback = fallback

    def similarity_search(self, text, topk=1):
        found = self.searcher.similarity_search(text, topk=topk)
        return found if found else [LabelMatch(self.fallback, 0.0)]


def searchers_for(labels, cutoff):
    return {field: FuzzyLabelSearcher(allowed, score_cutoff=cutoff)
            for field, allowed in labels.items()}


def normalise_each_field(result, labels, fields, searchers):
    """(result with the fields that found a label corrected, the fields
    that found none, left as they were)."""
    fixed, unresolved = dict(result), []
    for field in fields:
        try:
            fixed[field] = resolve_label(field=field, value=result.get(field),
                                         allowed_labels=labels[field], searcher=searchers[field])
        except IndexError:
            unresolved.append(field)
    return fixed, unresolved


async def classify(prompt, cutoff, **options):
    """The answer, normalised with a fallback of None for the fields too far
    from every label."""
    answer, _ = await async_chat(prompt, is_format=True, **options)
    if not isinstance(answer, dict):
        raise ValueError(f"not a JSON object: {answer!r}")
    fields = [field for field in LABELS if field in answer]
    searchers = {field: WithFallback(s) for field, s in searchers_for(LABELS, cutoff).items()}
    return normalize_result_labels(answer, LABELS, fields, searchers)


def main(argv=None):
    parser = add_endpoint_arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    parser.add_argument("--cutoff", type=float, default=80.0, help="lowest score of a match (0-100)")
    parser.add_argument("prompt", nargs="?", default=PROMPT)
    args = parser.parse_args(argv)
    # Offline, the stand-in answers with an industry too far from every label.
    options = chat_options(args, Behaviour(answer=FAR_OFF))
    try:
        result = asyncio.run(classify(args.prompt, args.cutoff, **options))
    except ValueError as exc:
        print(f"No result to normalise: {exc}", file=sys.stderr)
        return 1
    print("Normalised:", json.dumps(result, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(run(main))
