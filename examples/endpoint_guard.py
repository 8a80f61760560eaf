"""What the batch recipes learn from the endpoint's answers: where no retry
can help (a refused key, the same malformed-request answer to the first
prompts, no server), and the body members a server refuses, left out from
then on. EndpointGuard keeps it; guarding() puts every request of a batch
through one.
"""

import contextlib
import json
import re
import sys

import vesk_http
from vesk_llms.providers import chatport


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
