"""A deadline for a chat, retries included, and cancelling a run.

async_chat has no overall time limit of its own: vesk_http's time-outs
bound each request, and the pauses between attempts add 1, 2, 4, 8 ...
seconds. ``asyncio.wait_for`` puts one limit on the whole run: when it
passes, the run is cancelled wherever it is (waiting for an answer or in a
pause) and wait_for raises ``asyncio.TimeoutError``. Cancelling the task of
a run (``task.cancel()``) stops it the same way, at once: the pending
request is abandoned, no further attempt is made, nothing more is printed,
and the awaiting code gets ``asyncio.CancelledError``, which is never
retried or turned into LLMChatError.

For a batch, ``asyncio.wait`` with a time-out keeps what finished in time
and lets the rest be cancelled.

    python examples/deadline.py --url URL [--seconds 30] [PROMPT ...]
"""

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endpoint import add_endpoint_arguments, chat_options, run, uses_standin  # noqa: E402

from vesk_llms.providers.chatport import LLMChatError, async_chat


# Offline, the second default prompt asks the stand-in to answer after 30 s.
SLOW = "Say hello [stand-in: delay=30]"


async def chat_within(seconds, prompt, **options):
    """The answer, or None when the run, retries included, takes longer
    than `seconds`."""
    try:
        answer, _ = await asyncio.wait_for(async_chat(prompt, **options), seconds)
    except asyncio.TimeoutError:
        return None
    return answer


async def batch_within(seconds, prompts, **options):
    """{index: answer} of the prompts answered within `seconds` in all; the
    runs still going then are cancelled, failed runs are left out."""
    tasks = {asyncio.ensure_future(async_chat(p, **options)): i for i, p in enumerate(prompts)}
    done, pending = await asyncio.wait(tasks, timeout=seconds)
    for task in pending:
        task.cancel()
    # Let the cancelled runs finish unwinding before the loop goes on.
    await asyncio.gather(*pending, return_exceptions=True)
    answers = {}
    for task in done:
        error = task.exception()
        if error is None:
            answers[tasks[task]] = task.result()[0]
        elif not isinstance(error, LLMChatError):
            raise error  # a fault, not a prompt that failed every attempt
    return answers


async def cancel_when(stop, prompt, **options):
    """Runs a chat until the event `stop` is set, then cancels it. The answer,
    or None when it was cancelled first."""
    run = asyncio.ensure_future(async_chat(prompt, **options))
    stopper = asyncio.ensure_future(stop.wait())
    await asyncio.wait({run, stopper}, return_when=asyncio.FIRST_COMPLETED)
    stopper.cancel()
    if not run.done():
        run.cancel()
    try:
        answer, _ = await run
    except asyncio.CancelledError:
        if not run.cancelled():
            raise
        return None
    return answer


def main(argv=None):
    parser = add_endpoint_arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    parser.add_argument("--seconds", type=float,
                        help="deadline (default 30; 2 with the stand-in)")
    parser.add_argument("prompts", nargs="*")
    args = parser.parse_args(argv)
    offline = uses_standin(args)
    if args.seconds is None:
        args.seconds = 2.0 if offline else 30.0
    if not args.prompts:
        args.prompts = ["Say hello", SLOW] if offline else ["Say hello"]
    options = chat_options(args)
    answer = asyncio.run(chat_within(args.seconds, args.prompts[0], **options))
    print("No answer in time" if answer is None else f"Answer: {answer}")
    answers = asyncio.run(batch_within(args.seconds, args.prompts, **options))
    print(f"{len(answers)} of {len(args.prompts)} prompts answered in time")


if __name__ == "__main__":
    sys.exit(run(main))
