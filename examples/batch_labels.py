"""Label a batch of companies: many chats at once, every result kept, resumable.

Each input line is one company (``ID<TAB>description``, or a bare
description whose id is its line number); each becomes one prompt. At most
``--concurrency`` chats run at a time. Every result is appended to the
answers file as one JSON line and flushed the moment it is in, keyed by the
prompt's id::

    {"id": "7", "company": "...", "kind": "answered", "answer": {...}, "error": null}

``kind`` is "answered" (a JSON object, as asked), "unstructured" (an answer
that is not a JSON object: prose, a list...; kept, counted as a failure of
its own) or "failed" (every attempt failed; ``error`` says why). Running the
same command again resumes: the ids already in the answers file are skipped
(``--retry-failed`` asks the failed and unstructured ones again) and the file
is only ever appended to. Then every answer's label fields are corrected
with normalize_result_labels into the labelled file, in input order.

Ctrl-C stops the runs, keeps what is done, writes the labelled file, prints
a one-line summary and exits with 130. An endpoint that refuses the key
(401) or its use (403) stops the whole batch at its first such answer, with
no retries (exit 3): async_chat retries only LLMChatError and finds
``async_call_api`` in its module namespace at every attempt, so a thin
transport bound there that raises another exception for those answers ends
each run at once.

    python examples/batch_labels.py [companies.txt] [--url URL] [--answers answers.jsonl]
        [--labelled labelled.jsonl] [--concurrency 8] [--log chat.log] [--retry-failed]

With no input file it reads the sample examples/companies.txt; with no
endpoint it uses the local stand-in (examples/standin.py), which fails some
requests and answers some prompts in prose, so that every kind shows.
"""

import argparse
import asyncio
import collections
import contextlib
import json
import os
import signal
import sys
import time
from dataclasses import dataclass, field

from vesk_llms.postprocessing.tagsmith import normalize_result_labels
from vesk_llms.providers import chatport
from vesk_llms.providers.chatport import LLMChatError, async_chat

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from endpoint import add_endpoint_arguments, chat_options  # noqa: E402
from searchers import FuzzyLabelSearcher  # noqa: E402
from standin import Behaviour  # noqa: E402

try:
    from tqdm import tqdm
except ImportError:  # optional: a plain counter instead
    tqdm = None

SAMPLE = os.path.join(HERE, "companies.txt")

LABELS = {
    "industry": ["Finance", "Healthcare", "Education", "Retail"],
    "size": ["small", "medium", "large"],
}

PROMPT = (
    "Classify this company. Answer with a JSON object with the keys "
    '"name", "industry" and "size" only: {company}'
)

# What the stand-in does when no endpoint is given: a few failed requests
# (retried), a few prose answers, a little latency.
STANDIN = Behaviour(error_rate=0.1, prose_rate=0.125, delay=0.02)

ANSWERED, UNSTRUCTURED, FAILED = "answered", "unstructured", "failed"

EXIT_INTERRUPTED = 130
EXIT_KEY_REJECTED = 3


# -- input -----------------------------------------------------------------


def read_companies(lines):
    """[(id, company)] from input lines: "ID<TAB>description" or a bare
    description, whose id is its line number. Blank lines are skipped; an
    id given twice is a ValueError."""
    companies, seen = [], set()
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\r\n")
        if not line.strip():
            continue
        pid, tab, text = line.partition("\t")
        pid, text = (pid.strip(), text.strip()) if tab else (str(number), line.strip())
        if pid in seen:
            raise ValueError(f"line {number}: the id {pid!r} is given twice")
        seen.add(pid)
        companies.append((pid, text))
    return companies


# -- the answers file --------------------------------------------------------


def load_answers(path):
    """{id: its last record} of an answers file (empty when there is none),
    and how many lines could not be read (a line cut short by a crash)."""
    records, unreadable = {}, 0
    try:
        src = open(path, encoding="utf-8", errors="replace")
    except FileNotFoundError:
        return records, 0
    with src:
        for line in src:
            try:
                record = json.loads(line)
                records[str(record["id"])] = record
            except (ValueError, KeyError, TypeError):
                unreadable += line.strip() != ""
    return records, unreadable


class AnswersFile:
    """Appends records as JSON lines, each flushed at once. A last line left
    unfinished by a crash is ended first, so that it stays the one
    unreadable line."""

    def __init__(self, path):
        torn = False
        with contextlib.suppress(FileNotFoundError):
            with open(path, "rb") as existing:
                if existing.seek(0, os.SEEK_END):
                    existing.seek(-1, os.SEEK_END)
                    torn = existing.read(1) != b"\n"
        self.out = open(path, "a", encoding="utf-8")
        if torn:
            self.out.write("\n")

    def write(self, record):
        """Writes `record`; returns it, or the record of an unstructured
        answer when its answer has keys that JSON cannot hold."""
        try:
            line = json.dumps(record, ensure_ascii=False, default=repr)
        except (TypeError, ValueError):  # a literal with keys JSON has not
            record = dict(record, kind=UNSTRUCTURED, answer=repr(record["answer"]),
                          error="the answer is not a JSON object")
            line = json.dumps(record, ensure_ascii=False)
        self.out.write(line + "\n")
        self.out.flush()
        return record

    def close(self):
        self.out.close()


# -- one prompt ---------------------------------------------------------------


def record_for(pid, company, answer=None, error=None):
    if error is not None:
        return {"id": pid, "company": company, "kind": FAILED, "answer": None, "error": error}
    if isinstance(answer, dict):
        return {"id": pid, "company": company, "kind": ANSWERED, "answer": answer, "error": None}
    return {"id": pid, "company": company, "kind": UNSTRUCTURED, "answer": answer,
            "error": "the answer is not a JSON object"}


async def label_one(pid, company, **options):
    """The record of one company's chat."""
    try:
        answer, _ = await async_chat(PROMPT.format(company=company), is_format=True, **options)
    except LLMChatError as exc:
        return record_for(pid, company, error=f"{exc}: {exc.__cause__}")
    return record_for(pid, company, answer)


# -- stopping at a rejected key ------------------------------------------------


class KeyRejected(Exception):
    """The endpoint refused the API key (401) or its use (403): no prompt
    of the batch can succeed. Not an LLMChatError, so never retried."""

    def __init__(self, status, error):
        super().__init__(status, error)
        self.status, self.error = status, error

    def __str__(self):
        what = "refused the API key" if self.status == 401 else "refused the request"
        return f"the endpoint {what} (status {self.status}: {self.error})"


@contextlib.contextmanager
def stopping_at_rejected_key(counts):
    """Binds chatport.async_call_api to a wrapper of the transport bound
    now: it counts the requests in counts["requests"] and raises KeyRejected
    for a 401 or 403 answer (vesk_http returns those as {"status": ...,
    "error": ...}, with any echoed credentials masked)."""
    transport = chatport.async_call_api

    async def call_api(url, *, headers, payload):
        counts["requests"] += 1
        response = await transport(url, headers=headers, payload=payload)
        if type(response) is dict and response.get("status") in (401, 403):
            raise KeyRejected(response["status"], response.get("error"))
        return response

    chatport.async_call_api = call_api
    try:
        yield
    finally:
        chatport.async_call_api = transport


# -- the batch ----------------------------------------------------------------


@dataclass
class Summary:
    prompts: int = 0            # in the input
    done_before: int = 0        # skipped: in the answers file already
    kinds: collections.Counter = field(default_factory=collections.Counter)
    requests: int = 0
    elapsed: float = 0.0
    interrupted: bool = False
    stopped: object = None      # the KeyRejected that stopped the batch

    @property
    def failed(self):
        return sum(n for kind, n in self.kinds.items() if kind != ANSWERED)

    def line(self):
        failures = ", ".join(f"{self.kinds[k]} {k}" for k in (FAILED, UNSTRUCTURED)
                             if self.kinds[k])
        left = self.prompts - self.done_before - sum(self.kinds.values())
        text = (f"{self.kinds[ANSWERED]} answered, {self.failed} failed"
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


def to_do(companies, records, retry_failed=False):
    """The companies still to ask: those without a record, and with
    `retry_failed` those whose last record is not an answer."""
    return [(pid, company) for pid, company in companies
            if pid not in records or (retry_failed and records[pid]["kind"] != ANSWERED)]


async def label_batch(companies, answers_path, *, concurrency=8, log=None, progress_file=None,
                      retry_failed=False, stop=None, **options):
    """Chats for every company not yet in `answers_path`, `concurrency` at
    a time, each record appended there as soon as it is in. `log` takes the
    attempt lines (None drops them); setting the event `stop` ends the batch
    early. Returns the Summary; a KeyRejected ends the batch and is kept in
    it. Whatever else fails is raised, after the runs have been stopped."""
    records, _ = load_answers(answers_path)
    todo = to_do(companies, records, retry_failed)
    summary = Summary(prompts=len(companies), done_before=len(companies) - len(todo))
    counts = {"requests": 0}
    started = time.perf_counter()
    if not todo:
        return summary
    stop = stop or asyncio.Event()
    queue = iter(todo)
    out = AnswersFile(answers_path)
    bar = progress_bar(len(todo), progress_file or sys.stderr)

    async def worker():
        for pid, company in queue:  # one iterator: every company is taken once
            record = out.write(await label_one(pid, company, **options))
            summary.kinds[record["kind"]] += 1
            bar.update(1)

    with contextlib.ExitStack() as stack:
        stack.callback(out.close)
        stack.callback(bar.close)
        stack.enter_context(stopping_at_rejected_key(counts))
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
        except KeyRejected as exc:
            summary.stopped = exc
        finally:
            # Stopped, interrupted or failed: end the runs still going. Their
            # companies have no record, so the next run asks them again.
            for task in (*workers, stopping):
                task.cancel()
            await asyncio.gather(*workers, stopping, return_exceptions=True)
            summary.requests = counts["requests"]
            summary.elapsed = time.perf_counter() - started
    return summary


def write_labelled(companies, answers_path, labelled_path, labels=LABELS, searchers=None):
    """The last record of every company, in input order, with the label
    fields of each JSON-object answer corrected, written to `labelled_path`
    (through a temporary file, so an interrupted write leaves the old one).
    Returns the records."""
    if searchers is None:
        searchers = {name: FuzzyLabelSearcher(allowed) for name, allowed in labels.items()}
    records, _ = load_answers(answers_path)
    labelled = []
    for pid, _ in companies:
        record = records.get(pid)
        if record is None:
            continue
        answer = record["answer"]
        if record["kind"] == ANSWERED and isinstance(answer, dict):
            fields = [name for name in labels if name in answer]
            record["answer"] = normalize_result_labels(answer, labels, fields, searchers)
        labelled.append(record)
    partial = f"{labelled_path}.partial"
    try:
        with open(partial, "w", encoding="utf-8") as out:
            for record in labelled:
                out.write(json.dumps(record, ensure_ascii=False) + "\n")
        os.replace(partial, labelled_path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(partial)
    return labelled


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


def main(argv=None):
    parser = add_endpoint_arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    parser.add_argument("companies", nargs="?", default=SAMPLE,
                        help="one company a line, 'ID<TAB>text' or text ('-': standard input; "
                             "default: the sample examples/companies.txt)")
    parser.add_argument("--answers", help="answers file, appended to (default: answers.jsonl, "
                                          "standin-answers.jsonl with the stand-in)")
    parser.add_argument("--labelled", help="labelled file, rewritten (default: labelled.jsonl, "
                                           "standin-labelled.jsonl with the stand-in)")
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--log", help="file for the attempt lines (default: dropped)")
    parser.add_argument("--retry-failed", action="store_true",
                        help="ask again the companies whose last record is not an answer")
    args = parser.parse_args(argv)
    if args.concurrency < 1:
        parser.error("--concurrency must be at least 1")
    try:
        if args.companies == "-":
            companies = read_companies(sys.stdin)
        else:
            with open(args.companies, encoding="utf-8") as src:
                companies = read_companies(src)
    except (OSError, ValueError) as exc:
        parser.error(f"cannot read {args.companies}: {exc}")
    prefix = "standin-" if not args.url else ""
    answers = args.answers or f"{prefix}answers.jsonl"
    labelled = args.labelled or f"{prefix}labelled.jsonl"
    options = chat_options(args, STANDIN)

    summary = None
    try:
        with contextlib.ExitStack() as stack:
            log = stack.enter_context(open(args.log, "a", encoding="utf-8")) if args.log else None
            summary = asyncio.run(run_batch(companies, answers, concurrency=args.concurrency,
                                            log=log, retry_failed=args.retry_failed, **options))
        write_labelled(companies, answers, labelled)
    except KeyboardInterrupt:
        # A second Ctrl-C, or a platform without signal handlers: every
        # record written so far is in the answers file.
        print(f"Interrupted; the answers so far are in {answers}", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Exception as exc:  # the answers file cannot be written, say
        print(f"Batch stopped: {type(exc).__name__}: {exc}; the answers so far are in "
              f"{answers}", file=sys.stderr)
        return 1
    if summary.prompts and summary.done_before == summary.prompts:
        print(f"Nothing to ask: all {summary.prompts} prompts are in {answers} already"
              + ("" if args.retry_failed else " (--retry-failed asks the failed ones again)"))
        print(f"Labelled in {labelled}")
        return 0
    print(summary.line())
    if summary.interrupted:
        print(f"Run the same command again to go on; answers in {answers}, "
              f"labelled in {labelled}", file=sys.stderr)
        return EXIT_INTERRUPTED
    if summary.stopped is not None:
        print("Check the key in LLM_API_KEY (and that it may use the model), then run the "
              "same command again to go on.", file=sys.stderr)
        return EXIT_KEY_REJECTED
    print(f"Answers in {answers}, labelled in {labelled}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
