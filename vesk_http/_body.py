"""Reading an answer's body, as far as it is kept, and decoding it.

A 2xx body is decoded as a JSON object whatever its Content-Type says; any
other status's body becomes the ``"error"`` of ``{"status", "error"}``, its
JSON value or its text, cut to ``MAX_ERROR_CHARS``.  The request's
credentials are masked wherever either repeats one.
"""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any, Awaitable, Optional

import vesk_http as _settings

from . import _compat
from ._masking import Credentials, unescape_key_characters

if TYPE_CHECKING:
    import aiohttp

# The 2xx body's scan (see _compat).
_scan_once = _compat.scan_once
_decode_json = json.JSONDecoder().decode
_UTF8_LABELS = frozenset(("utf-8", "utf8", "UTF-8", "UTF8"))

# First characters of a 2xx body that is not JSON, shown in the failure,
# with line breaks and tabs written as escapes.
_PREVIEW_CHARS = 200
_SHOWN_CONTROLS = str.maketrans({"\n": "\\n", "\r": "\\r", "\t": "\\t"})


class ResponseTooLargeError(Exception):
    """An answer body over ``MAX_RESPONSE_BYTES``; ``status`` is its HTTP status."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


def _too_large(resp: aiohttp.ClientResponse, limit: int, how: str) -> ResponseTooLargeError:
    """The failure of an answer over ``limit``; its connection is closed."""
    resp.close()
    return ResponseTooLargeError(
        f"the {resp.status} answer is larger than MAX_RESPONSE_BYTES = {limit} bytes {how}",
        resp.status,
    )


def _not_http(resp: aiohttp.ClientResponse) -> Exception:
    """The failure of an answer whose status is outside 100-599: whatever
    sent it does not speak HTTP, and nothing it sent is an answer."""
    import aiohttp

    resp.close()
    return aiohttp.ClientResponseError(
        resp.request_info, (), status=resp.status,
        message=f"Invalid response status {resp.status}: outside 100-599",
    )


class Cut(bytes):
    """The first bytes of a body that was not read to its end."""

    __slots__ = ()


def read(resp: aiohttp.ClientResponse, creds: Credentials) -> Awaitable[bytes]:
    """The reading of the body of ``resp``: up to MAX_RESPONSE_BYTES, and an
    error body only as far as it is kept (then :class:`Cut` if cut short).
    The body of an ordinary answer is aiohttp's own read, awaited by the
    request directly."""
    status = resp.status
    if not 200 <= status < 300 and not 100 <= status < 600:
        raise _not_http(resp)
    headers = resp.headers
    limit = _settings.MAX_RESPONSE_BYTES
    length = headers.get("Content-Length")
    if limit is not None and length is not None and length.isdigit() and int(length) > limit:
        raise _too_large(resp, limit, f"(Content-Length: {length}); not read")
    if not 200 <= status < 300:
        kept = _settings.MAX_ERROR_CHARS
        if kept is not None:
            return _read_error(resp, _error_read_cap(creds, kept), limit)
    if limit is None or (length is not None and "Content-Encoding" not in headers):
        return resp.read()
    # No length, or a compressed body that may grow past it.
    return _read_bounded(resp, limit)


async def _read_bounded(resp: aiohttp.ClientResponse, limit: int) -> bytes:
    chunks = []
    size = 0
    async for chunk in resp.content.iter_any():
        size += len(chunk)
        if size > limit:
            raise _too_large(resp, limit, f"(stopped reading after {size} bytes)")
        chunks.append(chunk)
    return b"".join(chunks)


async def _read_error(resp: aiohttp.ClientResponse, cap: int, limit: Optional[int]) -> bytes:
    """At most ``cap`` bytes of an error body (a :class:`Cut` if that is not
    all of it: a longer body is not read on, its connection closed)."""
    chunks = []
    size = 0
    async for chunk in resp.content.iter_any():
        size += len(chunk)
        if limit is not None and size > limit:
            raise _too_large(resp, limit, f"(stopped reading after {size} bytes)")
        chunks.append(chunk)
        if size > cap:
            resp.close()
            return Cut(b"".join(chunks)[:cap])
    return b"".join(chunks)


def _error_read_cap(creds: Credentials, limit: int) -> int:
    """Bytes of an error body to read when ``limit`` characters are kept:
    enough for ``limit`` characters and, past the cut, for the longest
    credential (as JSON may escape it), so masking sees it whole."""
    secrets = creds.secrets()
    margin = len(secrets[0]) if secrets else 0
    return 4 * (limit + margin + 1)  # at most 4 bytes a character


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


def decode(status: int, headers: Any, raw: bytes, creds: Credentials) -> dict[str, Any]:
    """What the call returns for an answer: ``{"status", "error"}`` for a
    status that is not 2xx; else the body decoded as a JSON object,
    whatever its Content-Type says, the request's credentials masked
    wherever the answer repeats one."""
    content_type = headers.get("Content-Type")
    charset = _charsets.get(content_type)  # "" for none
    if charset is None:
        charset = _charset_seen(content_type)
    if not 200 <= status < 300:
        return {"status": status, "error": _decode_error(raw, charset, creds)}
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


def _decode_error(raw: bytes, charset: Optional[str], creds: Credentials) -> Any:
    """The "error" of a non-2xx answer (``raw`` a :class:`Cut` when only its
    first bytes were read)."""
    whole = type(raw) is not Cut
    text = creds.mask(unescape_key_characters(_decode_text(raw, charset, "replace")))
    limit = _settings.MAX_ERROR_CHARS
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

