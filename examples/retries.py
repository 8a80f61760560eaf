"""Which failures async_chat retries, and what it raises when all attempts fail.

Every attempt that ends in LLMChatError is retried: an error answer from the
server (any non-2xx status), a transport failure (refused or dropped
connection, time-out, TLS failure, a 2xx body that is not a JSON object; the
HTTP layer reports these as ``{"status": None, "error": ...}``), and a
response without usable text (no ``choices[0].message.content``, content
that is not text, blank content). A failed attempt prints its line and is
followed by a pause of 1, 2, 4, then 8 seconds (8 for every later one); the
last attempt has none. Anything else raised on the way (by a transport
plugged in as ``chatport.async_call_api``, or by a replacement
``llm_postprocess``) ends the run at once, unchanged, and so does
cancellation.

After the last failure the run raises ``LLMChatError("LLM chat failed after
N attempts")`` with the last attempt's LLMChatError as ``__cause__`` (its
text is the one the last failure line shows) and ``__suppress_context__``
set; when that attempt failed on the content lookup, its own ``__cause__``
is the KeyError, IndexError or TypeError of the lookup.

    python examples/retries.py --url URL [--tries 4] [PROMPT]
"""

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endpoint import add_endpoint_arguments, chat_options, run  # noqa: E402

from vesk_llms.providers.chatport import LLMChatError, async_chat
from standin import Behaviour  # noqa: E402

# Offline, the stand-in fails the first two requests, so the retries show.
STANDIN = Behaviour(fail_first=2)


def failure_chain(exc):
    """The exceptions behind a failed run, outermost first, following
    __cause__: the final LLMChatError, the last attempt's, and what that one
    was raised from, if anything."""
    chain = []
    while exc is not None:
        chain.append(exc)
        exc = exc.__cause__
    return chain


def describe_failure(exc):
    """One line per exception of failure_chain(exc)."""
    return [
        f"{'  ' * depth}{type(e).__name__}: {e}"
        for depth, e in enumerate(failure_chain(exc))
    ]


async def chat_or_explain(prompt, *, tries=3, **options):
    """(answer, None) when an attempt succeeds, (None, lines describing the
    failure) when all of them fail."""
    try:
        answer, _ = await async_chat(prompt, max_tries=tries, **options)
    except LLMChatError as exc:
        return None, describe_failure(exc)
    return answer, None


def main(argv=None):
    parser = add_endpoint_arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    parser.add_argument("--tries", type=int, default=3, help="attempts in all (default 3)")
    parser.add_argument("prompt", nargs="?", default="Say hello")
    args = parser.parse_args(argv)
    answer, failure = asyncio.run(
        chat_or_explain(args.prompt, tries=args.tries, **chat_options(args, STANDIN))
    )
    if failure is not None:
        print("\n".join(failure))
        return 1
    print("Answer:", answer)
    return 0


if __name__ == "__main__":
    sys.exit(run(main))
