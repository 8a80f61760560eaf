"""vesk_http on real networks: proxies, bounded answers, failure texts,
credentials in echoed errors, aclose()."""

import asyncio
import base64
import gzip
import json
import os
import socket
import subprocess
import sys
import textwrap
from pathlib import Path

import aiohttp
import pytest

import vesk_http
from http_server import PROXY_VARIABLES, Answer, ForwardingProxy, call


def error_parts(result):
    assert result["status"] is None, result
    name, sep, message = result["error"].partition(": ")
    assert sep, result
    return name, message


@pytest.fixture(autouse=True)
def no_env_proxies(monkeypatch):
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)


@pytest.fixture
def proxy():
    with ForwardingProxy() as prx:
        yield prx


@pytest.fixture
def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# -- proxies -----------------------------------------------------------------


@pytest.mark.parametrize(
    "env, trust_env, proxied",
    [
        ({"HTTP_PROXY": "{proxy}"}, True, True),
        ({"http_proxy": "{proxy}"}, True, True),
        ({"ALL_PROXY": "{proxy}"}, True, True),
        ({"http_proxy": "{proxy_hostport}"}, True, True),  # no scheme: http://
        ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "example.com, 127.0.0.1"}, True, False),
        ({"HTTP_PROXY": "{proxy}", "no_proxy": "*"}, True, False),
        ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "127.0.0.1:1"}, True, True),  # other port
        ({"HTTPS_PROXY": "{proxy}"}, True, False),  # for https:// URLs only
        ({"ALL_PROXY": "socks5://127.0.0.1:1", "NO_PROXY": "127.0.0.1"}, True, False),
        ({"HTTP_PROXY": "{proxy}"}, False, False),
    ],
)
def test_environment_proxies(server, proxy, monkeypatch, env, trust_env, proxied):
    for name, value in env.items():
        value = value.format(proxy=proxy.url, proxy_hostport=proxy.url.partition("://")[2])
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(vesk_http, "TRUST_ENV", trust_env)
    server.script(Answer(json={"ok": True}))
    url = server.url_for("/v1/chat?x=1")

    assert call(url, {"Authorization": "Bearer sk-live-1"}, {"n": 1}) == {"ok": True}

    [received] = server.requests
    assert (received.path, received.query, received.json()) == ("/v1/chat", "x=1", {"n": 1})
    assert received.headers["Authorization"] == "Bearer sk-live-1"
    if proxied:
        assert [(r.method, r.target) for r in proxy.requests] == [("POST", url)]
    else:
        assert proxy.requests == []


def test_proxy_credentials_go_to_the_proxy_only(server, proxy, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", proxy.url.replace("://", "://agent:pr0xy-pass@"))
    server.script(Answer(json={}))
    assert call(server.url) == {}
    [through] = proxy.requests
    scheme, _, encoded = through.headers["Proxy-Authorization"].partition(" ")
    assert (scheme, base64.b64decode(encoded)) == ("Basic", b"agent:pr0xy-pass")
    assert "Proxy-Authorization" not in server.requests[0].headers


def test_unreachable_proxy_fails_without_showing_its_password(monkeypatch, free_port):
    monkeypatch.setenv("HTTP_PROXY", f"http://agent:pr0xy-pass-77@127.0.0.1:{free_port}")
    result = call("http://api.example.invalid/v1")
    name, message = error_parts(result)
    assert name == "ClientProxyConnectionError"
    assert "pr0xy-pass-77" not in result["error"]


def test_env_proxies_are_read_once_per_loop(server, proxy, monkeypatch):
    server.default = Answer(json={})

    async def main():
        first = await vesk_http.async_call_api(server.url, headers={}, payload={})
        os.environ["HTTP_PROXY"] = proxy.url
        second = await vesk_http.async_call_api(server.url, headers={}, payload={})
        return first, second

    monkeypatch.setenv("HTTP_PROXY", "")
    assert asyncio.run(main()) == ({}, {})
    assert proxy.requests == []  # the loop's session had read the variables
    assert call(server.url) == {}  # a new loop reads them again
    assert len(proxy.requests) == 1


# -- bounded answers ------------------------------------------------------------


LIMIT = 64 * 1024
BIG_JSON = json.dumps({"text": "x" * (4 * LIMIT)}).encode()


@pytest.mark.parametrize(
    "answer, status",
    [
        pytest.param(Answer(body=BIG_JSON, content_type="application/json"), None, id="content-length"),
        pytest.param(Answer(status=500, body=BIG_JSON), 500, id="error-answer"),
        pytest.param(
            Answer(body=gzip.compress(BIG_JSON), headers={"Content-Encoding": "gzip"}),
            None,
            id="gzip-growing-past-it",
        ),
        pytest.param(Answer(stream=(b"x" * 1024, 4 * LIMIT // 1024)), None, id="chunked"),
    ],
)
def test_answer_over_the_limit_fails(server, monkeypatch, answer, status):
    monkeypatch.setattr(vesk_http, "MAX_RESPONSE_BYTES", LIMIT)
    server.script(answer, Answer(json={"next": True}))
    result = call(server.url)
    assert result["status"] == status
    name, _, message = result["error"].partition(": ")
    assert name == "ResponseTooLargeError"
    assert f"MAX_RESPONSE_BYTES = {LIMIT} bytes" in message
    assert call(server.url) == {"next": True}


def test_answer_at_the_limit_is_read(server, monkeypatch):
    monkeypatch.setattr(vesk_http, "MAX_RESPONSE_BYTES", len(BIG_JSON))
    server.script(Answer(body=BIG_JSON), Answer(stream=(BIG_JSON, 1)))
    assert call(server.url) == json.loads(BIG_JSON)
    assert call(server.url) == json.loads(BIG_JSON)


def test_endless_answer_is_not_read_to_its_end(server, monkeypatch):
    # 1 GiB offered in 64 KiB chunks: reading stops at the limit, so the
    # server can write little more than the limit and the socket buffers.
    monkeypatch.setattr(vesk_http, "MAX_RESPONSE_BYTES", 256 * 1024)
    server.script(Answer(stream=(b" " * 65536, 16384)))
    assert call(server.url)["error"].startswith("ResponseTooLargeError: ")
    server.stop()
    [written] = server.streamed
    assert written < 16384 // 4


@pytest.mark.parametrize(
    "answer, limit, expected",
    [
        # (error body, MAX_ERROR_CHARS, the error returned)
        (Answer(body="e" * 5000), 4096, "e" * 4096 + "... [904 more characters left out]"),
        (Answer(json={"error": "e" * 300}), 100,
         '{"error": "' + "e" * 89 + "... [213 more characters left out]"),
        # Not read on past what is kept: 4 bytes a character for 100 + 1.
        (Answer(json={"error": "e" * 5000}), 100,
         '{"error": "' + "e" * 89 + "... [the rest left out: not read past 404 bytes]"),
        (Answer(json={"error": "e" * 87}), 100, {"error": "e" * 87}),  # 100 characters
        (Answer(body="e" * 5000), None, "e" * 5000),
    ],
)
def test_long_error_bodies_are_cut(server, monkeypatch, answer, limit, expected):
    monkeypatch.setattr(vesk_http, "MAX_ERROR_CHARS", limit)
    answer.status = 503
    server.script(answer)
    assert call(server.url) == {"status": 503, "error": expected}


# -- failure texts -----------------------------------------------------------


@pytest.mark.parametrize(
    "answer, expected_class, expected_parts",
    [
        (
            Answer(body="<html><title>Sign in to the proxy</title></html>", content_type="text/html"),
            "JSONDecodeError",
            ["200 answer is not JSON", "Content-Type: text/html", "<title>Sign in to the proxy</title>"],
        ),
        (Answer(status=204), "JSONDecodeError", ["204 answer is not JSON", "the body is empty"]),
        (Answer(status=201, json=[1, 2]), "TypeError", ["201 answer", "got list"]),
    ],
)
def test_2xx_answer_that_is_no_json_object_says_what_came(server, answer, expected_class, expected_parts):
    server.script(answer)
    name, message = error_parts(call(server.url))
    assert name == expected_class
    for part in expected_parts:
        assert part in message


@pytest.fixture
def silent_listener():
    """A port that accepts TCP connections and never says a word."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(8)
        yield sock.getsockname()[1]


@pytest.mark.parametrize(
    "settings, kwargs, expected_class, expected_limit",
    [
        ({"READ_TIMEOUT": 0.2}, {}, "SocketTimeoutError", "READ_TIMEOUT = 0.2 s"),
        ({"TOTAL_TIMEOUT": 0.25}, {}, "TimeoutError", "TOTAL_TIMEOUT = 0.25 s"),
        ({}, {"timeout": 0.25}, "TimeoutError", "timeout = 0.25 s"),
        ({"CONNECT_TIMEOUT": 0.2}, {}, "ConnectionTimeoutError", "CONNECT_TIMEOUT = 0.2 s"),
    ],
)
def test_time_outs_name_the_limit(server, silent_listener, monkeypatch, settings, kwargs,
                                  expected_class, expected_limit):
    for name, value in settings.items():
        monkeypatch.setattr(vesk_http, name, value)
    if "CONNECT_TIMEOUT" in settings:
        # The TLS handshake is part of connecting; this listener never answers it.
        url = f"https://127.0.0.1:{silent_listener}/"
    else:
        server.script(Answer(json={}, delay=30))
        url = server.url
    name, message = error_parts(call(url, **kwargs))
    assert name == expected_class
    assert expected_limit in message


@pytest.mark.parametrize(
    "answer, connections",
    [
        # The headers come, then the body stops half-way.
        (Answer(stream=(b'{"a": ', 2), pause=30), 100),
        # No answer at all, with more requests than connections: the ones
        # waiting for a connection start their clock once they have one.
        (Answer(json={}, delay=30), 1),
    ],
)
def test_read_timeout_covers_every_request(server, monkeypatch, answer, connections):
    monkeypatch.setattr(vesk_http, "READ_TIMEOUT", 0.2)
    monkeypatch.setattr(vesk_http, "CONNECTION_LIMIT", connections)
    server.default = answer

    async def main():
        return await asyncio.gather(
            *(vesk_http.async_call_api(server.url, headers={}, payload={}) for _ in range(3))
        )

    for result in asyncio.run(main()):
        name, message = error_parts(result)
        assert name == "SocketTimeoutError"
        assert "READ_TIMEOUT = 0.2 s" in message


@pytest.mark.parametrize(
    "answer",
    [Answer(stream=(b'{"a": ', 2), pause=30), Answer(json={}, delay=30)],
    ids=["body", "headers"],
)
def test_a_cancel_in_the_turn_the_read_limit_runs_out_is_the_callers(server, monkeypatch, answer):
    # The caller's cancel comes right after the watch has acted on the same
    # silent request: it must reach the caller, not become a time-out.
    monkeypatch.setattr(vesk_http, "READ_TIMEOUT", 0.2)
    server.default = answer
    check = vesk_http._watch.ReadWatch._check
    cancelled = []

    def check_then_cancel(watch):
        now = watch.loop.time()
        silent = [t for t, (since, limit) in watch.pending.items() if now - since >= limit]
        check(watch)
        for task in silent:
            task.cancel()
            cancelled.append(task)

    monkeypatch.setattr(vesk_http._watch.ReadWatch, "_check", check_then_cancel)

    async def main():
        task = asyncio.ensure_future(
            vesk_http.async_call_api(server.url, headers={}, payload={})
        )
        with pytest.raises(asyncio.CancelledError):
            await task
        assert cancelled == [task]
        server.default = Answer(json={"after": True})
        return await asyncio.wait_for(
            vesk_http.async_call_api(server.url, headers={}, payload={}), 10
        )

    assert asyncio.run(main()) == {"after": True}


def test_waiting_for_a_connection_counts_against_total_timeout(server, monkeypatch):
    monkeypatch.setattr(vesk_http, "TOTAL_TIMEOUT", 0.3)
    monkeypatch.setattr(vesk_http, "CONNECTION_LIMIT", 1)
    server.default = Answer(json={}, delay=30)

    async def main():
        return await asyncio.gather(
            *(vesk_http.async_call_api(server.url, headers={}, payload={}) for _ in range(3))
        )

    for result in asyncio.run(main()):
        name, message = error_parts(result)
        assert name == "TimeoutError"
        assert "TOTAL_TIMEOUT = 0.3 s" in message


def test_cancelled_requests_give_their_connection_back(server, monkeypatch):
    monkeypatch.setattr(vesk_http, "CONNECTION_LIMIT", 1)
    server.script(Answer(json={}, delay=30))
    server.default = Answer(json={"after": True})

    async def main():
        def start():
            return asyncio.ensure_future(
                vesk_http.async_call_api(server.url, headers={}, payload={})
            )

        running, queued = start(), start()
        while not server.requests:
            await asyncio.sleep(0.01)
        for task in (queued, running):  # the waiting one first, then the one sent
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        return await asyncio.wait_for(
            vesk_http.async_call_api(server.url, headers={}, payload={}), 10
        )

    assert asyncio.run(main()) == {"after": True}


def test_a_body_that_keeps_coming_is_not_cut_by_read_timeout(server, monkeypatch):
    # 12 pieces 0.04 s apart (JSON may start with blanks): longer than the
    # limit in all, never silent for a tenth of it.
    monkeypatch.setattr(vesk_http, "READ_TIMEOUT", 0.4)
    server.script(Answer(stream=(b" ", 12), pause=0.04, body=b'{"ok": true}'))
    assert call(server.url) == {"ok": True}
    server.stop()  # the server's own account of what it sent is complete now
    assert server.streamed == [12]


def test_redirect_loop_says_so(server):
    server.default = lambda req: Answer(status=307, headers={"Location": "/again"})
    name, message = error_parts(call(server.url))
    assert name == "TooManyRedirects"
    assert "redirect loop" in message and "/again" in message


@pytest.mark.parametrize(
    "headers, named",
    [
        ({"X-Api-Key": "sk-live-123\r\nX-Injected: yes"}, "X-Api-Key"),
        ({"X-Trace": "trace-9\nX-Injected: yes"}, "X-Trace"),
        ({"Authorization": None}, "Authorization"),
        ({"X-Count": 12345}, "X-Count"),
    ],
)
def test_invalid_header_is_named_without_its_value(server, headers, named):
    result = call(server.url, headers)
    name, message = error_parts(result)
    assert name in ("ValueError", "TypeError")
    assert f'header "{named}"' in message
    value = next(iter(headers.values()))
    if isinstance(value, str):
        for piece in (value, value.split("\n")[0].strip(), "Injected"):
            assert piece not in message
    else:
        assert repr(value) not in message.replace(f"{type(value).__name__}", "")
    assert server.requests == []


# -- credentials ---------------------------------------------------------------


@pytest.mark.parametrize(
    "key, url, kept",
    [
        (None, None, "url is None; expected an http:// or https:// URL"),
        ("host", "refused", "Cannot connect to host"),
        ("http", "ftp://x", "expected an http:// or https:// URL"),
        ("Json", "not json", "JSONDecodeError"),
    ],
)
def test_short_or_word_like_keys_leave_the_text_alone(server, free_port, key, url, kept):
    if url == "refused":
        url = f"http://127.0.0.1:{free_port}/"
    elif url == "not json":
        server.script(Answer(body="Json? no"))
        url = server.url
    result = call(url, {"Authorization": f"Bearer {key}"})
    assert kept in result["error"]
    assert "***" not in result["error"]


CREDENTIAL_HEADERS = {
    "Authorization": "Bearer sk-bearer-0001",
    "Proxy-Authorization": "Basic cHJveHk6cGFzcw==",
    "X-Api-Key": "xak-0002",
    "api-key": "azure-0003",
    "X-Goog-Api-Key": "goog-0004",
    "X-Auth-Token": "tok-0005",
    "Cookie": "sid=cookie-0006",
}
PLAIN_HEADERS = {"X-Trace": "trace-77777", "User-Agent": "vesk-test/1.0"}
CREDENTIAL_URL = (
    "http://user:url-pass-0007@127.0.0.1:{port}/v1"
    "?model=m1&key=q-key-0008&api_key=q-apikey-0009&token=q-tok-0010"
    "&sig=q-sig-0011&signature=q-sign%2F0012&access_token=q-at-0013"
)
CREDENTIALS = [
    "sk-bearer-0001", "cHJveHk6cGFzcw==", "xak-0002", "azure-0003", "goog-0004",
    "tok-0005", "cookie-0006", "url-pass-0007", "q-key-0008", "q-apikey-0009",
    "q-tok-0010", "q-sig-0011", "q-sign/0012", "q-sign%2F0012", "q-at-0013",
]


def test_credentials_are_masked_wherever_an_exception_quotes_them(server, monkeypatch):
    def leaky_request(session, method, url, *, headers, **options):
        values = " ".join(str(v) for v in headers.values())
        raise RuntimeError(f"request to {url} ({yarl_form(url)}) with {values} failed")

    def yarl_form(url):
        from yarl import URL
        return str(URL(url))

    monkeypatch.setattr(aiohttp.ClientSession, "request", leaky_request)
    result = call(CREDENTIAL_URL.format(port=server.port), {**CREDENTIAL_HEADERS, **PLAIN_HEADERS})
    name, message = error_parts(result)
    assert name == "RuntimeError"
    for secret in CREDENTIALS:
        assert secret not in message
    for readable in ("trace-77777", "vesk-test/1.0", "model=m1", "application/json", "/v1"):
        assert readable in message


def echo_credentials(req):
    auth = req.headers["Authorization"]
    return {
        "error": {
            "message": f"Incorrect API key provided: {auth.split()[1]}",
            "details": [{"header": auth}, f"query was {req.query}", 401],
            "type": "invalid_request_error",
        }
    }


@pytest.mark.parametrize("as_json", [True, False], ids=["json", "text"])
def test_credentials_echoed_in_an_error_answer_are_masked(server, as_json):
    if as_json:
        server.script(lambda req: Answer(status=401, json=echo_credentials(req)))
    else:
        server.script(lambda req: Answer(
            status=401, body=json.dumps(echo_credentials(req))[:-1], content_type="text/plain"))
    url = server.url_for("/v1?key=q-key-0008")
    result = call(url, {"Authorization": "Bearer sk-bearer-0001"})

    assert result["status"] == 401
    shown = json.dumps(result["error"])
    for secret in ("sk-bearer-0001", "q-key-0008"):
        assert secret not in shown
    if as_json:
        assert result["error"] == {
            "error": {
                "message": "Incorrect API key provided: ***",
                "details": [{"header": "***"}, "query was key=***", 401],
                "type": "invalid_request_error",
            }
        }
    else:
        assert result["error"].startswith('{"error": {"message": "Incorrect API key provided: ***"')


def test_headers_are_not_left_in_the_callers_frame(server, monkeypatch):
    # What a traceback that records frame locals would show while the
    # request runs.
    seen = {}

    def inspecting_request(session, method, url, *, headers, **options):
        caller = sys._getframe(1)
        seen["locals"] = dict(caller.f_locals)
        raise RuntimeError("stop here")

    monkeypatch.setattr(aiohttp.ClientSession, "request", inspecting_request)
    headers = {"Authorization": "Bearer sk-bearer-0001"}
    call(server.url, headers)
    assert seen["locals"]
    assert all(value is not headers for value in seen["locals"].values())
    assert "sk-bearer-0001" not in repr(seen["locals"])


# -- aclose and the import ------------------------------------------------------


def test_aclose_closes_the_loops_connections(server):
    server.default = Answer(json={})

    async def main():
        await vesk_http.aclose()  # nothing open yet: nothing to do
        await vesk_http.async_call_api(server.url, headers={}, payload={})
        await vesk_http.aclose()
        closed = server.open_connections() == 0 or await wait_closed()
        after = await vesk_http.async_call_api(server.url, headers={}, payload={})
        return closed, after

    async def wait_closed():
        for _ in range(500):
            await asyncio.sleep(0.01)
            if server.open_connections() == 0:
                return True
        return False

    assert asyncio.run(main()) == (True, {})
    first, second = server.peer_ports
    assert first != second


def test_aiohttp_is_imported_with_the_module():
    package_root = Path(vesk_http.__file__).resolve().parent.parent
    code = textwrap.dedent(
        """
        import sys
        import vesk_http
        print("aiohttp" in sys.modules)
        """
    )
    env = {**os.environ, "PYTHONPATH": str(package_root)}
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, timeout=60)
    assert (proc.stdout, proc.stderr) == ("True\n", "")
