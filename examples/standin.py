"""A stand-in chat-completions endpoint on 127.0.0.1, so the recipes run offline.

Every recipe started without ``--url`` (or ``LLM_URL``) starts one of these
in a background thread of its own process and talks to it. It speaks the
OpenAI chat-completions protocol (POST a JSON body with ``messages``, get a
``chat.completion`` object back) and answers a labelling prompt the way a
model does: a fenced JSON object with the keys "name", "industry" and
"size", read from the company description at the end of the prompt, with a
misspelt label now and then for the label normaliser to correct.

What it does can be asked for, for the whole server (`Behaviour`) or for one
prompt by a marker in its text:

=====================  ==================================  =============================
what                   Behaviour field                      marker in a prompt
=====================  ==================================  =============================
500 for a request      ``fail_first``, ``error_rate``       ``[stand-in: fail=2]`` (its
                                                            first two requests)
another status         ``status``                           ``[stand-in: status=503]``
prose, not JSON        ``prose_first``, ``prose_rate``      ``[stand-in: prose]``
an industry in other   ``own_words_rate`` ("Banking" for
words                  Finance, ...)
the object in a        ``wrapped_rate``                     ``[stand-in: wrapped]``
sentence
the object left open   ``unclosed_rate``                    ``[stand-in: unclosed]``
a delay (seconds)      ``delay``                            ``[stand-in: delay=5]``
the X- headers got                                          ``[stand-in: echo]``
a fixed answer text    ``answer``
                       (a prompt that does not mention JSON gets a plain
                       greeting)
a rejected key         ``auth_status`` (401 or 403 for
                       every request), ``api_key`` (401
                       for any other key)
a strict server        ``strict`` (422 for a body member
                       outside the standard ones)
=====================  ==================================  =============================

The rates are drawn from a hash of the prompt, of the request's number for
that prompt and of a seed: asked again, a prompt may be answered otherwise,
as a sampled model would answer it, so a prompt that failed or was answered
in prose in one run is likely answered in the next. The seed is drawn anew
for every server unless ``seed`` gives it; with a seed a run is the same
every time. The labels a company gets depend on the company alone.

In strict mode the server refuses, as servers that validate the body do, a
request whose body has a member it does not know::

    422 {"detail": "Unexpected fields in the request: {'enable_thinking'}"}

As a program it serves until Ctrl-C, for recipes or benchmarks that should
not share their process with the server::

    python examples/standin.py --port 8000 --error-rate 0.1 --prose-rate 0.02 [--strict]
    python examples/batch_labels.py --url http://127.0.0.1:8000/v1/chat/completions
"""

import argparse
import asyncio
import atexit
import collections
import hashlib
import json
import random
import re
import signal
import sys
import threading
from dataclasses import dataclass
from typing import Optional

PATH = "/v1/chat/completions"
MARKER = re.compile(r"\[stand-in:([^\]]*)\]")

INDUSTRY_WORDS = [
    ("Finance", ("bank", "loan", "insur", "saving", "invest", "credit", "fund")),
    ("Healthcare", ("clinic", "hospital", "pharma", "health", "dental", "care", "medic")),
    ("Education", ("school", "universit", "tutor", "college", "academy", "course", "learn")),
    ("Retail", ("shop", "store", "market", "boutique", "grocer", "retail", "outlet")),
]
# How a model misspells the labels now and then (one answer in five).
MISSPELT = {"Finance": "Finace", "Healthcare": "Helthcare", "Education": "Educaton",
            "Retail": "Retial", "small": "smal", "medium": "medum", "large": "Large"}

# How a model names an industry in words of its own now and then, for a
# correction by meaning.
OWN_WORDS = {"Finance": ("Banking", "Financial services", "Insurance", "Lending"),
             "Healthcare": ("Medical", "Health care services", "Pharmacy", "Dentistry"),
             "Education": ("Schooling", "Tutoring", "Higher education", "Training"),
             "Retail": ("Shops", "Groceries", "Consumer goods", "E-commerce")}

# The body members of the chat-completions protocol that a strict server
# takes; any other one gets a 422.
STANDARD_MEMBERS = frozenset({
    "model", "messages", "temperature", "top_p", "n", "stream", "stream_options", "stop",
    "max_tokens", "max_completion_tokens", "presence_penalty", "frequency_penalty",
    "logit_bias", "logprobs", "top_logprobs", "user", "seed", "response_format", "tools",
    "tool_choice", "parallel_tool_calls",
})


@dataclass
class Behaviour:
    """What the stand-in does; the defaults answer every request at once."""

    fail_first: int = 0               # the first N requests get a 500
    error_rate: float = 0.0           # share of the other requests that get a 500
    status: int = 500                 # the status of those failures
    error_message: str = "the model is overloaded, try again"
    prose_first: int = 0              # the first N answers are prose
    prose_rate: float = 0.0           # share of the prompts answered in prose
    own_words_rate: float = 0.0       # share of the companies whose industry is in OWN_WORDS
    wrapped_rate: float = 0.0         # share of the answers with the object in a sentence
    unclosed_rate: float = 0.0        # share of the answers with the object left open
    delay: float = 0.0                # seconds before every answer
    answer: Optional[str] = None      # this content for every answer, if given
    auth_status: Optional[int] = None  # 401 or 403 for every request
    api_key: Optional[str] = None     # when set, any other key gets a 401
    strict: bool = False              # a 422 for a body member outside STANDARD_MEMBERS
    seed: Optional[int] = None        # of the draws; None: a new one for every server


def draw(*parts):
    """A number in [0, 1) fixed by `parts`."""
    digest = hashlib.blake2b("\x1f".join(map(str, parts)).encode(), digest_size=8).digest()
    return int.from_bytes(digest, "big") / 2.0 ** 64


def markers(prompt):
    """The {name: value} of the [stand-in: ...] markers in `prompt`."""
    found = {}
    for group in MARKER.findall(prompt):
        for item in group.split(","):
            name, _, value = item.strip().partition("=")
            if name:
                found[name.strip()] = value.strip()
    return found


def company_of(prompt):
    """The company description: the prompt's text after its last ": ",
    without markers."""
    text = MARKER.sub("", prompt).strip()
    return text.rpartition(": ")[2].strip() or text


def labels_for(company, own_words_rate=0.0):
    lowered = company.lower()
    industry = next((label for label, words in INDUSTRY_WORDS
                     if any(word in lowered for word in words)), None)
    if industry is None:
        industry = INDUSTRY_WORDS[int(draw("industry", company) * 4)][0]
    staff = re.search(r"(\d[\d,]*)\s*(staff|people|employees)", lowered)
    if staff:
        count = int(staff[1].replace(",", ""))
        size = "small" if count < 50 else "medium" if count < 500 else "large"
    else:
        size = ("small", "medium", "large")[int(draw("size", company) * 3)]
    if draw("own words", company) < own_words_rate:
        words = OWN_WORDS[industry]
        industry = words[int(draw("which words", company) * len(words))]
    elif draw("misspelt", company) < 0.2:
        industry = MISSPELT[industry]
    if draw("misspelt size", company) < 0.1:
        size = MISSPELT[size]
    return industry, size


def label_answer(company, own_words_rate=0.0, form="fenced"):
    """A JSON object, as a model writes one: fenced ("fenced"), in a
    sentence ("wrapped") or stopped before its last brace ("unclosed")."""
    name = company.split(",")[0].strip()
    industry, size = labels_for(company, own_words_rate)
    body = json.dumps({"name": name, "industry": industry, "size": size}, ensure_ascii=False)
    if form == "wrapped":
        return f"Here is the JSON object you asked for: {body} I hope this helps!"
    if form == "unclosed":
        return body[:-1]
    return f"```json\n{body}\n```"


def prose_answer(company):
    name = company.split(",")[0].strip()
    industry, size = labels_for(company)
    return f"Sure! {name} looks like a {size.lower()} company working in {industry.lower()}."


def completion(content, model):
    return {
        "id": "chatcmpl-standin",
        "object": "chat.completion",
        "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                     "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0},
    }


class StandIn:
    """The endpoint, served by aiohttp on a loop in a background thread.

    ``url`` is its chat-completions URL once started; ``requests`` counts the
    requests it got. Use it as a context manager, or start() and stop().
    """

    def __init__(self, behaviour=None, *, host="127.0.0.1", port=0):
        self.behaviour = behaviour or Behaviour()
        self.host, self.port = host, port
        self.requests = 0
        self.answers = 0
        self._tries = collections.Counter()  # requests seen per prompt
        self.seed = self.behaviour.seed
        if self.seed is None:
            self.seed = random.getrandbits(64)
        self._loop = self._thread = self._stopping = self._runner = None

    @property
    def url(self):
        return f"http://{self.host}:{self.port}{PATH}"

    # -- lifetime -----------------------------------------------------------

    def start(self):
        ready = threading.Event()
        failure = []

        def run():
            loop = asyncio.new_event_loop()
            self._loop = loop
            try:
                loop.run_until_complete(self._start())
            except BaseException as exc:  # reported to the starting thread
                failure.append(exc)
                loop.close()
                ready.set()
                return
            ready.set()
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(self._runner.cleanup())
                loop.close()

        self._thread = threading.Thread(target=run, name="stand-in endpoint", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            raise failure[0]
        return self

    def stop(self):
        thread, self._thread = self._thread, None
        if thread is None:
            return
        self._loop.call_soon_threadsafe(self._stopping.set)
        self._loop.call_soon_threadsafe(self._loop.stop)
        thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    async def _start(self):
        from aiohttp import web

        self._stopping = asyncio.Event()
        app = web.Application()
        app.router.add_post(PATH, self._chat)
        self._runner = web.AppRunner(app, access_log=None, shutdown_timeout=0.5)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, self.port)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    # -- answering ----------------------------------------------------------

    async def _chat(self, request):
        from aiohttp import web

        self.requests += 1
        number = self.requests
        b = self.behaviour
        try:
            body = await request.json()
            prompt = body["messages"][-1]["content"]
            model = body.get("model")
        except (ValueError, KeyError, IndexError, TypeError):
            return web.json_response({"error": {"message": "not a chat-completions body",
                                                "type": "invalid_request_error"}}, status=400)
        if b.strict:
            unknown = sorted(set(body) - STANDARD_MEMBERS)
            if unknown:
                names = "{" + ", ".join(map(repr, unknown)) + "}"
                return web.json_response(
                    {"detail": f"Unexpected fields in the request: {names}"}, status=422)
        asked = markers(prompt)

        delay = float(asked.get("delay", b.delay) or 0)
        if delay > 0:
            try:
                await asyncio.wait_for(self._stopping.wait(), delay)
            except asyncio.TimeoutError:
                pass

        key = request.headers.get("Authorization", "").removeprefix("Bearer ")
        if b.auth_status is not None or (b.api_key is not None and key != b.api_key):
            status = b.auth_status or 401
            message = ("Incorrect API key provided." if status == 401
                       else "This key may not use this model.")
            return web.json_response({"error": {"message": message, "type": "invalid_request_error",
                                                "code": "invalid_api_key"}}, status=status)

        self._tries[prompt] += 1
        tries = self._tries[prompt]
        failing = (number <= b.fail_first
                   or tries <= int(asked.get("fail", 0) or 0)
                   or (b.error_rate and draw("error", self.seed, prompt, tries) < b.error_rate))
        if failing or "status" in asked:
            status = int(asked.get("status", b.status))
            return web.json_response({"error": {"message": b.error_message}}, status=status)

        self.answers += 1
        company = company_of(prompt)
        if b.answer is not None and "prose" not in asked:
            content = b.answer
        elif "echo" in asked:  # the X- headers it got, to show per-call headers arrive
            got = sorted(f"{k}={v}" for k, v in request.headers.items() if k.lower().startswith("x-"))
            content = "Headers: " + (", ".join(got) or "none")
        elif "json" not in prompt.lower():  # not a labelling prompt: a plain answer
            content = f"Hello! This is the stand-in endpoint answering: {MARKER.sub('', prompt).strip()}"
        elif ("prose" in asked or self.answers <= b.prose_first
              or (b.prose_rate and draw("prose", self.seed, prompt, tries) < b.prose_rate)):
            content = prose_answer(company)
        else:
            form = next((f for f, rate in (("wrapped", b.wrapped_rate),
                                           ("unclosed", b.unclosed_rate))
                         if f in asked or (rate and draw(f, self.seed, prompt, tries) < rate)),
                        "fenced")
            content = label_answer(company, b.own_words_rate, form)
        return web.json_response(completion(content, model))


_started = []


def start_standin(behaviour=None):
    """A started StandIn that stops when the process exits."""
    server = StandIn(behaviour).start()
    _started.append(server)
    if len(_started) == 1:
        atexit.register(lambda: [s.stop() for s in _started])
    return server


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--fail-first", type=int, default=0)
    parser.add_argument("--error-rate", type=float, default=0.0)
    parser.add_argument("--prose-rate", type=float, default=0.0)
    parser.add_argument("--own-words-rate", type=float, default=0.0,
                        help="share of the companies whose industry is named in other words")
    parser.add_argument("--wrapped-rate", type=float, default=0.0,
                        help="share of the answers with the object in a sentence")
    parser.add_argument("--unclosed-rate", type=float, default=0.0,
                        help="share of the answers with the object left open")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--auth-status", type=int, choices=(401, 403))
    parser.add_argument("--strict", action="store_true",
                        help="refuse a body member outside the standard ones with a 422")
    parser.add_argument("--seed", type=int, help="of the draws (default: a new one each start)")
    args = parser.parse_args(argv)
    behaviour = Behaviour(fail_first=args.fail_first, error_rate=args.error_rate,
                          prose_rate=args.prose_rate, own_words_rate=args.own_words_rate,
                          wrapped_rate=args.wrapped_rate, unclosed_rate=args.unclosed_rate,
                          delay=args.delay,
                          auth_status=args.auth_status, strict=args.strict, seed=args.seed)
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    with StandIn(behaviour, port=args.port) as server:
        print(f"stand-in endpoint at {server.url} (Ctrl-C stops it)", flush=True)
        while not stop.wait(0.5):
            pass
        print(f"{server.requests} requests served", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
