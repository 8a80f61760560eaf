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
import importlib.util
import json
import os
import re
import signal
import sys
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from endpoint import add_endpoint_arguments, chat_options, run  # noqa: E402

import vesk_http
from vesk_llms.postprocessing.tagsmith import normalize_result_labels
from vesk_llms.providers import chatport
from vesk_llms.providers.chatport import LLMChatError, async_chat
from standin import Behaviour  # noqa: E402

try:
    from tqdm import tqdm
except ImportError:  # optional: a plain counter instead
    tqdm = None

SAMPLE = os.path.join(HERE, "companies.txt")
LABELS_FILE = os.path.join(HERE, "labels.json")
PROMPT_FILE = os.path.join(HERE, "prompt.txt")

# Whether the prompt lists the allowed labels unless told. Not listing them
# measured better against a real server (37 of 40 right against 15 with
# SmolLM2-360M): a model shown the labels picks a legal but wrong one, which
# no correction then touches (README, "Labels, prompt and searcher").
LIST_LABELS = False

# What the stand-in does when no endpoint is given: a few failed requests
# (retried), a few prose answers, objects in a sentence or left open (found
# and closed), industries in other words now and then (for a correction by
# meaning), a little latency.
STANDIN = Behaviour(error_rate=0.1, prose_rate=0.1, wrapped_rate=0.05, unclosed_rate=0.05,
                    own_words_rate=0.15, delay=0.02)

ANSWERED, RECOVERED, REPAIRED = "answered", "recovered", "repaired"
UNSTRUCTURED, FAILED = "unstructured", "failed"
STRUCTURED = (ANSWERED, RECOVERED, REPAIRED)
NOT_AN_OBJECT = "the answer is not a JSON object"

EXIT_FAILED = 1
EXIT_INTERRUPTED = 130
EXIT_KEY_REJECTED = 3

SEARCHERS = ("label", "embedding", "fuzzy")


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


def read_json(path):
    try:
        with open(path, encoding="utf-8") as src:
            return json.load(src)
    except json.JSONDecodeError as exc:
        raise ValueError(f"not JSON: {exc}") from None


def read_labels(path):
    """{field: [allowed labels]} from a JSON file; ValueError saying what is
    wrong with it."""
    labels = read_json(path)
    if not isinstance(labels, dict) or not labels:
        raise ValueError('expected a JSON object of fields, each with the list of its allowed '
                         'labels: {"industry": ["Finance", ...], ...}')
    for name, allowed in labels.items():
        if (not isinstance(allowed, list) or not allowed
                or not all(isinstance(label, str) and label.strip() for label in allowed)):
            raise ValueError(f"the labels of {name!r} must be a non-empty list of "
                             f"non-empty strings, not {allowed!r:.60}")
        if len(set(allowed)) != len(allowed):
            raise ValueError(f"the labels of {name!r} name a label twice")
    return labels


def read_prompt(path):
    """The prompt template of a file (its trailing spaces and line ends
    dropped); ValueError when it has no {company}."""
    with open(path, encoding="utf-8") as src:
        template = src.read().rstrip()
    if "{company}" not in template:
        raise ValueError("the template has no {company}, where each company's description goes")
    return template


def read_gold(path):
    """{id: {field: label}} of a gold file; ValueError when it is not one."""
    gold = read_json(path)
    if not isinstance(gold, dict) or not all(isinstance(v, dict) for v in gold.values()):
        raise ValueError('expected a JSON object of ids, each with its labels: '
                         '{"1": {"industry": "Finance", "size": "small"}, ...}')
    return {str(pid): labels for pid, labels in gold.items()}


def prompt_template(template, labels, list_labels):
    """`template` with its {labels} filled: the allowed labels of each field
    when `list_labels`, else nothing. {company} is left for label_one."""
    if list_labels and "{labels}" not in template:
        raise ValueError("the template has no {labels}, where the allowed labels are listed")
    listed = ""
    if list_labels:
        listed = " (" + "; ".join(f"{name} one of {', '.join(allowed)}"
                                  for name, allowed in labels.items()) + ")"
    return template.replace("{labels}", listed)


LABELS = read_labels(LABELS_FILE)
PROMPT = prompt_template(read_prompt(PROMPT_FILE), LABELS, LIST_LABELS)


def output_problem(path, what, replaced=False):
    """Why `path` cannot be written as the `what` file (None when it can);
    a `replaced` file is written beside itself and renamed."""
    if os.path.isdir(path):
        return f"the {what} file {path} is a folder"
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return f"the folder of the {what} file {path} does not exist"
    if os.path.exists(path) and not os.access(path, os.W_OK):
        return f"the {what} file {path} cannot be written"
    if (replaced or not os.path.exists(path)) and not os.access(folder, os.W_OK | os.X_OK):
        return f"the {what} file {path} cannot be made: its folder is not writable"
    return None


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
    """Appends records as JSON lines, each flushed at once; the file is
    opened at the first record, so a run that writes none leaves no file. A
    last line left unfinished by a crash is ended first, so that it stays
    the one unreadable line."""

    def __init__(self, path):
        self.path = path
        self.out = None

    def _open(self):
        torn = False
        with contextlib.suppress(FileNotFoundError):
            with open(self.path, "rb") as existing:
                if existing.seek(0, os.SEEK_END):
                    existing.seek(-1, os.SEEK_END)
                    torn = existing.read(1) != b"\n"
        self.out = open(self.path, "a", encoding="utf-8")
        if torn:
            self.out.write("\n")

    def write(self, record):
        """Writes `record`; returns it, or the record of an unstructured
        answer when its answer has keys that JSON cannot hold."""
        try:
            line = json.dumps(record, ensure_ascii=False, default=repr)
        except (TypeError, ValueError):  # a literal with keys JSON has not
            record = dict(record, kind=UNSTRUCTURED, answer=repr(record["answer"]),
                          error=NOT_AN_OBJECT)
            line = json.dumps(record, ensure_ascii=False)
        if self.out is None:
            self._open()
        self.out.write(line + "\n")
        self.out.flush()
        return record

    def close(self):
        if self.out is not None:
            self.out.close()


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


# -- where no retry can help ----------------------------------------------------


def shorten(error, limit=200):
    text = error if isinstance(error, str) else json.dumps(error, ensure_ascii=False, default=repr)
    text = " ".join(text.split())
    return text if len(text) <= limit else text[:limit] + "…"


class KeyRejected(Exception):
    """The endpoint refused the API key (401) or its use (403): no prompt
    of the batch can succeed. Not an LLMChatError, so never retried."""

    advice = ("Check the key in LLM_API_KEY (and that it may use the model), then run the "
              "same command again to go on.")

    def __init__(self, status, error):
        super().__init__(status, error)
        self.status, self.error = status, error

    def __str__(self):
        what = "refused the API key" if self.status == 401 else "refused the request"
        return f"the endpoint {what} (status {self.status}: {shorten(self.error)})"


# What to check when every request gets the same answer.
ADVICE = {
    400: "Check the model name (--model, LLM_MODEL) and the request members the endpoint "
         "takes (--omit-field NAME leaves one out).",
    404: "Check the URL (the chat-completions path, e.g. …/v1/chat/completions) and the "
         "model name (--model, LLM_MODEL).",
    405: "Check the URL: it must be the chat-completions path, which takes POST "
         "(e.g. …/v1/chat/completions).",
    413: "The requests are too large for the endpoint: check the prompt template and the "
         "input lines.",
    415: "The endpoint does not take JSON bodies at this URL: check the URL.",
    422: "Check the model name (--model, LLM_MODEL) and the request members the endpoint "
         "takes (--omit-field NAME leaves one out).",
    None: "Check the URL's host and port (--url, LLM_URL) and that the server is running.",
}
MALFORMED = frozenset(status for status in ADVICE if status is not None)
# The failures of a request that found no server.
UNREACHABLE = ("ClientConnectorError:", "ClientConnectorDNSError:", "ConnectionTimeoutError:",
               "ValueError: expected an http")
# Left out only when named: the request means nothing without them.
REQUIRED_MEMBERS = frozenset({"model", "messages"})
REFUSED = re.compile(r"unexpected|unrecogni[sz]ed|unknown|extra|not permitted|not allowed|"
                     r"unsupported|not supported|additional propert", re.IGNORECASE)
STOP_AFTER = 3  # prompts in a row with the same answer


class EndpointUnusable(Exception):
    """The first prompts in a row got the same malformed-request answer, or
    found no server: no retry can help. Not an LLMChatError."""

    def __init__(self, status, error):
        super().__init__(status, error)
        self.status, self.error = status, error
        self.advice = ADVICE.get(status, ADVICE[400])

    def __str__(self):
        if self.status is None:
            return f"the endpoint cannot be reached ({shorten(self.error)})"
        return f"the endpoint rejected the requests (status {self.status}: {shorten(self.error)})"


def is_failure(response):
    """Whether `response` is vesk_http's {"status": ..., "error": ...}."""
    return type(response) is dict and len(response) == 2 and "status" in response \
        and "error" in response


def refused_members(error, payload, left_out):
    """The optional members of `payload`, not in `left_out`, that the error
    text of a 400 or 422 answer names as ones the server does not take."""
    text = error if isinstance(error, str) else json.dumps(error, ensure_ascii=False, default=repr)
    if not REFUSED.search(text):
        return []
    return [name for name in payload
            if isinstance(name, str) and name not in REQUIRED_MEMBERS and name not in left_out
            and re.search(rf"(?<!\w){re.escape(name)}(?!\w)", text)]


def prompt_key(payload):
    """Which prompt a request body asks (every attempt of a run sends the
    same body)."""
    try:
        return str(payload["messages"][-1]["content"])
    except (KeyError, IndexError, TypeError):
        return id(payload)


class EndpointGuard:
    """What the batch learns from the endpoint's answers, shared by its
    runs through the transport it binds as chatport.async_call_api (guarding):

    - a 401 or 403 raises KeyRejected;
    - a 400 or 422 whose error text names a member the body carried as one
      the server does not take: the member is left out of every request from
      then on (one line to `note`), and the attempt is sent again at once;
    - until the first other answer, a malformed-request answer or a failure
      to reach the server counts towards a streak of prompts with the same
      answer; at `stop_after` prompts in a row it raises EndpointUnusable.
      Before that, and after the first other answer, such answers are
      returned for the run to retry, as any failure.

    `requests` counts the requests sent; `omitted` the members left out;
    `add` holds members sent beside the body's own (max_tokens, say: the body
    async_chat builds has none, and a server then picks its own limit).
    """

    def __init__(self, omit=(), stop_after=STOP_AFTER, note=None, add=None):
        self.requests = 0
        self.add = dict(add or {})
        self.omitted = list(dict.fromkeys(omit))
        self.stop_after = stop_after
        self.note = note or (lambda line: print(line, file=sys.stderr, flush=True))
        self.probing = True
        self._streak, self._streak_prompts = None, set()

    def leave_out(self, names):
        self.omitted.extend(names)
        for name in names:
            self.note(f"The endpoint does not take the request member {name!r}: "
                      f"sending without it from now on (--omit-field {name})")

    def _unusable(self, response, payload):
        status, error = response["status"], response["error"]
        if status is None:
            if not isinstance(error, str) or not error.startswith(UNREACHABLE):
                return None
        elif status not in MALFORMED:
            return None
        reason = (status, shorten(error))
        if reason != self._streak:
            self._streak, self._streak_prompts = reason, set()
        self._streak_prompts.add(prompt_key(payload))
        if len(self._streak_prompts) >= self.stop_after:
            return EndpointUnusable(status, error)
        return False

    async def call(self, transport, url, headers, payload):
        if self.add and type(payload) is dict:
            payload = {**payload, **self.add}  # a body of its own: the run's is not changed
        while True:
            left_out = (*vesk_http.OMIT_FIELDS, *self.omitted)
            self.requests += 1
            if self.omitted:
                with vesk_http.omit_fields(*self.omitted):
                    response = await transport(url, headers=headers, payload=payload)
            else:
                response = await transport(url, headers=headers, payload=payload)
            if not is_failure(response):
                break
            status = response["status"]
            if status in (401, 403):
                raise KeyRejected(status, response["error"])
            if status in (400, 422) and type(payload) is dict:
                named = refused_members(response["error"], payload, left_out)
                if named:
                    self.leave_out([n for n in named if n not in self.omitted])
                    continue
            if self.probing:
                unusable = self._unusable(response, payload)
                if unusable:
                    raise unusable
                if unusable is False:
                    return response
            break
        self.probing = False
        return response


@contextlib.contextmanager
def guarding(guard):
    """Binds chatport.async_call_api to a wrapper of the transport bound
    now that puts each request through `guard` (an EndpointGuard)."""
    transport = chatport.async_call_api

    async def call_api(url, *, headers, payload):
        return await guard.call(transport, url, headers, payload)

    chatport.async_call_api = call_api
    try:
        yield guard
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


def to_do(companies, records, retry_failed=False):
    """The companies still to ask: those without a record, and with
    `retry_failed` those whose last record is not a structured answer."""
    return [(pid, company) for pid, company in companies
            if pid not in records or (retry_failed and records[pid]["kind"] not in STRUCTURED)]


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


# -- label correction -------------------------------------------------------------


def search_extra_installed():
    """Whether an embedding runtime for LabelSearcher is installed (the
    `search` or `search-st` extra)."""
    light = all(importlib.util.find_spec(name) is not None
                for name in ("onnxruntime", "tokenizers", "huggingface_hub", "numpy"))
    return light or importlib.util.find_spec("sentence_transformers") is not None


def build_searchers(labels, kind=None, model=None, note=None):
    """(the kind used, {field: searcher} over each field's allowed labels).
    `kind` is one of SEARCHERS; None takes "label" when its extra is
    installed, else "fuzzy", and "fuzzy" too, said in one line to `note`,
    when the embedding model cannot be loaded. A model that cannot be loaded
    for a `kind` asked for raises the searchers' SearcherModelError."""
    from vesk_llms import searchers

    chosen = kind or ("label" if search_extra_installed() else "fuzzy")
    if chosen != "fuzzy" and not sys.stderr.isatty():
        # the hub's download bars only where someone watches them
        with contextlib.suppress(ImportError):
            from huggingface_hub.utils import disable_progress_bars

            disable_progress_bars()
    if chosen == "fuzzy":
        return chosen, {name: searchers.FuzzySearcher(allowed)
                        for name, allowed in labels.items()}
    make = searchers.LabelSearcher if chosen == "label" else searchers.EmbeddingSearcher
    extra = {} if model is None else {"model": model}
    try:
        return chosen, {name: make(allowed, **extra) for name, allowed in labels.items()}
    except searchers.SearcherModelError as exc:
        if kind is not None:
            raise
        (note or (lambda line: print(line, file=sys.stderr, flush=True)))(
            f"Correcting labels by spelling (FuzzySearcher): the embedding model "
            f"{getattr(exc, 'model', model)!r} could not be loaded "
            f"({getattr(exc, 'reason', exc)}; --searcher fuzzy says nothing)")
        return "fuzzy", {name: searchers.FuzzySearcher(allowed)
                         for name, allowed in labels.items()}


def make_searchers(labels, kind=None, model=None, note=None):
    """The {field: searcher} of build_searchers."""
    return build_searchers(labels, kind, model, note)[1]


def correct(record, labels, searchers):
    """`record` with the label fields of its structured answer corrected."""
    answer = record["answer"]
    if record["kind"] in STRUCTURED and isinstance(answer, dict):
        fields = [name for name in labels if name in answer]
        record["answer"] = normalize_result_labels(answer, labels, fields, searchers)
    return record


def write_labelled(companies, answers_path, labelled_path, labels=LABELS, searchers=None):
    """The last record of every company, in input order, with the label
    fields of each structured answer corrected, written to `labelled_path`
    (through a temporary file, so an interrupted write leaves the old one).
    Returns the records; with none, no file is made."""
    records, _ = load_answers(answers_path)
    labelled = [records[pid] for pid, _ in companies if pid in records]
    if not labelled and not os.path.exists(labelled_path):
        return labelled
    if searchers is None:
        searchers = make_searchers(labels, "fuzzy")
    labelled = [correct(record, labels, searchers) for record in labelled]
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


def quality_line(companies, labelled, gold, labels):
    """"Quality: S structured, L legal, R right of N" over the companies
    that have a gold label: structured answers, those whose every label
    field holds a legal label after correction, and those whose industry
    (else the first label field) is the gold one."""
    right_field = "industry" if "industry" in labels else next(iter(labels))
    records = {r["id"]: r for r in labelled}
    judged = [pid for pid, _ in companies if pid in gold]
    structured = legal = right = 0
    for pid in judged:
        record = records.get(pid)
        if record is None or record["kind"] not in STRUCTURED:
            continue
        structured += 1
        answer = record["answer"]
        legal += all(answer.get(name) in allowed for name, allowed in labels.items())
        right += (right_field in gold[pid]
                  and answer.get(right_field) == gold[pid][right_field])
    return f"Quality: {structured} structured, {legal} legal, {right} right of {len(judged)}"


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


def add_job_arguments(parser):
    """The arguments the batch recipes share."""
    parser.add_argument("companies", nargs="?", default=SAMPLE,
                        help="one company a line, 'ID<TAB>text' or text ('-': standard input; "
                             "default: the sample examples/companies.txt)")
    parser.add_argument("--answers", help="answers file, appended to (default: answers.jsonl, "
                                          "standin-answers.jsonl with the stand-in)")
    parser.add_argument("--labelled", help="labelled file, rewritten (default: labelled.jsonl, "
                                           "standin-labelled.jsonl with the stand-in)")
    parser.add_argument("--retry-failed", action="store_true",
                        help="ask again the companies whose last record is not an answer")
    parser.add_argument("--labels", default=LABELS_FILE, metavar="FILE",
                        help="JSON file: each label field with its allowed labels "
                             "(default: examples/labels.json)")
    parser.add_argument("--prompt", default=PROMPT_FILE, metavar="FILE",
                        help="prompt template with {company}, and {labels} where --list-labels "
                             "lists the allowed labels (default: examples/prompt.txt)")
    parser.add_argument("--list-labels", action=argparse.BooleanOptionalAction,
                        default=LIST_LABELS,
                        help="list the allowed labels in the prompt (default: "
                             + ("yes" if LIST_LABELS else "no, which measured better") + ")")
    parser.add_argument("--gold", metavar="FILE",
                        help='JSON file of the right labels, {"<id>": {"industry": ...}}: '
                             "prints a Quality line")
    parser.add_argument("--searcher", choices=SEARCHERS,
                        help="label correction: label (exact or misspelt, else by meaning), "
                             "embedding (by meaning), fuzzy (by spelling); default: label when "
                             "the search extra is installed, else fuzzy")
    parser.add_argument("--max-tokens", type=int, metavar="N",
                        help="send max_tokens N with each request: a bound on the length "
                             "of an answer (default: none sent, the server's own limit)")
    parser.add_argument("--embedding-model", metavar="NAME_OR_FOLDER",
                        help="the embedding model of the label and embedding searchers (a hub "
                             "name or a folder; default: the searchers' own)")
    return parser


@dataclass
class Job:
    """The checked settings of a batch command."""
    companies: list
    answers: str
    labelled: str
    labels: dict
    template: str
    gold: object


def read_job(parser, args, offline):
    """The files a command names, read and checked before any request: a
    bad one ends it with a clear message (exit status 2)."""
    def read(path, reader, what):
        try:
            return reader(path)
        except (OSError, ValueError, UnicodeDecodeError) as exc:
            parser.error(f"cannot read the {what} {path}: {exc}")

    def companies_of(path):
        if path == "-":
            return read_companies(sys.stdin)
        with open(path, encoding="utf-8") as src:
            return read_companies(src)

    labels = read(args.labels, read_labels, "labels file")
    template = read(args.prompt, read_prompt, "prompt template")
    try:
        template = prompt_template(template, labels, args.list_labels)
    except ValueError as exc:
        parser.error(f"cannot use the prompt template {args.prompt}: {exc}")
    gold = read(args.gold, read_gold, "gold file") if args.gold else None
    companies = read(args.companies, companies_of, "companies file")
    prefix = "standin-" if offline else ""
    answers = args.answers or f"{prefix}answers.jsonl"
    labelled = args.labelled or f"{prefix}labelled.jsonl"
    outputs = [(answers, "answers", False), (labelled, "labelled", True)]
    if getattr(args, "log", None):
        outputs.append((args.log, "log", False))
    for path, what, replaced in outputs:
        problem = output_problem(path, what, replaced)
        if problem:
            parser.error(problem)
    return Job(companies, answers, labelled, labels, template, gold)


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


class LazyFile:
    """A text file appended to, opened at the first write: a run that
    writes nothing leaves no file."""

    def __init__(self, path):
        self.path, self.out = path, None

    def write(self, text):
        if self.out is None:
            self.out = open(self.path, "a", encoding="utf-8")
        return self.out.write(text)

    def flush(self):
        if self.out is not None:
            self.out.flush()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        if self.out is not None:
            self.out.close()


if __name__ == "__main__":
    sys.exit(run(main))  # Ctrl-C before the batch (a model loading, say): 130, no traceback
