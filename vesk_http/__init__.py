"""Asynchronous JSON-over-HTTP transport for LLM API calls.

The one public entry point is :func:`async_call_api`, a coroutine that POSTs
a JSON payload and always *returns* (it never raises for a failed request):

* a 2xx answer whose body is a JSON object gives that decoded object;
* any other HTTP status gives ``{"status": <int>, "error": <body>}``, where
  ``<body>`` is the decoded JSON error body, or the body text if it is not
  JSON;
* a failure before a usable answer exists (refused connection, unknown host,
  time-out, TLS failure, a 2xx body that is not a JSON object, a bad ``url``)
  gives ``{"status": None, "error": "<ExceptionClass>: <message>"}``.

A caller's retry loop therefore sees every failed request as a failed
attempt.  Only :class:`Exception` subclasses are turned into the failure
dict: :class:`asyncio.CancelledError` (and other ``BaseException`` such as
``KeyboardInterrupt``) propagate untouched.

The transport is aiohttp.  It is imported on the first call, so importing
this module never needs aiohttp installed.

Connection reuse
----------------
Each running event loop gets one :class:`aiohttp.ClientSession`, created on
the first call made on that loop and reused by every later call on it, so
keep-alive connections are shared between sequential and concurrent calls.
The session lives inside an async generator that the loop's asyncgen hooks
track; ``asyncio.run`` (and ``uvloop.run``) call ``loop.shutdown_asyncgens()``
before closing the loop, which closes the session and its connections
cleanly, with no "Unclosed client session" / "Unclosed connector" warning.
A session is never used on any loop but its own.  A loop that is closed
without ``shutdown_asyncgens()`` (``run_until_complete`` then ``close``)
leaves its session behind: the next call, from any loop, marks it closed and
drops it, and the next loop gets a fresh one.  Nothing can run on a closed
loop any more, so the connections it still held are left to the garbage
collector, which reports them as ResourceWarnings, as it does for any
connection open when its loop is closed.
The session keeps no cookies, so a shared session behaves exactly like a
fresh one apart from the pooled connections.
When the running loop does not track async generators, or is already past
``shutdown_asyncgens``, each call uses a short-lived session of its own.

Settings
--------
The module-level names below are read on every call (``CONNECTION_LIMIT``
when a session is created), so they can be changed at run time:

``CONNECT_TIMEOUT``
    seconds allowed to open a connection, TLS handshake included (10).
``READ_TIMEOUT``
    longest silence, in seconds, while waiting for or reading the answer
    (120: a non-streamed LLM answer may take that long to start).
``TOTAL_TIMEOUT``
    seconds for the whole request, waiting for a pooled connection
    included (300); ``None`` for no limit.
``CONNECTION_LIMIT``
    most simultaneous connections of one loop's session (100; 0 for no
    limit).
``SSL_CONTEXT``
    ``None`` for aiohttp's default, certificate-verifying TLS, or an
    :class:`ssl.SSLContext` (e.g. one that trusts a private CA).

Secrets
-------
Header values and the payload never appear in a returned error text: the
payload is serialised here and no exception text carries it, and every
header value (other than a few harmless ones such as ``Content-Type``) is
masked out of any exception text before it is returned.  Nothing is logged.
"""

from __future__ import annotations

import asyncio
import atexit
import json
import sys
import threading
from typing import Any, Mapping, Optional

__all__ = [
    "async_call_api",
    "CONNECT_TIMEOUT",
    "READ_TIMEOUT",
    "TOTAL_TIMEOUT",
    "CONNECTION_LIMIT",
    "SSL_CONTEXT",
]

CONNECT_TIMEOUT: Optional[float] = 10.0
READ_TIMEOUT: Optional[float] = 120.0
TOTAL_TIMEOUT: Optional[float] = 300.0
CONNECTION_LIMIT: int = 100
SSL_CONTEXT = None

# Header values that carry no secret and may stay readable in error texts.
_PLAIN_HEADERS = frozenset(
    {
        "accept",
        "accept-encoding",
        "accept-language",
        "connection",
        "content-encoding",
        "content-length",
        "content-type",
        "user-agent",
    }
)
# Shorter values are not masked: they are too likely to match ordinary text.
_MIN_MASKED_LEN = 4
_MASK = "***"

# Running loop -> (session keeper async generator, session).  Plain dict: the
# session references its loop, so a weak map would never drop entries anyway.
# Entries leave when the keeper finishes (shutdown_asyncgens) or, for loops
# closed without it, on the next call from any loop.
_sessions: dict = {}
_sessions_lock = threading.Lock()


def _build_timeout(aiohttp, timeout):
    if isinstance(timeout, aiohttp.ClientTimeout):
        return timeout
    total = TOTAL_TIMEOUT if timeout is None else float(timeout)
    return aiohttp.ClientTimeout(
        total=total, sock_connect=CONNECT_TIMEOUT, sock_read=READ_TIMEOUT
    )


def _check_url(url) -> None:
    """Reject anything but an absolute http(s) URL, without echoing it."""
    if url is None:
        raise ValueError("url is None; expected an http:// or https:// URL")
    if not isinstance(url, str):
        from yarl import URL

        if not isinstance(url, URL):
            raise TypeError(
                f"url must be a str, got {type(url).__name__}"
            )
        url = str(url)
    scheme, sep, rest = url.partition("://")
    if not sep or scheme.lower() not in ("http", "https") or not rest:
        shown = scheme.lower() if sep and scheme.isalnum() else "none"
        raise ValueError(
            f"unsupported URL scheme {shown!r}; expected an http:// or "
            "https:// URL"
        )


def _secrets_of(url, headers: Mapping[str, Any]) -> list:
    """Strings that must not show up in an error text."""
    found = []
    try:
        items = list(headers.items())
    except Exception:
        items = []
    for name, value in items:
        if str(name).lower() in _PLAIN_HEADERS:
            continue
        value = str(value)
        found.append(value)
        # "Bearer TOKEN": the token alone may be quoted elsewhere.
        found.append(value.rpartition(" ")[2])
    if url is not None:
        text = str(url)
        # Query strings and URL passwords often hold API keys.
        _, _, query = text.partition("?")
        found.extend(p.partition("=")[2] for p in query.split("&"))
        netloc = text.partition("://")[2].partition("/")[0]
        userinfo = netloc.rpartition("@")[0]
        if userinfo:
            found.append(userinfo.partition(":")[2])
    # Longest first so a whole value is masked before its pieces.
    return sorted(
        {s for s in found if len(s) >= _MIN_MASKED_LEN}, key=len, reverse=True
    )


def _failure(exc: BaseException, url, headers: Mapping[str, Any]) -> dict:
    message = str(exc)
    if not message:
        if isinstance(exc, asyncio.TimeoutError):
            message = "request timed out"
        else:
            message = "(no message)"
    for secret in _secrets_of(url, headers):
        message = message.replace(secret, _MASK)
    return {"status": None, "error": f"{type(exc).__name__}: {message}"}


def _decode_text(raw: bytes, charset: Optional[str], errors: str) -> str:
    try:
        return raw.decode(charset or "utf-8", errors)
    except LookupError:  # unknown charset label
        return raw.decode("utf-8", errors)


def _decode_success(raw: bytes, charset: Optional[str]):
    """Decode a 2xx body as a JSON object, whatever its Content-Type says."""
    if charset:
        data = json.loads(_decode_text(raw, charset, "strict"))
    else:
        # bytes: json detects UTF-8/16/32 and skips a UTF-8 BOM.
        data = json.loads(raw)
    if not isinstance(data, dict):
        raise TypeError(
            f"expected a JSON object in the answer, got {type(data).__name__}"
        )
    return data


def _decode_error(raw: bytes, charset: Optional[str]):
    text = _decode_text(raw, charset, "replace")
    try:
        return json.loads(text)
    except ValueError:
        return text


def _new_session(aiohttp):
    # No cookie jar: every call stands alone, whether its session is shared
    # or not, and nothing one answer sets is sent with the next request.
    return aiohttp.ClientSession(
        connector=aiohttp.TCPConnector(limit=CONNECTION_LIMIT),
        cookie_jar=aiohttp.DummyCookieJar(),
    )


async def _session_keeper(aiohttp, loop):
    """Own one loop's session: yield it, close it when the generator ends.

    The loop's asyncgen hooks track this generator, so shutdown_asyncgens()
    throws GeneratorExit in here and the session is closed on its loop.
    """
    session = _new_session(aiohttp)
    try:
        yield session
    finally:
        with _sessions_lock:
            entry = _sessions.get(loop)
            if entry is not None and entry[1] is session:
                del _sessions[loop]
        if loop.is_closed():
            # Nothing can run on a closed loop: just mark the connector
            # closed so nothing tries to use or warn about it later.
            connector = session.connector
            if connector is not None:
                try:
                    connector._close()
                except Exception:
                    pass
        else:
            await session.close()


def _finish_keeper(keeper) -> None:
    """Run a keeper's cleanup synchronously; its loop is closed."""
    closing = keeper.aclose()
    try:
        closing.send(None)
    except Exception:  # StopIteration: done
        return
    # It tried to wait on a loop that cannot run: give up on it.
    closing.close()


def _drop_closed_loops() -> None:
    with _sessions_lock:
        dead = [loop for loop in _sessions if loop.is_closed()]
        keepers = [_sessions.pop(loop)[0] for loop in dead]
    for keeper in keepers:
        _finish_keeper(keeper)


# A loop closed without shutdown_asyncgens() leaves its keeper suspended; if
# it were garbage-collected at exit, the closed loop's finalizer hook would
# fail.  Finish such keepers first.
atexit.register(_drop_closed_loops)


def _tracks_asyncgens(loop) -> bool:
    if getattr(loop, "_asyncgens_shutdown_called", False):
        return False
    firstiter = sys.get_asyncgen_hooks().firstiter
    return getattr(firstiter, "__self__", None) is loop


async def _loop_session(aiohttp, loop):
    """The running loop's shared session, or None if it cannot have one."""
    with _sessions_lock:
        entry = _sessions.get(loop)
    if entry is not None and not entry[1].closed:
        return entry[1]
    if _sessions:
        _drop_closed_loops()
    if not _tracks_asyncgens(loop):
        return None
    keeper = _session_keeper(aiohttp, loop)
    # The keeper's body does not suspend before its yield, so no other task
    # can race us between the lookup above and the store below.
    session = await keeper.__anext__()
    with _sessions_lock:
        _sessions[loop] = (keeper, session)
    return session


async def _post(session, url, headers, body, timeout, ssl):
    async with session.post(
        url,
        data=body,
        headers=headers,
        timeout=timeout,
        ssl=ssl,
    ) as resp:
        raw = await resp.read()
        return resp.status, resp.charset, raw


async def async_call_api(
    url,
    *,
    headers: Mapping[str, Any],
    payload: Any,
    timeout=None,
) -> dict:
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
          JSON whatever its Content-Type claims);
        * ``{"status": <int>, "error": <decoded JSON body, else body text>}``
          for any non-2xx answer;
        * ``{"status": None, "error": "<ExceptionClass>: <message>"}`` when
          no usable answer was obtained: aiohttp's exceptions for refused
          connections, DNS and TLS failures (e.g. ``ClientConnectorError``,
          ``ClientConnectorCertificateError``), ``SocketTimeoutError`` /
          ``ConnectionTimeoutError`` / ``TimeoutError`` for time-outs,
          ``ValueError`` for a ``url`` that is None or not http(s),
          ``JSONDecodeError`` for a 2xx body that is not JSON (an empty
          body included), ``TypeError`` for a 2xx body that is JSON but not
          an object, ``UnicodeDecodeError`` for a 2xx body that does not
          match its charset.  Header values are masked out of the message.

    :raises asyncio.CancelledError: if the awaiting task is cancelled; it is
        never turned into a failure dict.
    """
    try:
        _check_url(url)
        import aiohttp

        body = json.dumps(payload, ensure_ascii=False, allow_nan=False).encode(
            "utf-8"
        )
        send_headers = dict(headers)
        if not any(str(k).lower() == "content-type" for k in send_headers):
            send_headers["Content-Type"] = "application/json"
        client_timeout = _build_timeout(aiohttp, timeout)
        ssl = True if SSL_CONTEXT is None else SSL_CONTEXT

        loop = asyncio.get_running_loop()
        session = await _loop_session(aiohttp, loop)
        if session is not None:
            status, charset, raw = await _post(
                session, url, send_headers, body, client_timeout, ssl
            )
        else:
            async with _new_session(aiohttp) as own:
                status, charset, raw = await _post(
                    own, url, send_headers, body, client_timeout, ssl
                )

        if 200 <= status < 300:
            return _decode_success(raw, charset)
        return {"status": status, "error": _decode_error(raw, charset)}
    except Exception as exc:
        return _failure(exc, url, headers)
