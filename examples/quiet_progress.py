"""Silencing, logging or collecting the progress lines of async_chat.

async_chat prints one line per attempt with the built-in print as it was
when the module was imported, so rebinding builtins.print later, or setting
a ``print`` attribute on the module, changes nothing. That print writes to
whatever ``sys.stdout`` is at the moment of each line, so redirecting
standard output redirects the lines: ``contextlib.redirect_stdout(None)``
(or ``sys.stdout = None``) drops them, ``redirect_stdout(stream)`` sends them
to any object with a ``write`` method. A stream whose ``write`` raises ends
the run with that error; it is not retried.

sys.stdout is one for the whole process: redirect once around all the
concurrent runs (around ``asyncio.gather``, or ``asyncio.run``), not inside
each task, where the contexts would end out of order and could leave
sys.stdout redirected. A redirect still tells the runs apart when its stream
looks at a context variable, since each line is written from within the task
whose run prints it (``RunLines`` below).

    python examples/quiet_progress.py --url URL [PROMPT ...]
"""

import argparse
import asyncio
import contextlib
import contextvars
import logging
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endpoint import add_endpoint_arguments, chat_options, run  # noqa: E402

from vesk_llms.providers.chatport import async_chat
from standin import Behaviour  # noqa: E402

# Offline, the stand-in fails the first request, so a failure line shows too.
STANDIN = Behaviour(fail_first=1)


async def quiet_chat(prompt, **options):
    """One run with its progress lines dropped."""
    with contextlib.redirect_stdout(None):
        return await async_chat(prompt, **options)


class LineWriter:
    """A text stream that hands every complete line to `emit`."""

    def __init__(self, emit):
        self.emit = emit
        self.pending = ""

    def write(self, text):
        # print writes the line and its line feed in separate calls.
        self.pending += text
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            self.emit(line)
        return len(text)

    def flush(self):
        pass


async def logged_chats(prompts, logger, **options):
    """Concurrent runs whose progress lines go to `logger` at INFO level."""
    with contextlib.redirect_stdout(LineWriter(logger.info)):
        return await asyncio.gather(*(async_chat(p, **options) for p in prompts))


class RunLines:
    """A text stream that keeps each run's progress lines apart: a line goes
    to the list the writing task has set in `current`, or, outside such a
    task, on to `elsewhere` (the standard output of before)."""

    current = contextvars.ContextVar("progress_lines")

    def __init__(self, elsewhere):
        self.elsewhere = elsewhere
        self.pending = ""

    def write(self, text):
        lines = self.current.get(None)
        if lines is None:
            return self.elsewhere.write(text)
        # print writes the line and its line feed in two calls, one right
        # after the other, so no other task's text comes in between.
        self.pending += text
        *done, self.pending = self.pending.split("\n")
        lines.extend(done)
        return len(text)

    def flush(self):
        self.elsewhere.flush()


async def chat_keeping_lines(prompt, **options):
    """(answer, this run's progress lines); under a RunLines redirect."""
    lines = []
    RunLines.current.set(lines)  # the task's own context: no reset needed
    answer, _ = await async_chat(prompt, **options)
    return answer, lines


async def chats_with_their_lines(prompts, **options):
    """Concurrent runs, each answer with the progress lines of its own run."""
    with contextlib.redirect_stdout(RunLines(sys.stdout)):
        # gather wraps each coroutine in a task with a context of its own.
        return await asyncio.gather(*(chat_keeping_lines(p, **options) for p in prompts))


def main(argv=None):
    parser = add_endpoint_arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    parser.add_argument("prompts", nargs="*", default=["Say hello", "Say goodbye"])
    args = parser.parse_args(argv)
    options = chat_options(args, STANDIN)

    answer, _ = asyncio.run(quiet_chat(args.prompts[0], **options))
    print("Quiet answer:", answer)

    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s",
                        stream=sys.stdout)
    asyncio.run(logged_chats(args.prompts, logging.getLogger("chat"), **options))

    for answer, lines in asyncio.run(chats_with_their_lines(args.prompts, **options)):
        print(f"Answer {answer!r} after: {' | '.join(lines)}")


if __name__ == "__main__":
    sys.exit(run(main))
