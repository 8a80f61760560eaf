"""Asynchronous JSON-over-HTTP transport for LLM API calls.

The one entry point for requests is :func:`async_call_api`, a coroutine that
POSTs a JSON payload and always *returns* (it never raises for a failed
request):

* a 2xx answer whose body is a JSON object gives that decoded object;
* any other HTTP status gives ``{"status": <int>, "error": <body>}``, where
  ``<body>`` is the decoded JSON error body, or the body text if it is not
  JSON or does not decode (nested too deep, say), cut to
  ``MAX_ERROR_CHARS`` (see below); the status is always kept;
* a failure before a usable answer exists (refused connection, unknown host,
  time-out, TLS failure, a 2xx body that is not a JSON object, an answer
  over ``MAX_RESPONSE_BYTES``, a bad ``url`` or header) gives
  ``{"status": None, "error": "<ExceptionClass>: <message>"}`` (an error
  answer over ``MAX_RESPONSE_BYTES`` keeps its HTTP status).

A caller's retry loop therefore sees every failed request as a failed
attempt.  Only :class:`Exception` subclasses are turned into the failure
dict: :class:`asyncio.CancelledError` (and other ``BaseException`` such as
``KeyboardInterrupt``) propagate untouched.

The transport is aiohttp, imported with this module when it is installed
(so the first call does not stall its event loop importing it); without it
the module still imports and every call returns the failure dict of the
``ModuleNotFoundError``.

What the failure texts say
--------------------------
* a 2xx answer that is not JSON: its status, its Content-Type and the first
  characters of the body (a proxy's sign-in page shows as such);
* a time-out: which limit ran out and its value, e.g. ``READ_TIMEOUT =
  120 s`` (or ``timeout = 5 s`` / ``timeout.sock_read = ...`` for a
  ``timeout=`` argument);
* a redirect loop (aiohttp's ``TooManyRedirects``): that it is one;
* a ``url`` that is not ``http://`` or ``https://``: what was given, e.g.
  ``expected an http:// or https:// URL, got 'localhost:8000/v1'`` (cut
  to 100 characters, any user and password shown as ``***``);
* a proxy that is not an http:// one: ``UnsupportedProxyError`` naming
  the variable (see Proxies);
* an invalid header (a line break in a value, a value that is not a str):
  which header, never its value;
* an answer over ``MAX_RESPONSE_BYTES``: ``ResponseTooLargeError`` with the
  limit.

Connection reuse
----------------
Each running event loop gets one :class:`aiohttp.ClientSession`, created on
the first call made on that loop and reused by every later call on it, so
keep-alive connections are shared between sequential and concurrent calls.
The session lives inside an async generator that the loop's asyncgen hooks
track; ``asyncio.run`` (and ``uvloop.run``) call ``loop.shutdown_asyncgens()``
before closing the loop, which closes the session and its connections
cleanly, with no "Unclosed client session" / "Unclosed connector" warning.
:func:`aclose` closes the running loop's session earlier, for applications
that run their loops themselves; the next call makes a new one.
A session is never used on any loop but its own.  A loop that is closed
without ``shutdown_asyncgens()`` (``run_until_complete`` then ``close``)
leaves its session behind: the next call, from any loop, marks it closed and
drops it, and the next loop gets a fresh one.  Nothing can run on a closed
loop any more, so the connections it still held are left to the garbage
collector, which reports them as ResourceWarnings, as it does for any
connection open when its loop is closed.
The session keeps no cookies, so a shared session behaves exactly like a
fresh one apart from the pooled connections.

Redirects (301, 302, 303, 307, 308) are followed, at most 10 in a row, as
aiohttp follows them (a 303, and a 301 or 302 to a POST, turn into a GET
without the body; a 307 or 308 sends the body again), and within
``TOTAL_TIMEOUT`` for the whole chain.  Once a redirect leaves the origin
(scheme, host and port) of ``url``, every credential header (see Secrets)
stays behind, for that request and the rest of the chain; an https to
http downgrade of the same host is another origin too.  Other headers go
on.
When the running loop does not track async generators, or is already past
``shutdown_asyncgens``, each call uses a short-lived session of its own.

Proxies
-------
With ``TRUST_ENV`` true (the default), ``HTTP_PROXY`` / ``HTTPS_PROXY``
(the proxy for ``http://`` / ``https://`` URLs; ``https://`` ones go through
a CONNECT tunnel), ``ALL_PROXY`` (for either, when the other is not set)
and ``NO_PROXY`` (hosts and domains that go direct, ``*`` for all) are
honoured, lowercase names before uppercase ones, as urllib reads them.
Only ``http://`` proxies can be used: a request that the variables send
through a ``socks5://``, ``socks5h://`` or other proxy fails with
``UnsupportedProxyError``, which names the variable, and is sent neither
through it nor directly (hosts in ``NO_PROXY`` still go direct).  Credentials in the proxy
URL (``http://user:pass@proxy:3128``) are sent to the proxy.  The variables
are read when a loop's session is created (and on every call made with a
short-lived session), not on every call; ``.netrc`` is not read.

Settings
--------
The module-level names below are read on every call (``CONNECTION_LIMIT``
when a session is created), so they can be changed at run time:

``CONNECT_TIMEOUT``
    seconds allowed to open a connection, TLS handshake included (10).
``READ_TIMEOUT``
    seconds (120: a non-streamed LLM answer may take that long to start)
    allowed, once the request has its connection, for the answer's status
    line and headers to arrive complete: bytes that trickle in do not
    extend it, so a server that sends its headers slowly is cut off too.
    After the headers, and after each redirect answer, the clock starts
    again; during the body it is the longest silence, the clock starting
    again whenever body bytes have arrived.  On a loop's shared session it
    is checked by one timer for all requests, a few times per limit and at
    least once a second, so it may run out up to a quarter of itself (at
    most 1 s) late.  A request that runs out has its task cancelled (from
    Python 3.11) or, on 3.10, its connection closed; either way the call
    returns the read time-out failure.  With a short-lived session, or a
    ``timeout=`` given as an :class:`aiohttp.ClientTimeout`, aiohttp's own
    read limit applies instead: the longest silence in every phase.
``TOTAL_TIMEOUT``
    seconds for the whole request, waiting for a pooled connection
    included (300); ``None`` for no limit.
``CONNECTION_LIMIT``
    most simultaneous connections of one loop's session (100; 0 for no
    limit).  Requests over it wait, in the order they came, for one to be
    free; the wait counts against ``TOTAL_TIMEOUT``.
``SSL_CONTEXT``
    ``None`` for aiohttp's default, certificate-verifying TLS, or an
    :class:`ssl.SSLContext` (e.g. one that trusts a private CA).
``TRUST_ENV``
    honour the proxy variables of the environment (``True``); ``False``
    connects directly whatever they say.
``MAX_RESPONSE_BYTES``
    largest answer body read, in bytes (64 MiB, ``64 * 1024 * 1024``); a
    larger one is not read past the limit (a Content-Length over it is not
    read at all) and the call fails with ``ResponseTooLargeError``.
    ``None`` for no limit.
``MAX_ERROR_CHARS``
    longest error body text returned in ``{"status", "error"}`` (4096
    characters); a longer one is cut there, not JSON-decoded, and ends with
    a marker saying how many characters were left out.  An error body is
    read only as far as that needs: 4 bytes for each character kept and
    for the longest credential past the cut (so masking sees it whole),
    about 16 KiB by default; a longer body is not read on (its connection
    is closed) and its marker says where reading stopped.  ``None`` for no
    limit (the body is read up to ``MAX_RESPONSE_BYTES``).

Secrets
-------
The credentials of a request never appear in what :func:`async_call_api`
returns: the values of credential headers (``Authorization``,
``Proxy-Authorization``, ``X-Api-Key``, ``api-key``, any name ending in
``key`` or holding ``auth``, ``token``, ``secret``, ``password``, ``cookie``,
``session``, ``signature``, ``credential``) and the token after their
scheme (``Bearer TOKEN``), the password of the URL and of a proxy URL, and
credential query values (``key=``, ``api_key=``, ``token=``,
``access_token=``, ``sig=``, ``signature=``, ...) are replaced with
``***`` wherever they occur: in exception texts, in error bodies that
echo them (in the text, or in every string and member name of a JSON error
body), and in 2xx answers that repeat them (a gateway's "Incorrect API key
provided: ..." with a 200), in values and member names, also where JSON
spells them with ``\\uXXXX`` escapes.  A 2xx answer is searched for each
credential header's value (and for the escapes that could hide one) before
anything is walked, so an ordinary answer costs a few substring searches.  Values
under 4 characters and letters-only values under 12 (``None``, ``host``)
are not replaced: they are ordinary words as much as keys.  Other header
values (``Content-Type``, ``X-Request-Id``, ...) stay readable.  The payload
is serialised here and no exception text carries it.  Nothing is logged.

What a debugger can reach.  While a request runs, and in the frames of a
traceback taken inside it (``tb.tb_frame.f_locals`` after a cancellation,
say), no local of this module's frames is the headers mapping or a
credential: the request's frame holds a ``Credentials`` object whose repr
hides them, though its ``headers`` attribute is the caller's mapping, and,
while the body is read, the response, whose ``request_info.headers`` are
the headers sent.  aiohttp's own frames in the same traceback hold the
request with its headers.  Anything that walks frame locals and attributes
(a debugger, an error reporter that records locals) can therefore reach the
credentials; one that prints the locals' reprs of this module's frames
shows none.
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import json
import os
import threading
import time
from typing import TYPE_CHECKING, Any, AsyncGenerator, Callable, Coroutine, Mapping, Optional, Union

from . import _compat
from ._masking import Credentials, unescape_key_characters
from ._proxies import ProxyTable, UnsupportedProxyError

try:
    import aiohttp
except ImportError:  # each call tries again, and fails with the reason
    aiohttp = None  # type: ignore[assignment]

if TYPE_CHECKING:
    from yarl import URL

__all__ = [
    "async_call_api",
    "aclose",
    "ResponseTooLargeError",
    "UnsupportedProxyError",
    "CONNECT_TIMEOUT",
    "READ_TIMEOUT",
    "TOTAL_TIMEOUT",
    "CONNECTION_LIMIT",
    "SSL_CONTEXT",
    "TRUST_ENV",
    "MAX_RESPONSE_BYTES",
    "MAX_ERROR_CHARS",
]

CONNECT_TIMEOUT: Optional[float] = 10.0
READ_TIMEOUT: Optional[float] = 120.0
TOTAL_TIMEOUT: Optional[float] = 300.0
CONNECTION_LIMIT: int = 100
SSL_CONTEXT: Any = None
TRUST_ENV: bool = True
MAX_RESPONSE_BYTES: Optional[int] = 64 * 1024 * 1024
MAX_ERROR_CHARS: Optional[int] = 4096

# The payload's JSON text and the 2xx body's scan (see _compat).
_encode = _compat.encode
_scan_once = _compat.scan_once

# The read watch's clock and the redirect chain's: a C call on every loop
# (asyncio's loop.time() is a Python method around it).
_now = time.monotonic

# First characters of a 2xx body that is not JSON, shown in the failure,
# with line breaks and tabs written as escapes.
_PREVIEW_CHARS = 200
_SHOWN_CONTROLS = str.maketrans({"\n": "\\n", "\r": "\\r", "\t": "\\t"})


class ResponseTooLargeError(Exception):
    """An answer body over ``MAX_RESPONSE_BYTES``; ``status`` is its HTTP status."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


class _Entry:
    """One loop's shared session, its keeper, proxy table and read watch."""

    __slots__ = (
        "loop", "session", "keeper", "proxies", "watch", "limit", "in_flight", "waiters",
    )

    def __init__(
        self,
        loop: asyncio.AbstractEventLoop,
        session: aiohttp.ClientSession,
        keeper: Optional[AsyncGenerator[aiohttp.ClientSession, None]],
        proxies: ProxyTable,
        watch: Optional[_ReadWatch],
    ) -> None:
        self.loop = loop
        self.session = session
        self.keeper = keeper
        # None when the environment names no proxy: nothing to look up.
        self.proxies = proxies if proxies else None
        self.watch = watch
        self.limit = CONNECTION_LIMIT
        # Requests of this entry between their slot and their end, and the
        # ones waiting for a slot (see _wait_for_slot).
        self.in_flight = 0
        self.waiters: collections.deque[asyncio.Future[None]] = collections.deque()


def _tick_for(limit: float) -> float:
    return min(1.0, max(0.005, limit / 4))


class _ReadWatch:
    """READ_TIMEOUT for the requests of one loop, on one timer.

    aiohttp's own read limit (``sock_read``) arms a timer for every request
    and again for every chunk received, and cancels it after: on a plain
    asyncio loop that costs more than the rest of this module's work for a
    request.  Here one timer per loop looks at every watched request a few
    times per limit (at least once a second) and stops a request whose
    server has sent nothing for the limit: no complete headers since its
    clock started, or no body bytes since the last look.  How it stops one,
    and when the clock starts, is up to the two kinds below.

    A request is a task in ``pending`` with (since, limit): when its clock
    last started, and its limit.  Bodies still arriving after the headers
    are in ``readers``, with the byte count seen last.  The request
    coroutine calls :meth:`watch` and then :meth:`unwatch` when it ends
    normally, or :meth:`ended` with the exception that ends it.
    """

    __slots__ = ("loop", "pending", "readers", "fired", "handle", "tick")

    #: Whether requests over CONNECTION_LIMIT wait for a slot in
    #: _wait_for_slot (under this watch's clock) rather than in aiohttp's
    #: connector.
    waits_for_slots = False
    #: Whether every request can be watched; if not, :meth:`takes` says
    #: which (asked only then: a request's start is spared the call).
    takes_all = True

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.pending: dict[asyncio.Task[Any], tuple[float, float]] = {}
        self.readers: dict[asyncio.Task[Any], tuple[Any, int]] = {}
        self.fired: set[asyncio.Task[Any]] = set()
        self.handle: Optional[asyncio.TimerHandle] = None
        self.tick = 1.0

    def arm(self, limit: float) -> None:
        """Make sure the timer runs, often enough for ``limit``."""
        if self.handle is not None:
            if limit / 4 >= self.tick:
                return
            self.handle.cancel()
        self.tick = _tick_for(limit)
        self.handle = self.loop.call_later(self.tick, self._check)

    def takes(self, entry: _Entry) -> bool:
        """Whether a request of ``entry`` starting now can be watched."""
        return True

    def watch(self, task: asyncio.Task[Any], limit: float) -> None:
        self.pending[task] = (_now(), limit)
        if self.handle is None or limit < 4 * self.tick:
            self.arm(limit)

    def alive(self, task: asyncio.Task[Any]) -> None:
        """The server answered (a redirect): the clock starts again."""
        self.pending[task] = (_now(), self.pending[task][1])

    def reading(self, task: asyncio.Task[Any], reader: Any) -> None:
        """The headers are in and the body is still coming: from now on
        its bytes show life."""
        self.readers[task] = (reader, 0)
        self.pending[task] = (_now(), self.pending[task][1])

    def unwatch(self, task: asyncio.Task[Any]) -> bool:
        """Forget a finished request; whether the watch stopped it."""
        del self.pending[task]
        if self.readers:
            self.readers.pop(task, None)
        if self.fired and task in self.fired:
            self.fired.discard(task)
            return True
        return False

    def ended(self, task: asyncio.Task[Any], exc: BaseException) -> bool:
        """Forget a request that ``exc`` ends; whether that was the watch's
        doing, that is whether the call ran out of its read limit."""
        raise NotImplementedError

    def close(self) -> None:
        if self.handle is not None:
            self.handle.cancel()
            self.handle = None

    def _look(self, now: float) -> None:
        """Restart the clocks of the requests that showed life."""
        pending = self.pending
        byte_count = _compat.raw_byte_count
        for task, (reader, seen) in list(self.readers.items()):
            got = byte_count(reader)
            if got != seen and task in pending:
                self.readers[task] = (reader, got)
                pending[task] = (now, pending[task][1])

    def _stop(self, task: asyncio.Task[Any]) -> None:
        raise NotImplementedError

    def _check(self) -> None:
        self.handle = None
        pending = self.pending
        if not pending:
            return
        now = _now()
        self._look(now)
        shortest = None
        silent = []
        for task, (since, limit) in pending.items():
            if now - since >= limit and task not in self.fired:
                silent.append(task)
            if shortest is None or limit < shortest:
                shortest = limit
        assert shortest is not None
        for task in silent:
            self._stop(task)
        self.tick = _tick_for(shortest)
        self.handle = self.loop.call_later(self.tick, self._check)


class _CancellingWatch(_ReadWatch):
    """From Python 3.11: a silent request's task is cancelled.

    Task.uncancel() tells that cancel from one of the caller's that comes in
    the same loop turn.  The clock of a request starts when it has a
    connection slot (see _wait_for_slot), so no wait for a pooled
    connection counts as silence.
    """

    __slots__ = ()
    waits_for_slots = True
    takes_all = False

    def takes(self, entry: _Entry) -> bool:
        # Over the limit a request would wait in aiohttp's connector, under
        # this clock: such a request keeps aiohttp's own read limit.
        return entry.in_flight <= (entry.limit or entry.in_flight)

    def ended(self, task: asyncio.Task[Any], exc: BaseException) -> bool:
        if not self.unwatch(task):
            return False
        return not _cancelled_from_outside(task) and isinstance(exc, asyncio.CancelledError)

    def _stop(self, task: asyncio.Task[Any]) -> None:
        self.fired.add(task)
        task.cancel()


class _ClosingWatch(_ReadWatch):
    """Python 3.10: a silent request's connection is closed.

    Without Task.uncancel a caller's cancel could be taken for the watch's
    and lost, so the task is never cancelled: its connection is closed (and
    its body's reader failed), the request's read fails and the call turns
    that into the read time-out.  The connections come from the session's
    request class (_compat.sending_request_class), which appends each one
    a request is sent on (a redirect adds one) to its list in
    ``connections``; a request's clock starts at the first look after it
    is sent, so no wait for a connection counts as silence.  Waits for a
    connection stay with the session's connector.
    """

    __slots__ = ("connections",)

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        super().__init__(loop)
        # For each request, the connections it was sent on and how many of
        # them the last look saw.
        self.connections: dict[asyncio.Task[Any], tuple[list[Any], int]] = {}

    # watch and unwatch run for every request: the base class's, inline.
    def watch(self, task: asyncio.Task[Any], limit: float) -> None:
        self.pending[task] = (_now(), limit)
        self.connections[task] = ([], 0)
        if self.handle is None or limit < 4 * self.tick:
            self.arm(limit)

    def unwatch(self, task: asyncio.Task[Any]) -> bool:
        del self.pending[task]
        del self.connections[task]
        if self.readers:
            self.readers.pop(task, None)
        if self.fired and task in self.fired:
            self.fired.discard(task)
            return True
        return False

    def ended(self, task: asyncio.Task[Any], exc: BaseException) -> bool:
        return self.unwatch(task) and isinstance(exc, Exception)

    def _look(self, now: float) -> None:
        super()._look(now)
        pending = self.pending
        connections = self.connections
        for task, (sent_on, seen) in list(connections.items()):
            if len(sent_on) != seen and task in pending:
                connections[task] = (sent_on, len(sent_on))
                pending[task] = (now, pending[task][1])

    def _stop(self, task: asyncio.Task[Any]) -> None:
        sending = self.connections.get(task)
        if sending is None or not sending[0]:
            # Not sent yet: waiting for a connection or connecting, under
            # CONNECT_TIMEOUT and TOTAL_TIMEOUT.
            return
        self.fired.add(task)
        reading = self.readers.get(task)
        if reading is not None:
            # A body under way: closing the connection alone would leave
            # its reader waiting.
            reading[0].set_exception(_read_timed_out())
        sending[0][-1].close()  # the request's read fails; its task runs on


def _read_timed_out() -> Exception:
    """What aiohttp's own read limit raises: for a request the watch stopped."""
    return aiohttp.SocketTimeoutError("Timeout on reading data from socket")


# Running loop -> its entry.  Plain dict: the session references its loop,
# so a weak map would never drop entries anyway.  Entries leave when the
# keeper finishes (shutdown_asyncgens, aclose) or, for loops closed without
# it, on the next call from any loop.
_sessions: dict[asyncio.AbstractEventLoop, _Entry] = {}
_sessions_lock = threading.Lock()
# The entry found last: most programs run one loop, and this saves the lock.
_last: Optional[_Entry] = None


def _import_aiohttp() -> Any:
    global aiohttp, _bytes_payload
    import aiohttp as module

    _bytes_payload = _compat.make_bytes_payload(module)
    aiohttp = module
    return module


def _public_bytes_payload(body: bytes) -> Any:
    return aiohttp.BytesPayload(body)


# aiohttp's BytesPayload for a request body (see _compat); set again when
# aiohttp is imported late.
_bytes_payload: Callable[[bytes], Any] = (
    _compat.make_bytes_payload(aiohttp) if aiohttp is not None else _public_bytes_payload
)


# (total, sock_connect, sock_read) -> the ClientTimeout last built for them.
_timeout_cache: dict[tuple[Any, Any, Any], aiohttp.ClientTimeout] = {}
# The settings' ClientTimeout built last, checked by identity first.
_last_timeout: tuple[Any, Any, Any, Any] = (object(), None, None, None)


def _client_timeout(timeout: Any, read_limit: Optional[float]) -> aiohttp.ClientTimeout:
    if timeout is None:
        total = TOTAL_TIMEOUT
    elif isinstance(timeout, aiohttp.ClientTimeout):
        return timeout
    else:
        total = float(timeout)
    key = (total, CONNECT_TIMEOUT, read_limit)
    try:
        return _timeout_cache[key]
    except KeyError:
        pass
    made = aiohttp.ClientTimeout(total=total, sock_connect=CONNECT_TIMEOUT, sock_read=read_limit)
    if len(_timeout_cache) > 16:
        _timeout_cache.clear()
    _timeout_cache[key] = made
    if timeout is None:
        global _last_timeout
        _last_timeout = (TOTAL_TIMEOUT, CONNECT_TIMEOUT, read_limit, made)
    return made


def _remaining(timeout: aiohttp.ClientTimeout, spent: float) -> aiohttp.ClientTimeout:
    """``timeout`` for the next request of a redirect chain, ``spent``
    seconds into it: the total limit is the whole chain's."""
    if timeout.total is None:
        return timeout
    return aiohttp.ClientTimeout(
        total=max(timeout.total - spent, 0.001),
        connect=timeout.connect,
        sock_read=timeout.sock_read,
        sock_connect=timeout.sock_connect,
        ceil_threshold=timeout.ceil_threshold,
    )


def _check_url(url: Any) -> str:
    """The URL as a str; rejects anything but absolute http(s), unechoed."""
    if url is None:
        raise ValueError("url is None; expected an http:// or https:// URL")
    if isinstance(url, str):
        text = url
    else:
        from yarl import URL

        if not isinstance(url, URL):
            raise TypeError(f"url must be a str, got {type(url).__name__}")
        text = str(url)
    scheme, sep, rest = text.partition("://")
    if sep and scheme.lower() in ("http", "https") and rest:
        return text
    raise ValueError(f"expected an http:// or https:// URL, got {_shown_url(text)!r}")


def _shown_url(url: str) -> str:
    """A rejected URL as its failure text shows it: no user or password
    (the scheme may be missing, so masking would not find them), at most
    100 characters."""
    start = url.find("://")
    start = 0 if start < 0 else start + 3
    authority_end = len(url)
    for stop in "/?#":
        found = url.find(stop, start)
        if found >= 0:
            authority_end = min(authority_end, found)
    at = url.rfind("@", start, authority_end)
    if at >= 0:
        url = url[:start] + "***" + url[at:]
    return url if len(url) <= 100 else url[:100] + "…"


def _seconds(value: Any) -> str:
    return f"{value:g} s" if isinstance(value, (int, float)) else f"{value!r}"


def _describe_timeout(exc: BaseException, timeout: Any) -> str:
    """Which limit ran out, with its setting and value."""
    given = isinstance(timeout, aiohttp.ClientTimeout)
    if isinstance(exc, aiohttp.ConnectionTimeoutError):
        what = "no connection within"
        limit = (
            f"timeout.sock_connect = {_seconds(timeout.sock_connect)}"
            if given
            else f"CONNECT_TIMEOUT = {_seconds(CONNECT_TIMEOUT)}"
        )
    elif isinstance(exc, aiohttp.ServerTimeoutError):
        what = "no data from the server for"
        limit = (
            f"timeout.sock_read = {_seconds(timeout.sock_read)}"
            if given
            else f"READ_TIMEOUT = {_seconds(READ_TIMEOUT)}"
        )
    else:
        what = "the request did not finish within"
        if given:
            limit = f"timeout.total = {_seconds(timeout.total)}"
        elif timeout is not None:
            limit = f"timeout = {_seconds(float(timeout))}"
        else:
            limit = f"TOTAL_TIMEOUT = {_seconds(TOTAL_TIMEOUT)}"
    detail = str(exc)
    return f"{what} {limit}" + (f" ({detail})" if detail else "")


def _describe(exc: BaseException, creds: Credentials, timeout: Any, sent: bool) -> str:
    if aiohttp is not None:
        if isinstance(exc, asyncio.TimeoutError):
            return _describe_timeout(exc, timeout)
        if isinstance(exc, aiohttp.TooManyRedirects):
            last = exc.history[-1].url if exc.history else exc.request_info.real_url
            count = getattr(exc, "redirects", len(exc.history))
            return (
                f"redirect loop: still redirected after {count} "
                f"redirects (the last to {last})"
            )
    if sent and isinstance(exc, (ValueError, TypeError)) and not isinstance(
        exc, UnsupportedProxyError
    ):
        problem = creds.bad_header()
        if problem is not None:
            return f"invalid header: {problem}"
    message = str(exc)
    if not message:
        if isinstance(exc, asyncio.TimeoutError):
            return "request timed out"
        return "(no message)"
    return message


def _failure(exc: BaseException, creds: Credentials, timeout: Any, sent: bool) -> dict[str, Any]:
    status = None
    if isinstance(exc, ResponseTooLargeError) and not 200 <= exc.status < 300:
        status = exc.status
    message = creds.mask(_describe(exc, creds, timeout, sent))
    return {"status": status, "error": f"{type(exc).__name__}: {message}"}


def _decode_text(raw: bytes, charset: Optional[str], errors: str) -> str:
    try:
        return raw.decode(charset or "utf-8", errors)
    except LookupError:  # unknown charset label
        return raw.decode("utf-8", errors)


def _not_json(
    exc: Exception, raw: bytes, status: int, headers: Any, charset: Optional[str],
    creds: Credentials,
) -> dict[str, Any]:
    """The failure for a 2xx body that is not JSON: what came instead."""
    content_type = headers.get("Content-Type") if headers is not None else None
    label = f"Content-Type: {content_type}" if content_type else "no Content-Type"
    if raw:
        # Masked before it is cut, so no credential is shown in part.  No
        # quotes around it: the text stays as readable in a repr.
        text = creds.mask(
            unescape_key_characters(_decode_text(raw[: _PREVIEW_CHARS * 8], charset, "replace"))
        )
        shown = text[:_PREVIEW_CHARS].translate(_SHOWN_CONTROLS)
        body = f"the body starts with: {shown}"
    else:
        body = "the body is empty"
    message = creds.mask(
        f"the {status} answer is not JSON ({label}; {len(raw)} bytes; {body}): {exc}"
    )
    return {"status": None, "error": f"{type(exc).__name__}: {message}"}


_decode_json = json.JSONDecoder().decode
_UTF8_LABELS = frozenset(("utf-8", "utf8", "UTF-8", "UTF8"))


def _decode_success(
    raw: bytes, status: int, headers: Any, charset: Optional[str], creds: Credentials
) -> dict[str, Any]:
    """Decode a 2xx body as a JSON object, whatever its Content-Type says;
    the request's credentials masked wherever the answer repeats one.
    ``charset`` is the declared one, "" or None for none."""
    try:
        if raw[:1] == b"{" and (
            charset in _UTF8_LABELS if charset else raw[1:2] != b"\0"
        ):
            # An object in UTF-8: declared so (read strictly, as
            # _decode_text does), or what json.loads finds for these bytes
            # (no BOM, no UTF-16/32) without the search.  Then the decoder's
            # scan from the brace, as JSONDecoder.decode runs it.
            text = raw.decode("utf-8", "strict" if charset else "surrogatepass")
            try:
                data, end = _scan_once(text, 0)
            except StopIteration as stop:  # a value missing at the end
                raise json.JSONDecodeError("Expecting value", text, stop.value) from None
            if end != len(text):
                rest = text[end:].lstrip(" \t\n\r")
                if rest:
                    raise json.JSONDecodeError("Extra data", text, len(text) - len(rest))
        elif charset:
            text = _decode_text(raw, charset, "strict")
            data = _decode_json(text)
        else:
            # bytes: json detects UTF-8/16/32 and skips a UTF-8 BOM.
            data = json.loads(raw)
            # The text echoed_in reads: UTF-16/32 written out again as the
            # decoder read it; else UTF-8 (with its BOM, if any).
            if b"\0" in raw:
                text = json.dumps(data, ensure_ascii=False)
            else:
                text = raw.decode("utf-8", "surrogatepass")
    except json.JSONDecodeError as exc:
        return _not_json(exc, raw, status, headers, charset, creds)
    if type(data) is not dict:
        raise TypeError(
            f"expected a JSON object in the {status} answer, got {type(data).__name__}"
        )
    if creds.echoed_in(text):
        # A gateway's error in a 2xx answer ("Incorrect API key provided:
        # sk-..."), in a value or a member name.
        creds.mask_json(data)
    return data


def _error_read_cap(creds: Credentials, limit: int) -> int:
    """Bytes of an error body to read when ``limit`` characters are kept:
    enough for ``limit`` characters and, past the cut, for the longest
    credential (as JSON may escape it), so masking sees it whole."""
    secrets = creds.secrets()
    margin = len(secrets[0]) if secrets else 0
    return 4 * (limit + margin + 1)  # at most 4 bytes a character


def _decode_error(raw: bytes, charset: Optional[str], creds: Credentials, whole: bool) -> Any:
    """The "error" of a non-2xx answer; ``whole`` is false when only the
    first ``len(raw)`` bytes of the body were read."""
    text = creds.mask(unescape_key_characters(_decode_text(raw, charset, "replace")))
    limit = MAX_ERROR_CHARS
    if limit is not None and (len(text) > limit or not whole):
        if whole:
            return f"{text[:limit]}... [{len(text) - limit} more characters left out]"
        return f"{text[:limit]}... [the rest left out: not read past {len(raw)} bytes]"
    try:
        decoded = json.loads(text)
    except (ValueError, RecursionError):
        # Not JSON, or nested deeper than the decoder goes: the text is
        # as good an error, and the status stays.
        return text
    # The text was masked already; strings that JSON escapes spelt
    # differently are masked again once decoded, and so are member names.
    return creds.mask_json(decoded)


def _new_session(http: Any, watch: Optional[_ReadWatch] = None) -> aiohttp.ClientSession:
    # No cookie jar: every call stands alone, whether its session is shared
    # or not, and nothing one answer sets is sent with the next request.
    # The proxy variables are read here (ProxyTable) rather than by aiohttp
    # on every request (trust_env), which costs two thread hand-offs each.
    extra = {}
    if isinstance(watch, _ClosingWatch):
        extra["request_class"] = _compat.sending_request_class(
            http.ClientRequest, watch.connections, watch.loop
        )
    session: aiohttp.ClientSession = http.ClientSession(
        connector=http.TCPConnector(limit=CONNECTION_LIMIT),
        cookie_jar=http.DummyCookieJar(),
        trust_env=False,
        **extra,
    )
    return session


def _run_closing(closing: Coroutine[Any, Any, Any]) -> None:
    """Run a closing coroutine to its end on no loop at all.

    For objects whose loop is closed: their close() has nothing to wait for
    then, so it ends without suspending; one that would wait is given up.
    """
    try:
        closing.send(None)
    except StopIteration:
        return
    except Exception:
        return
    closing.close()


async def _session_keeper(
    http: Any, loop: asyncio.AbstractEventLoop, watch: Optional[_ReadWatch]
) -> AsyncGenerator[aiohttp.ClientSession, None]:
    """Own one loop's session: yield it, close it when the generator ends.

    The loop's asyncgen hooks track this generator, so shutdown_asyncgens()
    throws GeneratorExit in here and the session is closed on its loop.
    """
    global _last
    session = _new_session(http, watch)
    try:
        yield session
    finally:
        with _sessions_lock:
            entry = _sessions.get(loop)
            if entry is not None and entry.session is session:
                del _sessions[loop]
                if entry.watch is not None:
                    entry.watch.close()
            if _last is not None and _last.session is session:
                _last = None
        if loop.is_closed():
            _run_closing(session.close())
        else:
            await session.close()


def _finish_keeper(keeper: AsyncGenerator[Any, None]) -> None:
    """Run a keeper's cleanup synchronously; its loop is closed."""
    _run_closing(keeper.aclose())


def _drop_closed_loops() -> None:
    with _sessions_lock:
        dead = [loop for loop in _sessions if loop.is_closed()]
        keepers = [_sessions.pop(loop).keeper for loop in dead]
    for keeper in keepers:
        if keeper is not None:
            _finish_keeper(keeper)


# A loop closed without shutdown_asyncgens() leaves its keeper suspended; if
# it were garbage-collected at exit, the closed loop's finalizer hook would
# fail.  Finish such keepers first.
atexit.register(_drop_closed_loops)


def _new_watch(http: Any, loop: asyncio.AbstractEventLoop) -> Optional[_ReadWatch]:
    """The read watch for a loop's session; None leaves READ_TIMEOUT to
    aiohttp's own read limit."""
    if _CAN_UNCANCEL:
        return _CancellingWatch(loop)
    if _compat.request_send_takes_connection(http.ClientRequest):
        return _ClosingWatch(loop)
    return None


async def _loop_entry(http: Any, loop: asyncio.AbstractEventLoop) -> Optional[_Entry]:
    """The running loop's shared session, or None if it cannot have one."""
    global _last
    with _sessions_lock:
        entry = _sessions.get(loop)
    if entry is not None and not entry.session.closed:
        _last = entry
        return entry
    if _sessions:
        _drop_closed_loops()
    if not _compat.tracks_asyncgens(loop):
        return None
    watch = _new_watch(http, loop)
    keeper = _session_keeper(http, loop, watch)
    # The keeper's body does not suspend before its yield, so no other task
    # can race us between the lookup above and the store below.
    session = await keeper.__anext__()
    entry = _Entry(loop, session, keeper, ProxyTable(os.environ), watch)
    with _sessions_lock:
        _sessions[loop] = entry
    _last = entry
    return entry


# Which read watch a loop's session gets: see _CancellingWatch and
# _ClosingWatch.
_CAN_UNCANCEL = hasattr(asyncio.Task, "uncancel")


def _cancelled_from_outside(task: asyncio.Task[Any]) -> bool:
    """After a cancel of our own: undo it, and tell if another is pending."""
    uncancel: Callable[[], int] = getattr(task, "uncancel")
    return uncancel() > 0


def _release_slot(entry: _Entry) -> None:
    """A request ends: its slot goes to the first waiter, if any."""
    waiters = entry.waiters
    while waiters:
        waiter = waiters.popleft()
        if not waiter.done():
            waiter.set_result(None)  # in_flight unchanged: the slot passes on
            return
    entry.in_flight -= 1


async def _wait_for_slot(
    entry: _Entry, watch: _ReadWatch, task: asyncio.Task[Any], total: Optional[float]
) -> float:
    """Wait for one of the session's CONNECTION_LIMIT slots; seconds waited.

    The session's connector would make such a request wait too; waiting
    here instead means every request that reaches aiohttp has a connection
    free, so the read watch's clock starts when its request can be sent.
    The wait counts against the total limit: the watch enforces it here.
    """
    loop = entry.loop
    waiter: asyncio.Future[None] = loop.create_future()
    entry.waiters.append(waiter)
    start = loop.time()
    queued = total is not None and task not in watch.pending
    if queued:
        assert total is not None
        watch.watch(task, total)
    try:
        await waiter
    except asyncio.CancelledError as exc:
        if waiter.done() and not waiter.cancelled():
            _release_slot(entry)  # granted, but this call ends here
        if queued and watch.ended(task, exc):
            raise asyncio.TimeoutError(
                f"no free connection: all CONNECTION_LIMIT = {entry.limit} were in use"
            ) from None
        raise
    if queued:
        watch.unwatch(task)
    return loop.time() - start


def _too_large(resp: aiohttp.ClientResponse, limit: int, size: int) -> ResponseTooLargeError:
    resp.close()
    return ResponseTooLargeError(
        f"the {resp.status} answer is larger than MAX_RESPONSE_BYTES = "
        f"{limit} bytes (stopped reading after {size} bytes)",
        resp.status,
    )


async def _read_bounded(resp: aiohttp.ClientResponse, limit: int) -> bytes:
    chunks = []
    size = 0
    async for chunk in resp.content.iter_any():
        size += len(chunk)
        if size > limit:
            raise _too_large(resp, limit, size)
        chunks.append(chunk)
    return b"".join(chunks)


async def _read_error(
    resp: aiohttp.ClientResponse, cap: int, limit: Optional[int]
) -> tuple[bytes, bool]:
    """At most ``cap`` bytes of an error body, and whether that is all of
    it; a longer body is not read on (its connection is closed)."""
    chunks = []
    size = 0
    async for chunk in resp.content.iter_any():
        size += len(chunk)
        if limit is not None and size > limit:
            raise _too_large(resp, limit, size)
        chunks.append(chunk)
        if size > cap:
            resp.close()
            return b"".join(chunks)[:cap], False
    return b"".join(chunks), True


_REDIRECTS = frozenset((301, 302, 303, 307, 308))
_MAX_REDIRECTS = 10  # aiohttp's default


def _redirect(
    resp: aiohttp.ClientResponse, url: str, first: str, method: str, redirects: int
) -> Optional[tuple[str, str, bool]]:
    """Where a redirect answer to ``url`` sends the request: (method, URL,
    whether that is another origin than ``first``'s), or None when it names
    no place (it is then the answer).  As aiohttp follows redirects, and
    with the same errors, but here so that every credential header, not
    only Authorization and Cookie, stays with its origin."""
    from yarl import URL

    location = resp.headers.get("Location") or resp.headers.get("URI")
    if location is None:
        return None
    if redirects + 1 >= _MAX_REDIRECTS:
        loop_error = aiohttp.TooManyRedirects(resp.request_info, ())
        loop_error.redirects = redirects + 1  # type: ignore[attr-defined]
        raise loop_error
    try:
        target = URL(location, encoded=False)
    except ValueError as exc:
        raise aiohttp.InvalidUrlRedirectClientError(
            location, "Server attempted redirecting to a location that does not look like a URL"
        ) from exc
    if target.scheme not in ("http", "https", ""):
        raise aiohttp.NonHttpUrlRedirectClientError(location)
    if not target.host:
        target = URL(url).join(target)
    try:
        origin = target.origin()
    except ValueError as exc:
        raise aiohttp.InvalidUrlRedirectClientError(target, "Invalid redirect URL origin") from exc
    status = resp.status
    if (status == 303 and method != "HEAD") or (status in (301, 302) and method == "POST"):
        method = "GET"  # and no body, as browsers do
    return method, str(target), origin != URL(first).origin()


def _charset(content_type: Optional[str]) -> Optional[str]:
    """The charset parameter of a Content-Type value, as aiohttp reads it."""
    if content_type is None or "charset" not in content_type.lower():
        return None
    for param in content_type.split(";")[1:]:
        name, _, value = param.partition("=")
        if name.strip().lower() == "charset":
            return value.strip().strip('"') or None
    return None


# Content-Type value -> its charset, "" for none: the values answers came
# with (a handful in practice), so each answer costs one lookup.
_charsets: dict[Optional[str], str] = {}


def _charset_seen(content_type: Optional[str]) -> str:
    """_charset(content_type) or "", remembered for the next answer."""
    found = _charset(content_type) or ""
    if len(_charsets) >= 256:
        _charsets.clear()
    _charsets[content_type] = found
    return found


def _with_content_type(headers: Mapping[str, Any]) -> Mapping[str, Any]:
    """``headers``, or a copy with ``Content-Type: application/json`` added."""
    if type(headers) is dict and ("Content-Type" in headers or "content-type" in headers):
        # aiohttp copies the mapping before it adds anything; never changed.
        return headers
    send = dict(headers)
    for name in send:
        if str(name).lower() == "content-type":
            return send
    send["Content-Type"] = "application/json"
    return send




async def async_call_api(
    url: Union[str, URL, None],
    *,
    headers: Mapping[str, Any],
    payload: Any,
    timeout: Union[float, aiohttp.ClientTimeout, None] = None,
) -> dict[str, Any]:
    """POST ``payload`` as JSON to ``url`` and return the decoded answer.

    :param url: absolute ``http://`` or ``https://`` URL (``str`` or
        ``yarl.URL``).
    :param headers: request headers, e.g. ``{"Authorization": "Bearer ..."}``.
        ``Content-Type: application/json`` is added unless present.  The
        mapping is only read, never changed, so the same one may be passed to
        every retry.
    :param payload: any JSON-serialisable value; only read, never changed.
    :param timeout: ``None`` for the module settings; a number of seconds
        for the whole request (connect and read limits from the module
        settings still apply); or an :class:`aiohttp.ClientTimeout`, used
        as given.
    :returns: one of

        * the decoded JSON object of a 2xx answer (the body is decoded as
          JSON whatever its Content-Type claims; credentials it repeats are
          masked);
        * ``{"status": <int>, "error": <decoded JSON body, else body text>}``
          for any non-2xx answer, redirects that name no Location included
          (a text over ``MAX_ERROR_CHARS`` is cut, credentials echoed in it
          are masked);
        * ``{"status": None, "error": "<ExceptionClass>: <message>"}`` when
          no usable answer was obtained: aiohttp's exceptions for refused
          connections, DNS and TLS failures (e.g. ``ClientConnectorError``,
          ``ClientConnectorCertificateError``), ``SocketTimeoutError`` /
          ``ConnectionTimeoutError`` / ``TimeoutError`` for time-outs (with
          the limit that ran out), ``TooManyRedirects`` for a redirect
          loop, ``NonHttpUrlRedirectClientError`` /
          ``InvalidUrlRedirectClientError`` for a redirect to a place that
          is not an http(s) URL, ``ValueError`` for a ``url`` that is None
          or not http(s) or a header value with a line break,
          ``UnsupportedProxyError`` for a proxy that is not an http:// one, ``JSONDecodeError`` for a 2xx
          body that is not JSON (an empty body included; with the status,
          Content-Type and start of the body), ``TypeError`` for a 2xx body
          that is JSON but not an object, ``UnicodeDecodeError`` for a 2xx
          body that does not match its charset, ``ResponseTooLargeError``
          for a body over ``MAX_RESPONSE_BYTES`` (which keeps the status of
          an error answer).  Credentials are masked out of the message.

    :raises asyncio.CancelledError: if the awaiting task is cancelled; it is
        never turned into a failure dict.
    """
    creds = Credentials(url, headers)
    del headers  # kept by creds, whose repr hides them
    sent = False
    try:
        if type(url) is str and url.startswith(("https://", "http://")) and len(url) > 8:
            text_url = url
        else:
            text_url = _check_url(url)
        http = aiohttp if aiohttp is not None else _import_aiohttp()
        body = _encode(payload).encode("utf-8")
        ssl = True if SSL_CONTEXT is None else SSL_CONTEXT

        loop = asyncio.get_running_loop()
        entry = _last
        # The keeper clears _last when it closes the session, and a running
        # loop is not closed: the entry found last for this loop is usable.
        if entry is None or entry.loop is not loop:
            entry = await _loop_entry(http, loop)
        sent = True
        own = None
        try:
            if entry is None:
                # No shared session on this loop: one for this call alone.
                own = _new_session(http)
                entry = _Entry(loop, own, None, ProxyTable(os.environ), None)
            watch = entry.watch
            task = asyncio.current_task(loop) if watch is not None else None
            timeout_arg = timeout
            if (
                watch is not None
                and watch.waits_for_slots
                and entry.limit
                and entry.in_flight >= entry.limit
                and task is not None
                and (timeout is None or isinstance(timeout, (int, float)))
            ):
                total = TOTAL_TIMEOUT if timeout is None else float(timeout)
                waited = await _wait_for_slot(entry, watch, task, total)
                if total is not None:
                    timeout_arg = max(total - waited, 0.001)
            else:
                entry.in_flight += 1
            try:
                read_limit = READ_TIMEOUT
                watched = False
                if (
                    read_limit is not None
                    and watch is not None
                    and task is not None
                    and not isinstance(timeout, http.ClientTimeout)
                    and task not in watch.pending
                    and (watch.takes_all or watch.takes(entry))
                ):
                    watch.watch(task, read_limit)
                    watched = True
                    read_limit = None  # the watch keeps it
                last = _last_timeout
                if (
                    timeout_arg is None
                    and last[0] is TOTAL_TIMEOUT
                    and last[1] is CONNECT_TIMEOUT
                    and last[2] is read_limit
                ):
                    client_timeout = last[3]
                else:
                    client_timeout = _client_timeout(timeout_arg, read_limit)
                proxies = entry.proxies
                # The request, and the requests of the redirects it gets
                # (followed here: see _redirect).  Once one leaves the
                # first URL's origin, the credential headers stay behind.
                method = "POST"
                hop_url = text_url
                stripped: Optional[Mapping[str, Any]] = None
                redirects = 0
                started = _now()
                try:
                    while True:
                        # Sent from this coroutine, not from a helper: every
                        # coroutine between the caller and aiohttp is passed
                        # through on each wake-up of the request.  The
                        # headers go straight into the call: no local of
                        # this frame holds them while the request runs.
                        async with entry.session.request(
                            method,
                            hop_url,
                            data=_bytes_payload(body) if method == "POST" else None,
                            headers=(
                                _with_content_type(creds.headers) if stripped is None
                                else stripped
                            ),
                            timeout=client_timeout,
                            ssl=ssl,
                            proxy=(
                                proxies.proxy_for(hop_url)
                                if proxies is not None and TRUST_ENV else None
                            ),
                            allow_redirects=False,
                        ) as resp:
                            status = resp.status
                            if status in _REDIRECTS:
                                hop = _redirect(resp, hop_url, text_url, method, redirects)
                                if hop is not None:
                                    redirects += 1
                                    method, hop_url, elsewhere = hop
                                    if elsewhere and stripped is None:
                                        stripped = _with_content_type(creds.without_credentials())
                                    # The total limit is the whole chain's.
                                    if redirects == 1:
                                        first_timeout = client_timeout
                                    client_timeout = _remaining(
                                        first_timeout, _now() - started
                                    )
                                    if watched:
                                        assert watch is not None and task is not None
                                        watch.alive(task)
                                    continue
                            if watched and not resp.content.is_eof():
                                assert watch is not None and task is not None
                                watch.reading(task, resp.content)
                            answer_headers = resp.headers
                            limit = MAX_RESPONSE_BYTES
                            length = answer_headers.get("Content-Length")
                            whole = True
                            if (
                                limit is not None
                                and length is not None
                                and length.isdigit()
                                and int(length) > limit
                            ):
                                resp.close()
                                raise ResponseTooLargeError(
                                    f"the {status} answer is larger than MAX_RESPONSE_BYTES = "
                                    f"{limit} bytes (Content-Length: {length}); not read",
                                    status,
                                )
                            if not 200 <= status < 300 and MAX_ERROR_CHARS is not None:
                                raw, whole = await _read_error(
                                    resp, _error_read_cap(creds, MAX_ERROR_CHARS), limit
                                )
                            elif limit is None or (
                                length is not None and "Content-Encoding" not in answer_headers
                            ):
                                raw = await resp.read()
                            else:
                                # No length, or a compressed body that may
                                # grow past it.
                                raw = await _read_bounded(resp, limit)
                        del resp  # its request_info holds the headers
                        break
                except BaseException as exc:
                    if watched:
                        watched = False
                        assert watch is not None and task is not None
                        if watch.ended(task, exc):
                            return _failure(_read_timed_out(), creds, timeout, sent)
                    raise
                if watched:
                    assert watch is not None and task is not None
                    watch.unwatch(task)
            finally:
                if entry.waiters:
                    _release_slot(entry)
                else:
                    entry.in_flight -= 1
        finally:
            if own is not None:
                await own.close()

        content_type = answer_headers.get("Content-Type")
        charset = _charsets.get(content_type)
        if charset is None:
            charset = _charset_seen(content_type)
        if 200 <= status < 300:
            return _decode_success(raw, status, answer_headers, charset, creds)
        return {"status": status, "error": _decode_error(raw, charset, creds, whole)}
    except Exception as exc:
        return _failure(exc, creds, timeout, sent)


async def aclose() -> None:
    """Close the running loop's shared session and its connections.

    For applications that run and close their event loops themselves; with
    ``asyncio.run`` or ``uvloop.run`` the session is closed when the run
    ends anyway.  The next call on the loop makes a new session.
    """
    global _last
    loop = asyncio.get_running_loop()
    with _sessions_lock:
        entry = _sessions.pop(loop, None)
        if _last is not None and _last.loop is loop:
            _last = None
    if entry is not None:
        if entry.watch is not None:
            entry.watch.close()
        if entry.keeper is not None:
            await entry.keeper.aclose()
