"""Credentials of one request, and masking them out of failure texts.

Nothing here runs for a request that succeeds: a :class:`Credentials` only
keeps references to the URL and the headers, and works out what to mask the
first time a failure text is built.
"""

from __future__ import annotations

import os
from typing import Any, Iterable, Mapping, Optional
from urllib.parse import quote, unquote_plus

MASK = "***"

# A header or query parameter whose lowercased name contains one of these
# (or ends in "key": api-key, x-api-key, apikey, subscription-key) carries a
# credential.
_CREDENTIAL_NAME_PARTS = (
    "auth",
    "token",
    "secret",
    "passw",
    "cookie",
    "session",
    "signature",
    "credential",
)
_CREDENTIAL_NAMES = frozenset({"sig", "sign", "code"})

# Control characters other than TAB cannot stand in a header value.
_FORBIDDEN_IN_VALUE = frozenset(chr(c) for c in (*range(0x20), 0x7F)) - {"\t"}


def is_credential_name(name: str) -> bool:
    lowered = name.lower()
    return (
        lowered.endswith("key")
        or lowered in _CREDENTIAL_NAMES
        or any(part in lowered for part in _CREDENTIAL_NAME_PARTS)
    )


def _maskable(value: str) -> bool:
    """Whether masking ``value`` wherever it occurs is safe for the text.

    Values under 4 characters, and letters-only values under 12 (``None``,
    ``host``, ``http``, ``null``), are left alone: replacing them would
    garble ordinary words of the message, and they are not keys anyway.
    """
    if len(value) < 4:
        return False
    return not (len(value) < 12 and value.isalpha())


def _as_text(value: Any) -> Optional[str]:
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    return None


def _url_forms(value: str) -> Iterable[str]:
    """A URL part as it may be quoted in a message: raw, decoded, encoded."""
    yield value
    decoded = unquote_plus(value)
    yield decoded
    yield quote(decoded, safe="")


def _url_secrets(text: str) -> Iterable[str]:
    rest = text.partition("://")[2]
    netloc = rest.split("/", 1)[0].split("?", 1)[0].split("#", 1)[0]
    userinfo = netloc.rpartition("@")[0]
    if userinfo:
        password = userinfo.partition(":")[2]
        if password:
            yield from _url_forms(password)
    query = text.partition("?")[2].partition("#")[0]
    for pair in query.split("&"):
        name, sep, value = pair.partition("=")
        if sep and value and is_credential_name(unquote_plus(name)):
            yield from _url_forms(value)


def _header_secrets(headers: Mapping[Any, Any]) -> Iterable[str]:
    try:
        items = list(headers.items())
    except Exception:
        return
    for name, value in items:
        if not isinstance(name, str) or not is_credential_name(name):
            continue
        text = _as_text(value)
        if text is None:
            continue
        text = text.strip()
        yield text
        # "Bearer TOKEN", "Basic ...": the credential alone may be quoted too.
        scheme, sep, credential = text.partition(" ")
        if sep:
            yield credential.strip()


def _env_proxy_secrets() -> Iterable[str]:
    from ._proxies import env_proxies

    for name, value in env_proxies(os.environ).items():
        if name != "no":
            yield from _url_secrets(value)


class Credentials:
    """What must not appear in the failure texts of one request.

    Holds the caller's URL and headers mapping without showing them: its
    repr names neither, so a traceback that prints frame locals shows this
    object, not the headers.
    """

    __slots__ = ("url", "headers", "_secrets")

    def __init__(self, url: Any, headers: Mapping[Any, Any]) -> None:
        self.url = url
        self.headers = headers
        self._secrets: Optional[list[str]] = None

    def __repr__(self) -> str:
        return "<vesk_http credentials (hidden)>"

    def secrets(self) -> list[str]:
        found = self._secrets
        if found is None:
            values = set(_header_secrets(self.headers))
            if self.url is not None:
                try:
                    values.update(_url_secrets(str(self.url)))
                except Exception:
                    pass
            values.update(_env_proxy_secrets())
            # Longest first, so a whole value goes before a piece of it.
            found = sorted((v for v in values if _maskable(v)), key=len, reverse=True)
            self._secrets = found
        return found

    def mask(self, text: str) -> str:
        for secret in self.secrets():
            if secret in text:
                text = text.replace(secret, MASK)
        return text

    def mask_json(self, value: Any) -> Any:
        """Mask every string in a decoded JSON value (changed in place)."""
        if isinstance(value, str):
            return self.mask(value)
        if not self.secrets():
            return value
        pending = [value]
        while pending:
            node = pending.pop()
            if isinstance(node, dict):
                for key, item in node.items():
                    if isinstance(item, str):
                        node[key] = self.mask(item)
                    elif isinstance(item, (dict, list)):
                        pending.append(item)
            elif isinstance(node, list):
                for index, item in enumerate(node):
                    if isinstance(item, str):
                        node[index] = self.mask(item)
                    elif isinstance(item, (dict, list)):
                        pending.append(item)
        return value

    def bad_header(self) -> Optional[str]:
        """What is wrong with the headers, by name only; None if nothing."""
        try:
            items = list(self.headers.items())
        except Exception:
            return None
        for name, value in items:
            if not isinstance(name, str):
                return f"a header name is a {type(name).__name__}, not a str"
            if not name or any(c in _FORBIDDEN_IN_VALUE or c in " :" for c in name):
                return f'the header name "{name}" is not a valid token'
            if not isinstance(value, str):
                return (
                    f'the value of header "{name}" is a {type(value).__name__}, '
                    "not a str (value not shown)"
                )
            if any(c in _FORBIDDEN_IN_VALUE for c in value):
                return (
                    f'the value of header "{name}" holds a line break or another '
                    "control character (value not shown)"
                )
        return None
