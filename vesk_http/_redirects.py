"""The redirects of a request, followed here rather than by aiohttp, and
the credential headers on them.

Redirects (301, 302, 303, 307, 308) are followed as aiohttp follows them,
with the same errors, at most 10 in a row, within the total limit of the
first request; a Location may be absolute, a network-path reference
(``//host:port/path``) or a path.  Here, and not in aiohttp, so that once a
redirect leaves the origin (scheme, host, port) of the URL called, every
credential header stays behind for the rest of the chain, not only
Authorization and Cookie.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Mapping, Optional

from ._masking import Credentials
from ._watch import clock

if TYPE_CHECKING:
    import aiohttp

REDIRECTS = frozenset((301, 302, 303, 307, 308))
_MAX_REDIRECTS = 10  # aiohttp's default


def with_content_type(headers: Mapping[str, Any]) -> Mapping[str, Any]:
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


class Chain:
    """The redirects of one call: where each leads (``next``: the method,
    URL and ClientTimeout of the next request) and which headers go there.
    Made at the first redirect answer; ``timeout`` is the first request's,
    whose total limit is the whole chain's."""

    __slots__ = ("next", "count", "_first", "_timeout", "_started", "_stripped")

    def __init__(self, first: str, timeout: aiohttp.ClientTimeout, started: float) -> None:
        self.next = ("POST", first, timeout)
        self.count = 0
        self._first = first
        self._timeout = timeout
        self._started = started  # when the first request was sent (clock())
        # The headers without credentials, once the chain left the origin.
        self._stripped: Optional[Mapping[str, Any]] = None

    def headers(self, creds: Credentials) -> Mapping[str, Any]:
        """The headers of the next request (made for each: no local holds
        the credentials while the request runs)."""
        if self._stripped is None:
            return with_content_type(creds.headers)
        return self._stripped

    def follow(self, resp: aiohttp.ClientResponse, creds: Credentials) -> bool:
        """Whether the redirect answer ``resp`` names the next request (set
        in ``next``); if not, it is the answer."""
        location = resp.headers.get("Location") or resp.headers.get("URI")
        if location is None:
            return False
        import aiohttp
        from yarl import URL

        self.count += 1
        if self.count >= _MAX_REDIRECTS:
            raise aiohttp.TooManyRedirects(
                resp.request_info, (),
                message=f"redirect loop: still redirected after {self.count} redirects "
                f"(the last to {resp.request_info.real_url})",
            )
        try:
            target = URL(location, encoded=False)
        except ValueError as exc:
            raise aiohttp.InvalidUrlRedirectClientError(
                location, "Server attempted redirecting to a location that does not look like a URL"
            ) from exc
        if target.scheme not in ("http", "https", ""):
            raise aiohttp.NonHttpUrlRedirectClientError(location)
        method, url, _ = self.next
        if not target.scheme or not target.host:
            # A path, or a network-path reference ("//host:port/path"): as
            # the URL of the request answered resolves it.
            target = URL(url).join(target)
        try:
            origin = target.origin()
        except ValueError as exc:
            raise aiohttp.InvalidUrlRedirectClientError(target, "Invalid redirect URL origin") from exc
        status = resp.status
        if (status == 303 and method != "HEAD") or (status in (301, 302) and method == "POST"):
            method = "GET"  # and no body, as browsers do
        if self._stripped is None and origin != URL(self._first).origin():
            self._stripped = with_content_type(creds.without_credentials())
        self.next = (method, str(target), _remaining(self._timeout, clock() - self._started))
        return True


def _remaining(timeout: aiohttp.ClientTimeout, spent: float) -> aiohttp.ClientTimeout:
    """``timeout`` for a request of a chain ``spent`` seconds after its
    first was sent: the total limit is the whole chain's."""
    if timeout.total is None:
        return timeout
    import aiohttp

    return aiohttp.ClientTimeout(
        total=max(timeout.total - spent, 0.001),
        connect=timeout.connect,
        sock_read=timeout.sock_read,
        sock_connect=timeout.sock_connect,
        ceil_threshold=timeout.ceil_threshold,
    )
