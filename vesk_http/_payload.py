"""What goes on the wire: the JSON body of a request.

The payload is serialised as ``json.dumps(payload, ensure_ascii=False,
allow_nan=False)`` writes it, less the top-level members that
``OMIT_FIELDS`` and the :func:`omit_fields` contexts around the request
name (for a payload that is a JSON object; any other is sent as it is).
The caller's payload is only read: an omission is made on a shallow copy.
"""

from __future__ import annotations

import contextlib
import contextvars
from typing import Any, Callable, Iterator

import vesk_http as _settings

from . import _compat

#: The payload's JSON text (see _compat).
encode = _compat.encode

# The names that the omit_fields contexts of the running context add.
omitted: contextvars.ContextVar[tuple[str, ...]] = contextvars.ContextVar(
    "vesk_http_omitted_fields", default=()
)


@contextlib.contextmanager
def omit_fields(*names: str) -> Iterator[None]:
    """Leave the top-level members ``names`` out of the JSON body of the
    requests made inside the context (and in tasks created inside it),
    besides those of ``OMIT_FIELDS`` and of any context around this one.
    The payload object passed is never changed; a payload that is not a
    JSON object, or that has no such member, is sent as it is."""
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"omit_fields takes member names as str, got {type(name).__name__}")
    token = omitted.set(omitted.get() + names)
    try:
        yield
    finally:
        omitted.reset(token)


def without_omitted(payload: Any) -> Any:
    """``payload``, or a copy of it less the members that OMIT_FIELDS and
    the running context's omit_fields name (asked only when either names
    one: a request with nothing to omit is spared the call)."""
    if not isinstance(payload, dict):
        return payload
    setting = _settings.OMIT_FIELDS
    names = set(omitted.get())
    names.update((setting,) if isinstance(setting, str) else setting or ())
    if not any(name in payload for name in names):
        return payload
    return {key: value for key, value in payload.items() if key not in names}


def _public_bytes_payload(body: bytes) -> Any:
    import aiohttp

    return aiohttp.BytesPayload(body)


#: aiohttp's BytesPayload for a request body (see _compat); set by
#: :func:`use_aiohttp` once aiohttp is imported.
bytes_payload: Callable[[bytes], Any] = _public_bytes_payload


def use_aiohttp(module: Any) -> None:
    global bytes_payload
    bytes_payload = _compat.make_bytes_payload(module)
