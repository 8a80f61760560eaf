"""Per-call headers and time-outs, through a transport that reads a context variable.

async_chat sends the same two headers ("Authorization", "Content-Type") for
every call and takes no time-out; vesk_http's time-outs are settings of the
whole process. But async_chat looks ``async_call_api`` up in its module
namespace at every attempt, so a transport bound there can add what the
caller asked for this one call. The options travel in a
``contextvars.ContextVar``: a run awaited directly sees the context of the
code that awaits it, and every asyncio task works in a copy of the context
it was made in, so concurrent calls each see their own options.

``chat_with(prompt, headers={...}, timeout=...)`` sets the options around
one async_chat; ``per_call_options()`` binds the transport. The run's own
headers dict is never changed (async_chat sends that same dict at every
attempt): the transport sends a new one with the extra headers in it.

    python examples/call_options.py [--url URL]
"""

import argparse
import asyncio
import contextlib
import contextvars
import os
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endpoint import add_endpoint_arguments, chat_options, run, uses_standin  # noqa: E402

import vesk_http
from vesk_llms.providers import chatport
from vesk_llms.providers.chatport import LLMChatError, async_chat


@dataclass(frozen=True)
class CallOptions:
    headers: dict = field(default_factory=dict)  # sent besides the run's own headers
    timeout: float = None                        # seconds for each request of the call


CALL_OPTIONS = contextvars.ContextVar("call_options", default=None)


async def call_api_with_options(url, *, headers, payload):
    """vesk_http.async_call_api with the options of the running call."""
    options = CALL_OPTIONS.get()
    if options is None:
        return await vesk_http.async_call_api(url, headers=headers, payload=payload)
    if options.headers:
        headers = {**headers, **options.headers}
    return await vesk_http.async_call_api(url, headers=headers, payload=payload,
                                          timeout=options.timeout)


@contextlib.contextmanager
def per_call_options():
    """async_chat sends its requests through call_api_with_options while
    the block runs (every run of the process: the name is one for all)."""
    saved = chatport.async_call_api
    chatport.async_call_api = call_api_with_options
    try:
        yield
    finally:
        chatport.async_call_api = saved


async def chat_with(prompt, *, headers=None, timeout=None, **options):
    """async_chat(prompt, **options), its requests sent with `headers` added
    and each one limited to `timeout` seconds. Returns (answer, response)."""
    token = CALL_OPTIONS.set(CallOptions(dict(headers or {}), timeout))
    try:
        return await async_chat(prompt, **options)
    finally:
        CALL_OPTIONS.reset(token)


def main(argv=None):
    parser = add_endpoint_arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    parser.add_argument("--timeout", type=float, default=0.5,
                        help="the short time-out shown last (default 0.5 s)")
    args = parser.parse_args(argv)
    offline = uses_standin(args)
    options = chat_options(args)
    # The stand-in echoes the X- headers it got, and answers the last prompt late.
    echo = " [stand-in: echo]" if offline else ""
    slow = " [stand-in: delay=5]" if offline else ""

    async def demo():
        with per_call_options():
            answer, _ = await chat_with("Say hello" + echo, headers={"X-Request-Id": "job-1"},
                                        **options)
            print("One call:", answer)
            answers = await asyncio.gather(*(
                chat_with(f"Say hello {n}{echo}", headers={"X-Request-Id": f"job-2.{n}"}, **options)
                for n in range(3)
            ))
            for answer, _ in answers:
                print("Concurrent call:", answer)
            try:
                await chat_with("Say hello slowly" + slow, timeout=args.timeout, max_tries=1,
                                **options)
                print(f"Answered within {args.timeout} s")
            except LLMChatError as exc:
                print(f"Not answered within {args.timeout} s: {exc.__cause__}")

    asyncio.run(demo())
    return 0


if __name__ == "__main__":
    sys.exit(run(main))
