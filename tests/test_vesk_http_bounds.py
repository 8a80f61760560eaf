"""vesk_http: bounds on error answers, slow headers, URLs and proxies."""

import asyncio
import gzip
import socket
import threading
import time
import tracemalloc

import pytest

import vesk_http
from http_server import PROXY_VARIABLES, Answer, call


@pytest.fixture(autouse=True)
def no_env_proxies(monkeypatch):
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)


def peak_memory_of(function):
    tracemalloc.start()
    try:
        result = function()
        return result, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


# -- error bodies ----------------------------------------------------------------


@pytest.mark.parametrize(
    "make_answer",
    [
        # 1 GiB offered in 64 KiB chunks.
        pytest.param(lambda: Answer(status=503, stream=(b"e" * 65536, 16384), content_type="text/plain"),
                     id="endless"),
        # 80 MiB that gzip packs into a few hundred KiB.
        pytest.param(lambda: Answer(status=500, body=gzip.compress(b"e" * (80 << 20), 1),
                                    headers={"Content-Encoding": "gzip"}, content_type="text/plain"),
                     id="compressed"),
        # 48 MiB with a Content-Length, under MAX_RESPONSE_BYTES.
        pytest.param(lambda: Answer(status=502, body=b"e" * (48 << 20), content_type="text/plain"),
                     id="content-length"),
    ],
)
def test_an_error_body_is_read_only_as_far_as_it_is_kept(server, make_answer):
    answer = make_answer()
    server.script(answer, Answer(json={"next": True}))
    result, peak = peak_memory_of(lambda: call(server.url, {"Authorization": "Bearer sk-err-0001"}))
    assert result["status"] == answer.status
    kept, marker = result["error"][:4096], result["error"][4096:]
    assert kept == "e" * 4096
    assert marker.startswith("... [the rest left out: not read past ")
    if len(answer.body) < 1 << 20:  # (a large body is the server's own memory)
        # A few times MAX_ERROR_CHARS and aiohttp's read buffers, not the body.
        assert peak < 4 << 20, peak
    assert call(server.url) == {"next": True}  # the connection was dropped, not the session
    if answer.stream is not None:
        server.stop()
        [written] = server.streamed
        assert written < 16384 // 8


@pytest.mark.parametrize(
    "body, content_type",
    [
        ("[" * 100_000 + "]" * 100_000, "application/json"),
        ('{"a": ' * 50_000 + "1" + "}" * 50_000, "application/json"),
        ('{"error": "cut short', "application/json"),
    ],
    ids=["nested-list", "nested-object", "not-json"],
)
def test_an_error_body_that_does_not_decode_keeps_its_status(server, monkeypatch, body, content_type):
    monkeypatch.setattr(vesk_http, "MAX_ERROR_CHARS", None)
    server.script(Answer(status=429, body=body, content_type=content_type))
    assert call(server.url) == {"status": 429, "error": body}


# -- READ_TIMEOUT while the headers arrive ----------------------------------------


@pytest.fixture
def trickling_server():
    """Answers every connection with headers one byte every 0.1 s (for at
    most 20 s), then a body."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.2)
    stop = threading.Event()
    answer = b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n' + b"X-Pad: " + b"p" * 200 + b"\r\n\r\n{}"

    def trickle(conn):
        with conn:
            for byte in answer:
                if stop.wait(0.1):
                    return
                try:
                    conn.sendall(bytes([byte]))
                except OSError:
                    return

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=trickle, args=(conn,), daemon=True).start()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/"
    stop.set()
    thread.join(5)
    listener.close()


def test_headers_trickled_byte_by_byte_are_cut_at_read_timeout(trickling_server, monkeypatch):
    monkeypatch.setattr(vesk_http, "READ_TIMEOUT", 0.6)
    start = time.monotonic()
    result = call(trickling_server)
    elapsed = time.monotonic() - start
    assert result["error"].startswith("SocketTimeoutError: no data from the server for READ_TIMEOUT = 0.6 s")
    # Not the longest silence (0.1 s here): the whole wait for the headers.
    assert 0.6 <= elapsed < 5


# -- URLs ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "url, shown",
    [
        ("localhost:8000/v1/chat/completions", "'localhost:8000/v1/chat/completions'"),
        ("ftp://127.0.0.1/file", "'ftp://127.0.0.1/file'"),
        ("", "''"),
        ("http://", "'http://'"),
        ("me:pw-hidden-77@localhost:8000/v1", "'***@localhost:8000/v1'"),
        ("ws://me:pw-hidden-77@host/x?y=1", "'ws://***@host/x?y=1'"),
        ("localhost/" + "a" * 200, "'localhost/" + "a" * 90 + "…'"),
        ("local\nhost", "'local\\nhost'"),
    ],
)
def test_a_url_that_is_not_http_says_what_was_given(url, shown):
    assert call(url) == {
        "status": None,
        "error": f"ValueError: expected an http:// or https:// URL, got {shown}",
    }


# -- SOCKS proxies fail closed ----------------------------------------------------------


@pytest.fixture
def listener():
    """A port that counts the connections made to it."""
    sock = socket.create_server(("127.0.0.1", 0))
    sock.setblocking(False)
    yield sock
    sock.close()


def connections_made(sock):
    count = 0
    while True:
        try:
            conn, _ = sock.accept()
        except BlockingIOError:
            return count
        conn.close()
        count += 1


@pytest.mark.parametrize(
    "variable, scheme, url_scheme",
    [
        ("ALL_PROXY", "socks5", "http"),
        ("all_proxy", "socks5h", "https"),
        ("HTTP_PROXY", "socks5h", "http"),
        ("HTTPS_PROXY", "socks4", "https"),
        ("https_proxy", "socks5", "https"),
    ],
)
def test_a_socks_proxy_fails_the_request_and_nothing_is_connected(
    server, listener, monkeypatch, variable, scheme, url_scheme
):
    proxy_port = listener.getsockname()[1]
    monkeypatch.setenv(variable, f"{scheme}://agent:sox-pass-31@127.0.0.1:{proxy_port}")
    url = f"{url_scheme}://127.0.0.1:{server.port}/v1"

    async def twice():
        first = await vesk_http.async_call_api(url, headers={}, payload={})
        return first, await vesk_http.async_call_api(url, headers={}, payload={})

    first, second = asyncio.run(twice())
    assert first == second
    assert first["status"] is None
    assert first["error"].startswith(
        f"UnsupportedProxyError: {variable} names a {scheme}:// proxy, which vesk_http cannot use"
    )
    assert "TRUST_ENV" in first["error"] and "sox-pass-31" not in first["error"]
    assert server.requests == []
    assert connections_made(listener) == 0


def test_a_socks_proxy_leaves_hosts_in_no_proxy_direct(server, monkeypatch):
    monkeypatch.setenv("ALL_PROXY", "socks5://127.0.0.1:1")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    server.script(Answer(json={"direct": True}))
    assert call(server.url) == {"direct": True}
