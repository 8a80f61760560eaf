"""Label a batch of companies: many chats at once, every result kept, resumable.

Each input line is one company (``ID<TAB>description``, or a bare
description whose id is its line number); each becomes one prompt, made from
the template ``--prompt`` (default examples/prompt.txt) with the allowed
labels of ``--labels`` (default examples/labels.json: field -> allowed
values), listed in the prompt with ``--list-labels``. At most
``--concurrency`` chats run at a time. Every result is appended to the
answers file as one JSON line and flushed the moment it is in, keyed by the
prompt's id::

    {"id": "7", "company": "...", "kind": "answered", "answer": {...}, "error": null}

``kind`` is "answered" (a JSON object, as asked; read from the raw answer,
so that the spaces inside its strings stay), "recovered" (the answer
carries a JSON object in prose or a fenced block that the default parsing
did not read: found by vesk_llms.answers.find_structured in the raw answer),
"repaired" (as recovered, from an object the model left open at the end,
closed), "unstructured" (no JSON object in the answer: prose, a list...;
kept, counted as a failure of its own) or "failed" (every attempt failed;
``error`` says why). The first three are structured answers. Running the
same command again resumes: the ids already in the answers file are skipped
(``--retry-failed`` asks the failed and unstructured ones again) and the
file is only ever appended to. Then every structured answer's label fields
are corrected with normalize_result_labels into the labelled file, in input
order, by the searcher of ``--searcher`` (default: "label", the package's
LabelSearcher, when the ``search`` extra is installed, else "fuzzy").

Ctrl-C stops the runs, keeps what is done, writes the labelled file, prints
a one-line summary and exits with 130. Where no retry can help, the batch
stops at once with one line saying what to check: an endpoint that refuses
the key (401) or its use (403), at its first such answer (exit 3); and
before anything was answered, the same malformed-request answer (400, 404,
405, 413, 415, 422) to the first prompts in a row, or an endpoint that
cannot be reached (exit 1). A server that refuses a body member by name (a
400 or 422 naming it) gets the requests without it from then on, said in
one line on standard error (``--omit-field NAME`` leaves one out from the
start). async_chat retries only LLMChatError and finds ``async_call_api`` in
its module namespace at every attempt, so a thin transport bound there does
all this. The exit status is 1 when nothing was answered.

    python examples/batch_labels.py [companies.txt] [--url URL] [--answers answers.jsonl]
        [--labelled labelled.jsonl] [--concurrency 8] [--log chat.log] [--retry-failed]
        [--labels labels.json] [--prompt prompt.txt] [--list-labels] [--gold gold.json]
        [--searcher label|embedding|fuzzy] [--embedding-model NAME_OR_FOLDER]
        [--omit-field NAME] [--max-tokens N]

With no input file it reads the sample examples/companies.txt; with no
endpoint it uses the local stand-in (examples/standin.py), which fails some
requests, answers some prompts in prose and writes some objects in a
sentence or leaves them open, so that every kind shows. With
``--gold FILE`` ({"<id>": {"industry": ..., ...}}) it also prints
``Quality: S structured, L legal, R right of N``.
"""

import argparse
import asyncio
import collections
import contextlib
import os
import signal
import sys
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endpoint import add_endpoint_arguments, chat_options, run  # noqa: E402

from vesk_llms.providers import chatport
from vesk_llms.providers.chatport import LLMChatError, async_chat
from corrections import build_searchers, quality_line, write_labelled  # noqa: E402
from endpoint_guard import (  # noqa: E402
    STOP_AFTER, EndpointGuard, EndpointUnusable, KeyRejected, guarding,
)
from job_files import (  # noqa: E402
    ANSWERED, FAILED, NOT_AN_OBJECT, PROMPT, RECOVERED, REPAIRED, STRUCTURED, UNSTRUCTURED,
    AnswersFile, LazyFile, add_job_arguments, load_answers, read_job, to_do,
)
from standin import Behaviour  # noqa: E402

try:
    from tqdm import tqdm
except ImportError:  # optional: a plain counter instead
    tqdm = None

# What the stand-in does when no endpoint is given: a few failed requests
# (retried), a few prose answers, objects in a sentence or left open (found
# and closed), industries in other words now and then (for a correction by
# meaning), a little latency.
STANDIN = Behaviour(error_rate=0.1, prose_rate=0.1, wrapped_rate=0.05, unclosed_rate=0.05,
                    own_words_rate=0.15, delay=0.02)

EXIT_FAILED = 1
EXIT_INTERRUPTED = 130
EXIT_KEY_REJECTED = 3


# -- one prompt ---------------------------------------------------------------


def record_for(pid, company, answer=None, error=None, raw=None):
    """The record of one chat: its error, else its answer. An answer that
    is not a JSON object is looked for in `raw`, the answer's text; one that
    is, is read from there too when it is there whole, so that the spaces
    inside its strings stay ("Financial services", not "Financialservices":
    the searchers compare words)."""
    if error is not None:
        return {"id": pid, "company": company, "kind": FAILED, "answer": None, "error": error}
    found = None
    if isinstance(raw, str):
        from vesk_llms.answers import find_structured

        found = find_structured(raw)
    if isinstance(answer, dict):
        if (found is not None and not found.repaired and isinstance(found.value, dict)
                and found.value.keys() == answer.keys()):
            answer = found.value
        return {"id": pid, "company": company, "kind": ANSWERED, "answer": answer, "error": None}
    if found is not None and isinstance(found.value, dict):
        return {"id": pid, "company": company, "kind": REPAIRED if found.repaired else RECOVERED,
                "answer": found.value, "error": None}
    return {"id": pid, "company": company, "kind": UNSTRUCTURED, "answer": answer,
            "error": NOT_AN_OBJECT}


async def label_one(pid, company, template=PROMPT, **options):
    """The record of one company's chat; `template` is the prompt with
    {company} still in it."""
    try:
        answer, response = await async_chat(template.replace("{company}", company),
                                            is_format=True, **options)
    except LLMChatError as exc:
        return record_for(pid, company, error=f"{exc}: {exc.__cause__}")
    raw = None
    with contextlib.suppress(Exception):  # a transport's own mapping, say
        raw = chatport._extract_chat_content(response)
    return record_for(pid, company, answer, raw=raw)


# -- the batch ----------------------------------------------------------------


@dataclass
class Summary:
    prompts: int = 0            # in the input
    done_before: int = 0        # skipped: in the answers file already
    kinds: collections.Counter = field(default_factory=collections.Counter)
    requests: int = 0
    elapsed: float = 0.0
    interrupted: bool = False
    stopped: object = None      # the KeyRejected or EndpointUnusable that stopped the batch

    @property
    def answered(self):
        return sum(self.kinds[kind] for kind in STRUCTURED)

    @property
    def failed(self):
        return sum(n for kind, n in self.kinds.items() if kind not in STRUCTURED)

    def line(self):
        found = ", ".join(f"{self.kinds[k]} {k}" for k in (RECOVERED, REPAIRED) if self.kinds[k])
        failures = ", ".join(f"{self.kinds[k]} {k}" for k in (FAILED, UNSTRUCTURED)
                             if self.kinds[k])
        left = self.prompts - self.done_before - sum(self.kinds.values())
        text = (f"{self.answered} answered" + (f" ({found})" if found else "")
                + f", {self.failed} failed"
                + (f" ({failures})" if failures else "")
                + f" of {self.prompts} prompts"
                + (f", {self.done_before} done before" if self.done_before else "")
                + (f", {left} left" if left else "")
                + f"; {self.elapsed:.1f} s, "
                + f"{self.requests / self.elapsed if self.elapsed else 0:.1f} requests/s")
        if self.interrupted:
            return "Interrupted: " + text
        if self.stopped is not None:
            return f"Stopped: {self.stopped}; " + text
        return text


class PlainProgress:
    """What the batch needs of a tqdm bar: a "done/total" line on `file`
    every `every` prompts and at the end."""

    def __init__(self, total, file, every=10):
        self.total, self.file, self.every = total, file, every
        self.n = 0

    def update(self, n=1):
        self.n += n
        if self.n % self.every == 0 or self.n == self.total:
            print(f"{self.n}/{self.total} prompts", file=self.file, flush=True)

    def close(self):
        pass


def progress_bar(total, file):
    if tqdm is None:
        return PlainProgress(total, file)
    return tqdm(total=total, file=file, unit="prompt")


async def label_batch(companies, answers_path, *, concurrency=8, log=None, progress_file=None,
                      retry_failed=False, stop=None, template=PROMPT, omit=(), note=None,
                      max_tokens=None, **options):
    """Chats for every company not yet in `answers_path`, `concurrency` at
    a time, each record appended there as soon as it is in. `log` takes the
    attempt lines (None drops them); setting the event `stop` ends the batch
    early; `omit` names request members to leave out; `note` takes the line
    said when a member is left out (default: standard error); `max_tokens`
    is sent with every request when given. Returns the
    Summary; a KeyRejected or EndpointUnusable ends the batch and is kept in
    it. Whatever else fails is raised, after the runs have been stopped."""
    records, _ = load_answers(answers_path)
    todo = to_do(companies, records, retry_failed)
    summary = Summary(prompts=len(companies), done_before=len(companies) - len(todo))
    started = time.perf_counter()
    if not todo:
        return summary
    stop = stop or asyncio.Event()
    queue = iter(todo)
    out = AnswersFile(answers_path)
    bar = progress_bar(len(todo), progress_file or sys.stderr)
    if note is None and hasattr(bar, "write"):  # a line of its own, above the bar
        note = lambda line: bar.write(line, file=sys.stderr)  # noqa: E731
    guard = EndpointGuard(omit, stop_after=min(STOP_AFTER, len(todo)), note=note,
                          add=None if max_tokens is None else {"max_tokens": max_tokens})

    async def worker():
        for pid, company in queue:  # one iterator: every company is taken once
            record = out.write(await label_one(pid, company, template, **options))
            summary.kinds[record["kind"]] += 1
            bar.update(1)

    with contextlib.ExitStack() as stack:
        stack.callback(out.close)
        stack.callback(bar.close)
        stack.enter_context(guarding(guard))
        stack.enter_context(contextlib.redirect_stdout(log))
        workers = {asyncio.ensure_future(worker()) for _ in range(min(concurrency, len(todo)))}
        stopping = asyncio.ensure_future(stop.wait())
        try:
            running = set(workers)
            while running:
                done, running = await asyncio.wait(running | {stopping},
                                                   return_when=asyncio.FIRST_COMPLETED)
                if stopping in done:
                    summary.interrupted = True
                    break
                running.discard(stopping)
                for task in done:
                    if task.exception() is not None:
                        raise task.exception()
        except (KeyRejected, EndpointUnusable) as exc:
            summary.stopped = exc
        finally:
            # Stopped, interrupted or failed: end the runs still going. Their
            # companies have no record, so the next run asks them again.
            for task in (*workers, stopping):
                task.cancel()
            await asyncio.gather(*workers, stopping, return_exceptions=True)
            summary.requests = guard.requests
            summary.elapsed = time.perf_counter() - started
    return summary


# -- the command ----------------------------------------------------------------


async def run_batch(companies, answers, **kwargs):
    """label_batch with Ctrl-C setting its stop event (where the loop can
    catch signals); a second Ctrl-C interrupts at once."""
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()

    def interrupted():
        stop.set()
        loop.remove_signal_handler(signal.SIGINT)

    try:
        loop.add_signal_handler(signal.SIGINT, interrupted)
    except (NotImplementedError, RuntimeError, ValueError):
        pass  # no signal handlers here: KeyboardInterrupt, caught in main
    try:
        return await label_batch(companies, answers, stop=stop, **kwargs)
    finally:
        with contextlib.suppress(Exception):
            loop.remove_signal_handler(signal.SIGINT)


def searchers_for(args, labels):
    """(kind, searchers) of the command, the model loaded before any
    request; a model asked for that cannot be loaded ends it (exit 1)."""
    from vesk_llms import searchers

    try:
        return build_searchers(labels, args.searcher, args.embedding_model)
    except searchers.SearcherModelError as exc:
        print(f"Cannot correct labels with --searcher {args.searcher}: {exc}", file=sys.stderr)
        sys.exit(EXIT_FAILED)


def main(argv=None):
    parser = add_job_arguments(add_endpoint_arguments(
        argparse.ArgumentParser(description=__doc__.splitlines()[0])))
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--log", help="file for the attempt lines (default: dropped)")
    args = parser.parse_args(argv)
    if args.concurrency < 1:
        parser.error("--concurrency must be at least 1")
    if args.max_tokens is not None and args.max_tokens < 1:
        parser.error("--max-tokens must be at least 1")
    job = read_job(parser, args, offline=not args.url)
    answers, labelled = job.answers, job.labelled
    options = chat_options(args, STANDIN)
    _, searchers = searchers_for(args, job.labels)

    summary = None
    try:
        with contextlib.ExitStack() as stack:
            log = stack.enter_context(LazyFile(args.log)) if args.log else None
            summary = asyncio.run(run_batch(job.companies, answers, concurrency=args.concurrency,
                                            log=log, retry_failed=args.retry_failed,
                                            template=job.template, max_tokens=args.max_tokens,
                                            **options))
        records = write_labelled(job.companies, answers, labelled, job.labels, searchers)
    except KeyboardInterrupt:
        # A second Ctrl-C, or a platform without signal handlers: every
        # record written so far is in the answers file.
        print(f"Interrupted; the answers so far are in {answers}", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Exception as exc:  # the answers file cannot be written, say
        print(f"Batch stopped: {type(exc).__name__}: {exc}; the answers so far are in "
              f"{answers}", file=sys.stderr)
        return EXIT_FAILED
    quality = quality_line(job.companies, records, job.gold, job.labels) if job.gold else None
    if summary.prompts and summary.done_before == summary.prompts:
        print(f"Nothing to ask: all {summary.prompts} prompts are in {answers} already"
              + ("" if args.retry_failed else " (--retry-failed asks the failed ones again)"))
        print(f"Labelled in {labelled}")
        if quality:
            print(quality)
        return 0
    print(summary.line())
    if quality:
        print(quality)
    return finish(summary, answers, labelled, records)


def finish(summary, answers, labelled, records):
    """The exit status of a batch that ran, with its last lines."""
    if summary.interrupted:
        print(f"Run the same command again to go on; answers in {answers}, "
              f"labelled in {labelled}", file=sys.stderr)
        return EXIT_INTERRUPTED
    if summary.stopped is not None:
        print(f"Batch stopped: {summary.stopped}. {summary.stopped.advice}", file=sys.stderr)
        return EXIT_KEY_REJECTED if isinstance(summary.stopped, KeyRejected) else EXIT_FAILED
    if records:
        print(f"Answers in {answers}, labelled in {labelled}")
    if not summary.answered:
        print("Nothing was answered: see the error of the failed records in "
              f"{answers} (--log FILE keeps each attempt's line)", file=sys.stderr)
        return EXIT_FAILED
    return 0


if __name__ == "__main__":
    sys.exit(run(main))  # Ctrl-C before the batch (a model loading, say): 130, no traceback
