"""Asynchronous JSON-over-HTTP transport for LLM API calls.

This text is the module's contract, in full (README's section on vesk_http
points here).  The code is laid out as: ``_request`` (the call's steps),
``_sessions`` (a session per event loop, connection slots), ``_watch``
(READ_TIMEOUT), ``_redirects``, ``_body`` (reading and decoding an answer),
``_payload`` (the body sent), ``_failures`` (the failure texts),
``_masking`` (credentials), ``_proxies`` and ``_compat``.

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
  over ``MAX_RESPONSE_BYTES``, a status outside 100-599, a bad ``url`` or
  header) gives ``{"status": None, "error": "<ExceptionClass>: <message>"}``
  (an error answer over ``MAX_RESPONSE_BYTES`` keeps its HTTP status).

A caller's retry loop therefore sees every failed request as a failed
attempt.  ``headers`` and ``payload`` are only read, never changed, so the
same ones may be passed to every retry; ``Content-Type: application/json``
is added to the headers sent unless present.  ``timeout`` is ``None`` for
the settings below, a number of seconds for the whole request (the connect
and read limits of the settings still apply), or an
:class:`aiohttp.ClientTimeout`, used as given.  Only :class:`Exception` subclasses are turned into the failure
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
* a status outside 100-599 (``ClientResponseError``): that it is one, as
  aiohttp says of a status line it cannot read;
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
``TOTAL_TIMEOUT`` for the whole chain; a Location may be an absolute URL, a
network-path reference (``//host:port/path``) or a path.  Once a redirect leaves the origin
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
``UnsupportedProxyError``, which names the variable and says what to do
instead, and is sent neither through it nor directly (hosts in ``NO_PROXY``
still go direct).  Credentials in the proxy URL
(``http://user:pass@proxy:3128``) are sent to the proxy only.  The variables
are read when a loop's session is created (and on every call made with a
short-lived session), not on every call; ``.netrc`` is not read.

Settings
--------
The module-level names below are read on every call (``CONNECTION_LIMIT``
when a session is created), so they can be changed at run time; each bounds
or shapes one thing:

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
    ``None`` (the default) for aiohttp's default, certificate-verifying TLS
    with the system's CAs, or an :class:`ssl.SSLContext` (e.g. one that
    trusts a private CA).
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
``OMIT_FIELDS``
    names of top-level members left out of the JSON body that goes on the
    wire, for every request (``()``, the default: the payload goes out as
    it is); for servers that refuse a member they do not know.  Any
    collection of str (one str is one name).  :func:`omit_fields` adds
    names for the requests made inside a context.  Only a payload that is
    a JSON object (a dict) loses members; the caller's payload is never
    changed, the omission is made on a copy.

Leaving members out for some requests
-------------------------------------
``with vesk_http.omit_fields("enable_thinking", ...):`` leaves those
members out of the requests made inside the block, besides those of
``OMIT_FIELDS``; contexts nest, each adding its names, and a task created
inside one keeps its names (a :class:`contextvars.ContextVar`), so
concurrent tasks can each have their own.  A name the body does not hold
changes nothing.

Secrets
-------
The credentials of a request never appear in what :func:`async_call_api`
returns: the values of credential headers (``Authorization``,
``Proxy-Authorization``, ``X-Api-Key``, ``api-key``, any name ending in
``key`` or holding ``auth``, ``token``, ``secret``, ``password``, ``cookie``,
``session``, ``signature``, ``credential``) and the token after their
scheme (``Bearer TOKEN``), the password of the URL and of a proxy URL (also
as the ``Basic`` token sent for the user and password, and that header
value whole: a proxy's 407 that echoes its ``Proxy-Authorization``), and
credential query values (``key=``, ``api_key=``, ``token=``,
``access_token=``, ``sig=``, ``signature=``, ...) are replaced with
``***`` wherever they occur: in exception texts, in error bodies that
echo them (in the text, or in every string and member name of a JSON error
body), and in 2xx answers that repeat them (a gateway's "Incorrect API key
provided: ..." with a 200, which ``async_chat`` would otherwise print and
carry in ``LLMChatError.__cause__``), in values and member names, also where JSON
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

from typing import Any, Collection, Optional

CONNECT_TIMEOUT: Optional[float] = 10.0
READ_TIMEOUT: Optional[float] = 120.0
TOTAL_TIMEOUT: Optional[float] = 300.0
CONNECTION_LIMIT: int = 100
SSL_CONTEXT: Any = None
TRUST_ENV: bool = True
MAX_RESPONSE_BYTES: Optional[int] = 64 * 1024 * 1024
MAX_ERROR_CHARS: Optional[int] = 4096
OMIT_FIELDS: Collection[str] = ()

# The settings are the upper-case names above: a new one is its value here
# and its entry in the docstring's list.
__all__ = [name for name in list(globals()) if name.isupper()] + [
    "async_call_api",
    "aclose",
    "omit_fields",
    "ResponseTooLargeError",
    "UnsupportedProxyError",
]

# After the settings: the modules read them from here on every call.
from ._body import ResponseTooLargeError as ResponseTooLargeError  # noqa: E402
from ._payload import omit_fields as omit_fields  # noqa: E402
from ._proxies import UnsupportedProxyError as UnsupportedProxyError  # noqa: E402
from ._request import async_call_api as async_call_api  # noqa: E402
from ._sessions import aclose as aclose  # noqa: E402
