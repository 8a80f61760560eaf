"""What a failed call returns: ``{"status": None, "error": "<Class>: <text>"}``.

The text says what happened in terms of the call: which limit ran out and
its value, that a redirect loop is one, which header is invalid (never its
value), what a rejected URL was (no user or password).  Every text is
masked of the request's credentials before it is returned.
"""

from __future__ import annotations

import asyncio
import sys
from typing import Any

import vesk_http as _settings

from ._body import ResponseTooLargeError
from ._masking import Credentials
from ._proxies import UnsupportedProxyError


def failure(exc: BaseException, creds: Credentials, timeout: Any, sent: bool) -> dict[str, Any]:
    """The answer of a call that ``exc`` ended; ``timeout`` is its argument,
    ``sent`` whether the request got as far as aiohttp."""
    status = None
    if isinstance(exc, ResponseTooLargeError) and not 200 <= exc.status < 300:
        status = exc.status
    message = creds.mask(_describe(exc, creds, timeout, sent))
    return {"status": status, "error": f"{type(exc).__name__}: {message}"}


def check_url(url: Any) -> str:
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


def _describe(exc: BaseException, creds: Credentials, timeout: Any, sent: bool) -> str:
    aiohttp = sys.modules.get("aiohttp")  # None: it was never imported
    if aiohttp is not None:
        if isinstance(exc, asyncio.TimeoutError):
            return _describe_timeout(aiohttp, exc, timeout)
        if isinstance(exc, aiohttp.TooManyRedirects):
            return str(exc.message)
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


def _seconds(value: Any) -> str:
    return f"{value:g} s" if isinstance(value, (int, float)) else f"{value!r}"


def _describe_timeout(aiohttp: Any, exc: BaseException, timeout: Any) -> str:
    """Which limit ran out, with its setting and value."""
    given = isinstance(timeout, aiohttp.ClientTimeout)
    if isinstance(exc, aiohttp.ConnectionTimeoutError):
        what = "no connection within"
        limit = (
            f"timeout.sock_connect = {_seconds(timeout.sock_connect)}"
            if given
            else f"CONNECT_TIMEOUT = {_seconds(_settings.CONNECT_TIMEOUT)}"
        )
    elif isinstance(exc, aiohttp.ServerTimeoutError):
        what = "no data from the server for"
        limit = (
            f"timeout.sock_read = {_seconds(timeout.sock_read)}"
            if given
            else f"READ_TIMEOUT = {_seconds(_settings.READ_TIMEOUT)}"
        )
    else:
        what = "the request did not finish within"
        if given:
            limit = f"timeout.total = {_seconds(timeout.total)}"
        elif timeout is not None:
            limit = f"timeout = {_seconds(float(timeout))}"
        else:
            limit = f"TOTAL_TIMEOUT = {_seconds(_settings.TOTAL_TIMEOUT)}"
    detail = str(exc)
    return f"{what} {limit}" + (f" ({detail})" if detail else "")

