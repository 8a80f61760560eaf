"""The request: :func:`async_call_api` as a sequence of steps.

Prepare (the URL checked, the body made), find the loop's session, take a
connection slot, send (following redirects), read the body, decode it;
every failure on the way becomes the failure dict (see _failures).

The send, and the read of an ordinary body, are awaited in async_call_api's
own frame, not in a helper coroutine: every coroutine between the caller
and aiohttp is passed through again on each wake-up of the request, and a
request wakes up several times.  The steps that do not wait are plain
functions.
"""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING, Any, Mapping, Optional, Union

import vesk_http as _settings

from . import _payload, _sessions
from ._body import decode, read
from ._failures import check_url, failure
from ._masking import Credentials
from ._redirects import REDIRECTS, Chain, with_content_type
from ._sessions import loop_entry, own_entry, release_slot, take_slot, wait_for_slot
from ._watch import ReadWatch, clock, read_timed_out, watch_reads

try:
    import aiohttp
except ImportError:  # each call tries again, and fails with the reason
    aiohttp = None  # type: ignore[assignment]
else:
    _payload.use_aiohttp(aiohttp)

if TYPE_CHECKING:
    from yarl import URL

# The names the running context's omit_fields add (see _payload).
_omitted_names = _payload.omitted.get


async def async_call_api(
    url: Union[str, URL, None],
    *,
    headers: Mapping[str, Any],
    payload: Any,
    timeout: Union[float, aiohttp.ClientTimeout, None] = None,
) -> dict[str, Any]:
    """POST ``payload`` as JSON to ``url`` and return the decoded answer.

    Never raises for a failed request; cancellation propagates.  Returns
    the decoded JSON object of a 2xx answer, ``{"status": <int>, "error":
    <decoded body, else its text>}`` for any other status, and ``{"status":
    None, "error": "<ExceptionClass>: <message>"}`` when no usable answer
    came; credentials are masked out of all of them.  ``headers`` and
    ``payload`` are only read.  ``timeout``: None for the module settings,
    seconds for the whole request, or an :class:`aiohttp.ClientTimeout`
    used as given.  The whole contract: ``help(vesk_http)``.
    """
    creds = Credentials(url, headers)
    del headers  # kept by creds, whose repr hides them
    sent = False
    try:
        # Prepare: the URL, aiohttp, the body.
        if type(url) is str and url.startswith(("https://", "http://")) and len(url) > 8:
            text_url = url
        else:
            text_url = check_url(url)
        http = aiohttp if aiohttp is not None else _import_aiohttp()
        if _settings.OMIT_FIELDS or _omitted_names():
            payload = _payload.without_omitted(payload)
        body = _payload.encode(payload).encode("utf-8")

        # The loop's session, and a connection slot of it.
        loop = asyncio.get_running_loop()
        entry = _sessions.last
        if entry is None or entry.loop is not loop:
            entry = await loop_entry(http, loop) or own_entry(http, loop)
        sent = True
        watch = entry.watch
        task: Any = asyncio.current_task(loop) if watch is not None else None
        own_timeout = isinstance(timeout, http.ClientTimeout)
        total = timeout
        if not take_slot(entry, task, own_timeout):
            total = await wait_for_slot(entry, task, timeout)
        # The loop's read watch once it keeps this request's READ_TIMEOUT.
        watched: Optional[ReadWatch] = None
        try:
            read_limit = _settings.READ_TIMEOUT
            if watch_reads(watch, task, entry, read_limit, own_timeout):
                watched = watch
                read_limit = None  # the watch keeps it
            client_timeout = _timeouts.get(
                (total, _settings.TOTAL_TIMEOUT, _settings.CONNECT_TIMEOUT, read_limit)
            ) or _client_timeout(total, read_limit)

            # Send, following redirects, and read the answer's body.
            ssl = True if _settings.SSL_CONTEXT is None else _settings.SSL_CONTEXT
            proxies = entry.proxies if _settings.TRUST_ENV else None
            method, hop_url = "POST", text_url
            chain: Optional[Chain] = None  # once a redirect came
            started = clock()
            while True:
                async with entry.session.request(
                    method,
                    hop_url,
                    data=_payload.bytes_payload(body) if method == "POST" else None,
                    headers=(
                        with_content_type(creds.headers) if chain is None
                        else chain.headers(creds)
                    ),
                    timeout=client_timeout,
                    ssl=ssl,
                    proxy=None if proxies is None else _proxy_for(proxies, hop_url, creds),
                    allow_redirects=False,
                ) as resp:
                    status = resp.status
                    if status in REDIRECTS:
                        chain = chain or Chain(text_url, client_timeout, started)
                        if chain.follow(resp, creds):
                            method, hop_url, client_timeout = chain.next
                            if watched is not None:
                                watched.alive(task)
                            continue
                    if watched is not None and not resp.content.is_eof():
                        watched.reading(task, resp.content)
                    answer_headers = resp.headers
                    raw = await read(resp, creds)
                del resp  # its request_info holds the headers
                break
        except BaseException as exc:
            if watched is not None:
                ended, watched = watched, None
                if ended.ended(task, exc):
                    return failure(read_timed_out(), creds, timeout, sent)
            raise
        finally:
            if watched is not None:
                watched.unwatch(task)
            release_slot(entry)
            if entry.keeper is None:  # a session of this call's own
                await entry.session.close()

        # Decode.
        return decode(status, answer_headers, raw, creds)
    except Exception as exc:
        return failure(exc, creds, timeout, sent)


def _import_aiohttp() -> Any:
    global aiohttp
    import aiohttp as module

    _payload.use_aiohttp(module)
    aiohttp = module
    return module


def _proxy_for(proxies: Any, url: str, creds: Credentials) -> Optional[str]:
    """The proxy for ``url``, its credential noted for masking."""
    proxy: Optional[str] = proxies.proxy_for(url)
    if proxy is not None:
        creds.sent_through(proxy)
    return proxy


# (timeout, TOTAL_TIMEOUT, CONNECT_TIMEOUT, read limit) -> the ClientTimeout
# built for them: a handful of keys in practice.
_timeouts: dict[tuple[Any, Any, Any, Any], aiohttp.ClientTimeout] = {}


def _client_timeout(timeout: Any, read_limit: Optional[float]) -> aiohttp.ClientTimeout:
    """The ClientTimeout for a call's ``timeout`` (the argument, or what a
    wait for a slot left of it) and the read limit aiohttp keeps, kept in
    _timeouts for the next call."""
    total = _settings.TOTAL_TIMEOUT
    connect = _settings.CONNECT_TIMEOUT
    if isinstance(timeout, aiohttp.ClientTimeout):
        made = timeout
    else:
        made = aiohttp.ClientTimeout(
            total=total if timeout is None else float(timeout),
            sock_connect=connect,
            sock_read=read_limit,
        )
    if len(_timeouts) >= 16:
        _timeouts.clear()
    _timeouts[(timeout, total, connect, read_limit)] = made
    return made
