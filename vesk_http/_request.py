"""The request: :func:`async_call_api` as a sequence of steps.

Prepare (the URL checked, the body made), find the loop's session, take a
connection slot, send (following redirects), read the body, decode it;
every failure on the way becomes the failure dict (see _failures).

The send and the reading of the answer stay in async_call_api's own frame,
not in a helper coroutine: every coroutine between the caller and aiohttp
is passed through again on each wake-up of the request, and a request
wakes up several times.  The steps that do not wait are plain functions.
"""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING, Any, Mapping, Optional, Union

import vesk_http as _settings

from . import _body, _payload, _sessions
from ._failures import check_url, failure
from ._masking import Credentials
from ._redirects import REDIRECTS, Chain
from ._watch import read_timed_out

try:
    import aiohttp
except ImportError:  # each call tries again, and fails with the reason
    aiohttp = None  # type: ignore[assignment]
else:
    _payload.use_aiohttp(aiohttp)

if TYPE_CHECKING:
    from yarl import URL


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
        text_url, body, http = _prepare(url, payload)
        loop = asyncio.get_running_loop()
        entry = _sessions.last
        if entry is None or entry.loop is not loop:
            entry = await _sessions.loop_entry(http, loop) or _sessions.own_entry(http, loop)
        sent = True
        try:
            own_timeout = isinstance(timeout, http.ClientTimeout)
            hold = _sessions.Hold(entry)
            total = timeout
            if not hold.take(own_timeout):
                total = await hold.wait(
                    _settings.TOTAL_TIMEOUT if timeout is None else float(timeout)  # type: ignore[arg-type]
                )
            try:
                read_limit = hold.watch_reads(_settings.READ_TIMEOUT, own_timeout)
                chain = Chain(text_url, _client_timeout(total, read_limit))
                ssl = True if _settings.SSL_CONTEXT is None else _settings.SSL_CONTEXT
                proxies = entry.proxies if _settings.TRUST_ENV else None
                while True:
                    async with entry.session.request(
                        chain.method,
                        chain.url,
                        data=_payload.bytes_payload(body) if chain.method == "POST" else None,
                        headers=chain.headers(creds),
                        timeout=chain.timeout,
                        ssl=ssl,
                        proxy=None if proxies is None else _proxy_for(proxies, chain.url, creds),
                        allow_redirects=False,
                    ) as resp:
                        status = resp.status
                        if status in REDIRECTS and chain.follow(resp, creds):
                            hold.alive()
                            continue
                        hold.reading(resp)
                        answer_headers = resp.headers
                        raw, whole = await _body.read(resp, creds)
                    del resp  # its request_info holds the headers
                    break
            except BaseException as exc:
                if hold.stopped(exc):
                    return failure(read_timed_out(), creds, timeout, sent)
                raise
            finally:
                hold.end()
        finally:
            if entry.keeper is None:  # a session of this call's own
                await entry.session.close()
        return _body.decode(status, answer_headers, raw, whole, creds)
    except Exception as exc:
        return failure(exc, creds, timeout, sent)


def _prepare(url: Any, payload: Any) -> tuple[str, bytes, Any]:
    """The URL as a str, the request body, and aiohttp."""
    if type(url) is str and url.startswith(("https://", "http://")) and len(url) > 8:
        text_url = url
    else:
        text_url = check_url(url)
    http = aiohttp if aiohttp is not None else _import_aiohttp()
    return text_url, _payload.body_of(payload), http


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


# (total, sock_connect, sock_read) -> the ClientTimeout last built for them.
_timeout_cache: dict[tuple[Any, Any, Any], aiohttp.ClientTimeout] = {}
# The settings' ClientTimeout built last, checked by identity first.
_last_timeout: tuple[Any, Any, Any, Any] = (object(), None, None, None)


def _client_timeout(timeout: Any, read_limit: Optional[float]) -> aiohttp.ClientTimeout:
    """The ClientTimeout for a call's ``timeout`` (the argument, or what is
    left of it after a wait for a slot) and the read limit aiohttp keeps."""
    global _last_timeout
    last = _last_timeout
    if (
        timeout is None
        and last[0] is _settings.TOTAL_TIMEOUT
        and last[1] is _settings.CONNECT_TIMEOUT
        and last[2] is read_limit
    ):
        return last[3]  # type: ignore[no-any-return]
    if timeout is None:
        total = _settings.TOTAL_TIMEOUT
    elif isinstance(timeout, aiohttp.ClientTimeout):
        return timeout
    else:
        total = float(timeout)
    connect = _settings.CONNECT_TIMEOUT
    key = (total, connect, read_limit)
    made = _timeout_cache.get(key)
    if made is None:
        made = aiohttp.ClientTimeout(total=total, sock_connect=connect, sock_read=read_limit)
        if len(_timeout_cache) > 16:
            _timeout_cache.clear()
        _timeout_cache[key] = made
    if timeout is None:
        _last_timeout = (_settings.TOTAL_TIMEOUT, connect, read_limit, made)
    return made
