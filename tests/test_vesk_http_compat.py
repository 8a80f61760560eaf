"""The private interfaces vesk_http relies on still have the shape it uses.

Each test here fails when a newer Python or aiohttp changes one of them, so
the module's public fallback is never taken unnoticed; the fallbacks
themselves are checked against a real server.
"""

import asyncio
import inspect
import json
import json.encoder
import math

import aiohttp
import pytest

import vesk_http
from vesk_http import _compat
from http_server import Answer, call

PAYLOADS = [
    {"model": "m", "messages": [{"role": "user", "content": "你好 \u2028 \"q\" \\"}], "t": 0.1},
    [1, 2.5, None, True, "x"],
    "text",
]


@pytest.mark.parametrize("payload", PAYLOADS)
def test_the_c_encoder_takes_nine_arguments_and_writes_what_json_writes(payload):
    assert json.encoder.c_make_encoder is not None, "json.encoder.c_make_encoder is gone"
    assert _compat.c_make_encoder is json.encoder.c_make_encoder
    expected = json.JSONEncoder(ensure_ascii=False, allow_nan=False).encode(payload)
    assert _compat.encode(payload) == expected


@pytest.mark.parametrize("bad", [math.nan, {"k": object()}, {(1, 2): 1}])
def test_the_c_encoder_fails_as_json_does(bad):
    with pytest.raises(Exception) as expected:
        json.JSONEncoder(ensure_ascii=False, allow_nan=False).encode(bad)
    with pytest.raises(type(expected.value)) as got:
        _compat.encode(bad)
    assert str(got.value) == str(expected.value)


def test_the_decoder_has_its_scanner():
    decoder = json.JSONDecoder()
    scan_once = getattr(decoder, "scan_once", None)
    assert scan_once is not None, "JSONDecoder.scan_once is gone"
    assert scan_once('{"a": [1, 2]} tail', 0) == ({"a": [1, 2]}, 13)
    assert type(_compat.scan_once) is type(scan_once)  # not the fallback
    with pytest.raises(StopIteration) as stopped:
        scan_once("   ", 1)
    assert stopped.value.value == 1
    with pytest.raises(json.JSONDecodeError):
        scan_once('{"a" 1}', 0)


def test_asyncio_marks_a_loop_whose_async_generators_were_shut_down():
    async def probe():
        return _compat.tracks_asyncgens(asyncio.get_running_loop())

    loop = asyncio.new_event_loop()
    try:
        assert hasattr(loop, "_asyncgens_shutdown_called"), "the loop's shutdown flag is gone"
        assert loop.run_until_complete(probe()) is True
        loop.run_until_complete(loop.shutdown_asyncgens())
        assert loop._asyncgens_shutdown_called is True
        assert loop.run_until_complete(probe()) is False
    finally:
        loop.close()


def test_aiohttp_counts_a_bodys_raw_bytes(server):
    assert isinstance(aiohttp.StreamReader.total_raw_bytes, property), (
        "aiohttp's StreamReader.total_raw_bytes is gone"
    )
    server.script(Answer(json={"n": "x" * 1000}))

    async def main():
        async with aiohttp.ClientSession() as session:
            async with session.post(server.url) as resp:
                await resp.read()
                return _compat.raw_byte_count(resp.content), resp.content_length

    counted, length = asyncio.run(main())
    assert counted == length > 1000


def test_aiohttp_sends_a_request_through_its_send_method(server):
    assert _compat.request_send_takes_connection(aiohttp.ClientRequest), (
        "aiohttp's ClientRequest.send(self, conn) has changed: "
        f"{inspect.signature(aiohttp.ClientRequest.send)}"
    )
    connections = {}
    server.script(Answer(status=307, headers={"Location": "/next"}), Answer(json={}))

    async def main():
        loop = asyncio.get_running_loop()
        connections[asyncio.current_task()] = ([], 0)
        request_class = _compat.sending_request_class(aiohttp.ClientRequest, connections, loop)
        async with aiohttp.ClientSession(request_class=request_class) as session:
            async with session.post(server.url) as resp:
                await resp.read()
        [(sent_on, _)] = connections.values()
        return sent_on

    sent_on = asyncio.run(main())
    assert len(sent_on) == 2  # the request and its redirect
    assert all(isinstance(conn, aiohttp.connector.Connection) for conn in sent_on)


def test_a_request_class_whose_send_has_another_shape_is_not_subclassed():
    class Other(aiohttp.ClientRequest):
        async def send(self, conn, extra=None):  # pragma: no cover - never sent
            raise AssertionError

    assert _compat.sending_request_class(Other, {}, None) is None


def test_a_bytes_payload_is_made_with_the_fields_aiohttp_gives_one(server):
    made = _compat.make_bytes_payload(aiohttp)
    assert made is not aiohttp.BytesPayload, (
        f"aiohttp's BytesPayload holds other fields now: {vars(aiohttp.BytesPayload(b'{}'))}"
    )
    for body in (b"", b'{"a": 1}', bytearray(b"[1]")):
        fast, public = made(body), aiohttp.BytesPayload(body)
        assert type(fast) is type(public) and vars(fast) == vars(public)
    assert made(b"{}").headers is not made(b"{}").headers  # a copy each
    server.script(Answer(json={}))

    async def main():
        async with aiohttp.ClientSession() as session:
            data = made(b'{"k": 2}')
            async with session.post(server.url, data=data, headers={"Content-Type": "application/json"}) as resp:
                await resp.read()

    asyncio.run(main())
    [received] = server.requests
    assert received.body == b'{"k": 2}'
    assert received.headers["Content-Type"] == "application/json"
    # A body over aiohttp's large-body limit is BytesPayload's, warning included.
    with pytest.warns(ResourceWarning):
        large = made(b"x" * (aiohttp.payload.TOO_LARGE_BYTES_BODY + 1))
    assert large.size == aiohttp.payload.TOO_LARGE_BYTES_BODY + 1


def test_a_bytes_payload_of_another_shape_is_made_by_aiohttp():
    class Other(aiohttp.BytesPayload):
        def __init__(self, value, *args, **kwargs):
            super().__init__(value, *args, **kwargs)
            self._extra = True

    class Http:
        BytesPayload = Other

    assert _compat.make_bytes_payload(Http) is Other


# -- the fallbacks ------------------------------------------------------------


def test_the_module_works_on_the_public_fallbacks(server, monkeypatch):
    encoder = json.JSONEncoder(ensure_ascii=False, allow_nan=False)
    monkeypatch.setattr(vesk_http._payload, "encode", encoder.encode)
    monkeypatch.setattr(vesk_http._body, "_scan_once", json.JSONDecoder().raw_decode)
    monkeypatch.setattr(vesk_http._payload, "bytes_payload", aiohttp.BytesPayload)
    monkeypatch.setattr(_compat, "raw_byte_count", lambda reader: reader.total_bytes)
    monkeypatch.setattr(_compat, "request_send_takes_connection", lambda cls: False)
    monkeypatch.setattr(vesk_http, "READ_TIMEOUT", 0.3)
    server.script(
        Answer(json={"ok": [1, 2]}),
        Answer(body='{"a": ', content_type="application/json"),
        Answer(json={}, delay=30),
    )
    assert call(server.url, payload=PAYLOADS[0]) == {"ok": [1, 2]}
    assert json.loads(server.requests[0].body) == PAYLOADS[0]
    assert call(server.url)["error"].startswith("JSONDecodeError: ")
    assert call(server.url)["error"].startswith("SocketTimeoutError: ")
