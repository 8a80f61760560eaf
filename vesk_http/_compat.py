"""The private interfaces of json, asyncio and aiohttp that vesk_http uses.

Each is used for speed or because no public interface says the same thing,
and each has a public fallback that is taken when the private shape is not
what this module expects.  tests/test_vesk_http_compat.py checks every
shape, so a newer Python or aiohttp that changes one fails there, loudly,
instead of falling back unnoticed.
"""

from __future__ import annotations

import asyncio
import inspect
import json
import json.decoder
import json.encoder
import sys
from typing import Any, Callable, Optional

# -- json: the C encoder and the decoder's scanner ---------------------------

_encoder = json.JSONEncoder(ensure_ascii=False, allow_nan=False)
c_make_encoder: Optional[Callable[..., Any]] = getattr(json.encoder, "c_make_encoder", None)
_encode_str = json.encoder.encode_basestring


def _make_encode() -> Callable[[Any], str]:
    if c_make_encoder is None:
        return _encoder.encode
    make = c_make_encoder
    default = _encoder.default

    def encode(payload: Any) -> str:
        # What JSONEncoder.encode does for these options, without its
        # Python layers: the C encoder built with the nine arguments of
        # JSONEncoder.iterencode (markers, default, encoder, indent,
        # key_separator, item_separator, sort_keys, skipkeys, allow_nan).
        return "".join(
            make({}, default, _encode_str, None, ": ", ", ", False, False, False)(payload, 0)
        )

    return encode


#: ``json.JSONEncoder(ensure_ascii=False, allow_nan=False).encode``: the same
#: text and the same errors.
encode = _make_encode()

_decoder = json.JSONDecoder()


#: ``JSONDecoder().scan_once(text, index)``: the decoder's scanner itself,
#: (value, end) for the value at ``index``; it raises StopIteration (with
#: the index) when no value starts there, and JSONDecodeError for a bad
#: one.  The public fallback, ``raw_decode``, takes the same arguments and
#: raises JSONDecodeError in both cases.
scan_once: Callable[[str, int], tuple[Any, int]] = getattr(
    _decoder, "scan_once", _decoder.raw_decode
)


# -- asyncio: whether a loop still tracks async generators -------------------


def tracks_asyncgens(loop: asyncio.AbstractEventLoop) -> bool:
    """Whether an async generator started now will be finished by the loop.

    asyncio (and uvloop) install the loop's own bound methods as the asyncgen
    hooks while it runs; asyncio sets ``_asyncgens_shutdown_called`` once
    shutdown_asyncgens() has run, after which a generator started would be
    left unfinished.  A loop without the flag (uvloop keeps its own out of
    Python's reach) counts as not shut down.
    """
    if getattr(loop, "_asyncgens_shutdown_called", False):
        return False
    firstiter = sys.get_asyncgen_hooks().firstiter
    return getattr(firstiter, "__self__", None) is loop


# -- aiohttp: the request body, body progress and the request class ------------

# What BytesPayload(body) holds, by attribute: Payload.__init__ sets the
# first four, BytesPayload.__init__ the size.
_BYTES_PAYLOAD_FIELDS = ("_encoding", "_filename", "_headers", "_value", "_size")


def make_bytes_payload(http: Any) -> Callable[[bytes], Any]:
    """``http.BytesPayload``, or a function that makes the same object for
    a bytes body without BytesPayload's and Payload's Python layers (keyword
    shuffling, content-type checks): for the body of every request they
    cost more than the rest of its Python work here.

    Used only when a BytesPayload made the public way holds exactly the
    known fields; a body over aiohttp's large-body limit still goes through
    BytesPayload, which warns about it.
    """
    public = http.BytesPayload
    try:
        from aiohttp.payload import TOO_LARGE_BYTES_BODY as too_large
        from multidict import CIMultiDict as headers_type
    except ImportError:
        return public  # type: ignore[no-any-return]
    sample = public(b"{}")
    if (
        tuple(vars(sample)) != _BYTES_PAYLOAD_FIELDS
        or type(sample._headers) is not headers_type
        or list(sample._headers.items()) != [("Content-Type", "application/octet-stream")]
        or (sample._encoding, sample._filename, sample._value, sample._size)
        != (None, None, b"{}", 2)
    ):
        return public  # type: ignore[no-any-return]
    new = object.__new__
    headers = sample._headers  # each payload gets a copy of its own

    def bytes_payload(body: bytes) -> Any:
        size = len(body)
        if size > too_large:
            return public(body)
        made = new(public)
        made.__dict__ = {
            "_encoding": None,
            "_filename": None,
            "_headers": headers.copy(),
            "_value": body,
            "_size": size,
        }
        return made

    return bytes_payload


def _make_raw_byte_count() -> Callable[[Any], int]:
    try:
        from aiohttp import StreamReader as stream_reader
    except ImportError:
        stream_reader = None  # type: ignore[assignment, misc]
    if isinstance(getattr(stream_reader, "total_raw_bytes", None), property):
        return lambda reader: reader.total_raw_bytes
    # Unknown shape: the reader's decoded count, read where it is kept.
    return lambda reader: getattr(reader, "total_bytes", 0)


#: Bytes a response body's StreamReader has received so far, as sent.
raw_byte_count = _make_raw_byte_count()


def request_send_takes_connection(client_request: Any) -> bool:
    """Whether ``ClientRequest.send(self, conn)`` is the hook to override.

    aiohttp sends every request, and every redirect of it, through that
    method with the connection it got; without that shape vesk_http does
    not subclass ClientRequest, and uses aiohttp's own read limit instead.
    """
    send = getattr(client_request, "send", None)
    if send is None or not inspect.iscoroutinefunction(send):
        return False
    try:
        params = list(inspect.signature(send).parameters)
    except (TypeError, ValueError):
        return False
    return params == ["self", "conn"]


def sending_request_class(
    client_request: Any, connections: dict[Any, tuple[list[Any], int]], loop: Any
) -> Any:
    """A ClientRequest subclass that appends the connection each request is
    sent on to ``connections[task]`` (for the tasks listed there), or None
    when ``ClientRequest.send`` does not have the expected shape."""
    if not request_send_takes_connection(client_request):
        return None
    base_send = client_request.send
    current_task = asyncio.current_task

    class _WatchedRequest(client_request):  # type: ignore[misc]
        def send(self, conn: Any) -> Any:
            sending = connections.get(current_task(loop))
            if sending is not None:
                sending[0].append(conn)
            return base_send(self, conn)

    return _WatchedRequest
