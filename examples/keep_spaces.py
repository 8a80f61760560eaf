"""Structured answers that keep their spaces, by rebinding llm_postprocess.

With ``is_format=True`` async_chat hands the answer text to the module's
``llm_postprocess``, which removes every space and line feed before parsing,
inside string values too ("ACME Savings" comes back as "ACMESavings").
async_chat looks ``chatport.llm_postprocess`` up at every answer, so binding
another function to that name changes what every later answer goes
through, in all runs of the process, those already going included.

What the replacement raises decides what happens: LLMChatError fails the
attempt, which is then retried like any other failed attempt
(``parse_or_retry``), anything else ends the run unchanged.

    python examples/keep_spaces.py --url URL [PROMPT]
"""

import argparse
import ast
import asyncio
import contextlib
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endpoint import add_endpoint_arguments, chat_options, run  # noqa: E402

from vesk_llms.providers import chatport
from vesk_llms.providers.chatport import LLMChatError, async_chat
from standin import Behaviour  # noqa: E402

FENCE = re.compile(r"\A\s*```[A-Za-z]*[ \t]*\n(?P<body>.*?)\n?```\s*\Z", re.DOTALL)
NOT_PARSED = object()


def parse(text):
    """The JSON or Python literal in `text`, fenced or not, or NOT_PARSED."""
    fenced = FENCE.match(text)
    body = (fenced["body"] if fenced else text).strip()
    try:
        return json.loads(body)
    except (ValueError, RecursionError):
        pass
    try:
        return ast.literal_eval(body)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return NOT_PARSED


def parse_keeping_spaces(text):
    """llm_postprocess's contract without removing spaces: the parsed value,
    else the text with its fence and surrounding blanks removed."""
    value = parse(text)
    if value is NOT_PARSED:
        fenced = FENCE.match(text)
        return (fenced["body"] if fenced else text).strip()
    return value


def parse_or_retry(text):
    """The parsed value; an answer that does not parse fails the attempt."""
    value = parse(text)
    if value is NOT_PARSED:
        raise LLMChatError(f"answer is not JSON: {text[:60]!r}")
    return value


@contextlib.contextmanager
def postprocessing(function):
    """Answers go through `function` while the block runs (in every run of
    the process: the name is one for all of them)."""
    saved = chatport.llm_postprocess
    chatport.llm_postprocess = function
    try:
        yield
    finally:
        chatport.llm_postprocess = saved


async def structured_chat(prompt, *, strict=False, **options):
    with postprocessing(parse_or_retry if strict else parse_keeping_spaces):
        answer, _ = await async_chat(prompt, is_format=True, **options)
    return answer


def main(argv=None):
    parser = add_endpoint_arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    parser.add_argument("--strict", action="store_true", help="retry answers that do not parse")
    parser.add_argument(
        "prompt", nargs="?",
        default='Classify this company. Answer with a JSON object with the keys "name", '
                '"industry" and "size" only: ACME Savings & Loans, 40 staff.',
    )
    args = parser.parse_args(argv)
    # Offline, with --strict, the stand-in's first answer is prose, so the
    # retry of an answer that does not parse shows.
    options = chat_options(args, Behaviour(prose_first=1 if args.strict else 0))
    try:
        answer = asyncio.run(structured_chat(args.prompt, strict=args.strict, **options))
    except LLMChatError as exc:
        print(f"No structured answer: {exc} (last failure: {exc.__cause__})", file=sys.stderr)
        return 1
    print("Answer:", json.dumps(answer, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(run(main))
