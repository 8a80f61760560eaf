"""Credentials of one request, and masking them out of what is returned.

A :class:`Credentials` keeps references to the URL and the headers and works
out what to mask the first time a failure text is built.  For a request that
succeeds only :meth:`Credentials.echoed_in` runs: a few substring searches
of the body, which say whether the decoded answer needs masking at all.
"""

from __future__ import annotations

import base64
import json
import os
import re
from typing import Any, Iterable, Mapping, Optional
from urllib.parse import quote, unquote, unquote_plus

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


# Header name -> whether it carries a credential, for the check of every
# answer (a handful of names in practice).
_named_credential: dict[str, bool] = {}


def _is_credential_header(name: str) -> bool:
    found = _named_credential.get(name)
    if found is None:
        found = is_credential_name(name)
        if len(_named_credential) >= 256:
            _named_credential.clear()
        _named_credential[name] = found
    return found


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


def _basic_tokens(user: str, password: str) -> Iterable[str]:
    """The token of the ``Basic`` header made from a URL's user and password,
    in each encoding aiohttp may write it in."""
    pair = f"{unquote(user)}:{unquote(password)}"
    for encoding in ("latin-1", "utf-8"):
        try:
            yield base64.b64encode(pair.encode(encoding)).decode("ascii")
        except UnicodeEncodeError:
            pass


def _url_secrets(text: str) -> Iterable[str]:
    """The credentials a URL carries: the password of its user (as it is,
    and in the Basic token sent for it) and credential query values."""
    rest = text.partition("://")[2]
    netloc = rest.split("/", 1)[0].split("?", 1)[0].split("#", 1)[0]
    userinfo = netloc.rpartition("@")[0]
    if userinfo:
        user, _, password = userinfo.partition(":")
        if password:
            yield from _url_forms(password)
        yield from _basic_tokens(user, password)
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


def _json_forms(value: str) -> Iterable[str]:
    """``value`` as a JSON text may spell it inside a string."""
    yield value
    escaped = json.dumps(value)[1:-1]  # quotes, backslashes, non-ASCII
    yield escaped
    yield escaped.replace("/", "\\/")
    yield "".join(f"\\u{ord(c):04x}" for c in value)
    yield "".join(f"\\u{ord(c):04X}" for c in value)


# A JSON \u00XX escape of a letter, digit or one of "-._~+=/" (what keys are
# made of), not itself escaped (an even run of backslashes before it).
_ASCII_ESCAPE = re.compile(
    r"(?<!\\)((?:\\\\)*)\\u00(2[bBdDeEfF]|3[0-9dD]|4[1-9a-fA-F]|5[0-9aAfF]|6[1-9a-fA-F]|7[0-9aAeE])"
)


def unescape_key_characters(text: str) -> str:
    """``text`` (JSON, or the start of it) with the \\u00XX escapes of key
    characters written as the characters: the same JSON, in which masking
    finds a credential however its characters were escaped.  Other escapes
    stay as they are."""
    if "\\u00" not in text:
        return text
    return _ASCII_ESCAPE.sub(lambda m: m.group(1) + chr(int(m.group(2), 16)), text)


def _hidden_only_by_u00(needle: str) -> bool:
    """Whether JSON can spell ``needle`` other than as it is only with
    ``\\u00XX`` escapes: ASCII, with nothing JSON escapes by name."""
    return needle.isascii() and "/" not in needle and '"' not in needle and "\\" not in needle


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

    __slots__ = ("url", "headers", "proxies", "_secrets")

    def __init__(self, url: Any, headers: Mapping[Any, Any]) -> None:
        self.url = url
        self.headers = headers
        # The proxy URLs with a user that the request went through.
        self.proxies: Optional[list[str]] = None
        self._secrets: Optional[list[str]] = None

    def __repr__(self) -> str:
        return "<vesk_http credentials (hidden)>"

    def sent_through(self, proxy: str) -> None:
        """The request goes through ``proxy``: its credential is masked too."""
        if "@" in proxy:
            if self.proxies is None:
                self.proxies = []
            if proxy not in self.proxies:
                self.proxies.append(proxy)
                self._secrets = None

    def secrets(self) -> list[str]:
        """Every text to mask: each credential as it is and as JSON escapes it."""
        found = self._secrets
        if found is None:
            values = set(_header_secrets(self.headers))
            if self.url is not None:
                try:
                    values.update(_url_secrets(str(self.url)))
                except Exception:
                    pass
            values.update(_env_proxy_secrets())
            for proxy in self.proxies or ():
                values.update(_url_secrets(proxy))
            forms = {form for v in values if _maskable(v) for form in _json_forms(v)}
            # Longest first, so a whole value goes before a piece of it.
            found = sorted(forms, key=len, reverse=True)
            self._secrets = found
        return found

    def without_credentials(self) -> dict[Any, Any]:
        """The headers less every credential header: for another origin."""
        return {
            name: value
            for name, value in self.headers.items()
            if not (isinstance(name, str) and is_credential_name(name))
        }

    def echoed_in(self, text: str) -> bool:
        """Whether the text of a body may repeat a credential of the request.

        Cheap for an ordinary answer: one search of the text for each
        credential of the headers, the URL and the proxy, and one or two for
        the escapes that could spell one in a JSON string.  Never false when the
        decoded body holds one (in a value or a member name); true when it
        merely may.  (Searches of a str: a bytes search for bytes raises and
        clears a TypeError inside each time.)
        """
        url = self.url
        headers = self.headers
        if type(url) is not str or type(headers) is not dict:
            return self._any_secret_in(text)
        named = _named_credential
        escapes = "\\" in text
        # The shortest maskable form of each credential that the text may
        # hold: every form of it that is masked holds this one.
        needles = []
        for name, value in headers.items():
            carries = named.get(name)
            if carries is None:
                if not isinstance(name, str):
                    continue
                carries = _is_credential_header(name)
            if not carries:
                continue
            if type(value) is not str:
                return self._any_secret_in(text)
            # The credential after its scheme ("Bearer TOKEN"), or the whole
            # value: an answer without it (and without escapes) holds none
            # of its forms.
            whole = value.strip()
            found = whole.partition(" ")[2].lstrip() or whole
            if found in text or escapes:
                if found is not whole and _maskable(found):
                    needles.append(found)
                elif _maskable(whole):
                    needles.append(whole)
        if "@" in url or "?" in url:
            needles.extend(_url_secrets(url))
        if self.proxies is not None:
            for proxy in self.proxies:
                needles.extend(_url_secrets(proxy))
        hidden = False
        for needle in needles:
            if not _maskable(needle):
                continue
            if needle in text:
                return True
            if escapes:
                if not _hidden_only_by_u00(needle):
                    return True
                hidden = True
        # An ASCII credential can be hidden only by \u00XX escapes.
        return hidden and "\\u00" in text

    def _any_secret_in(self, text: str) -> bool:
        return any(secret in text for secret in self.secrets()) or (
            "\\" in text and bool(self.secrets())
        )

    def mask(self, text: str) -> str:
        for secret in self.secrets():
            if secret in text:
                text = text.replace(secret, MASK)
        return text

    def mask_json(self, value: Any) -> Any:
        """Mask every string and member name in a decoded JSON value (the
        containers are changed in place)."""
        if isinstance(value, str):
            return self.mask(value)
        if not self.secrets():
            return value
        mask = self.mask
        pending = [value]
        while pending:
            node = pending.pop()
            if isinstance(node, dict):
                renamed = False
                for key, item in node.items():
                    if isinstance(item, str):
                        node[key] = mask(item)
                    elif isinstance(item, (dict, list)):
                        pending.append(item)
                    if isinstance(key, str) and mask(key) is not key:
                        renamed = True
                if renamed:
                    items = [
                        (mask(key) if isinstance(key, str) else key, item)
                        for key, item in node.items()
                    ]
                    node.clear()
                    node.update(items)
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
