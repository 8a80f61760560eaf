"""The progress lines of async_chat as log records that carry each prompt's id.

async_chat prints its progress lines with the built-in print, to whatever
``sys.stdout`` is at each line, from within the task whose run prints it.
``ProgressLog`` is a stand-in for sys.stdout that reads the running task's
context: every complete line becomes a record of a logger, at WARNING for a
failed attempt and INFO otherwise, with the id of the prompt that the task
set in ``PROMPT_ID`` as ``record.prompt_id``, so a log format, a filter or
a JSON handler can use it. Text written outside such a task goes on to the
stream that was standard output before.

Redirect once, around all the concurrent runs (``logged_batch``), not
inside each task: sys.stdout is one for the whole process.

    python examples/log_records.py [--url URL]
"""

import argparse
import asyncio
import contextlib
import contextvars
import logging
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endpoint import add_endpoint_arguments, chat_options, run, uses_standin  # noqa: E402

from vesk_llms.providers.chatport import async_chat


PROMPT_ID = contextvars.ContextVar("prompt_id", default=None)


class ProgressLog:
    """A text stream that turns the lines written from within a prompt's
    task into records of `logger`, and passes other text to `elsewhere`."""

    def __init__(self, logger, elsewhere):
        self.logger, self.elsewhere = logger, elsewhere
        self.pending = ""

    def write(self, text):
        prompt_id = PROMPT_ID.get()
        if prompt_id is None:
            return self.elsewhere.write(text)
        # print writes a line and its line feed in two calls, one right
        # after the other: no other task's text comes in between.
        self.pending += text
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            level = logging.WARNING if line.startswith("LLM chat failed") else logging.INFO
            self.logger.log(level, line, extra={"prompt_id": prompt_id})
        return len(text)

    def flush(self):
        self.elsewhere.flush()


async def chat_as(prompt_id, prompt, **options):
    """async_chat's answer, its lines logged under `prompt_id`."""
    PROMPT_ID.set(prompt_id)  # in this task's own context: no reset needed
    answer, _ = await async_chat(prompt, **options)
    return answer


async def logged_batch(prompts, logger, **options):
    """{id: answer} of the {id: prompt} `prompts`, run concurrently, with
    the progress lines as records of `logger`."""
    with contextlib.redirect_stdout(ProgressLog(logger, sys.stdout)):
        # gather runs each coroutine in a task with a copy of the context
        answers = await asyncio.gather(*(chat_as(pid, p, **options)
                                         for pid, p in prompts.items()))
    return dict(zip(prompts, answers))


class WithPromptId(logging.Filter):
    """Gives records without a prompt id the id "-", so that one format
    serves every logger."""

    def filter(self, record):
        if not hasattr(record, "prompt_id"):
            record.prompt_id = "-"
        return True


def main(argv=None):
    parser = add_endpoint_arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    args = parser.parse_args(argv)
    # The stand-in fails the first request of the second prompt once.
    retried = " [stand-in: fail=1]" if uses_standin(args) else ""
    options = chat_options(args)
    handler = logging.StreamHandler(sys.stdout)
    handler.addFilter(WithPromptId())
    handler.setFormatter(logging.Formatter("%(levelname)s [%(prompt_id)s] %(message)s"))
    logger = logging.getLogger("chat")
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False

    prompts = {"greet-1": "Say hello", "greet-2": "Say hello again" + retried,
               "greet-3": "Say goodbye"}
    answers = asyncio.run(logged_batch(prompts, logger, **options))
    logger.info("%d prompts answered", len(answers))
    for pid, answer in answers.items():
        print(f"{pid}: {answer}")
    return 0


if __name__ == "__main__":
    sys.exit(run(main))
