"""vesk_http.async_call_api against a real server on 127.0.0.1."""

import asyncio
import copy
import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import types
from pathlib import Path

import aiohttp
import pytest

import vesk_http
from http_server import (
    Answer,
    ScriptedServer,
    call,
    client_ssl_context,
    make_self_signed_cert,
    server_ssl_context,
)

try:
    import uvloop
except ImportError:  # optional
    uvloop = None

needs_uvloop = pytest.mark.skipif(uvloop is None, reason="uvloop not installed")

SECRET_HEADERS = {"Authorization": "Bearer SECRET-123"}
SECRET_PAYLOAD = {"messages": [{"role": "user", "content": "PAYLOAD-SECRET"}]}
SECRETS = ("SECRET-123", "PAYLOAD-SECRET")

TIMEOUT_ERRORS = {"SocketTimeoutError", "ServerTimeoutError", "ConnectionTimeoutError", "TimeoutError"}


def error_class(result):
    assert result["status"] is None, result
    name, sep, _ = result["error"].partition(": ")
    assert sep, result
    return name


def wait_until(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def refused_url():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"http://127.0.0.1:{port}/v1/chat/completions"


@pytest.fixture(scope="module")
def tls_cert(tmp_path_factory):
    made = make_self_signed_cert(tmp_path_factory.mktemp("tls"))
    if made is None:
        pytest.skip("openssl not available to make a test certificate")
    return made


@pytest.fixture
def tls_server(tls_cert):
    with ScriptedServer(ssl_context=server_ssl_context(*tls_cert)) as srv:
        yield srv


# -- answers ---------------------------------------------------------------


def test_success_returns_body_and_sends_exact_request(server):
    answer = {"id": "cmpl-1", "choices": [{"message": {"content": "héllo ✓"}}]}
    server.script(Answer(json=answer))
    headers = {"Authorization": "Bearer k", "X-Trace": "t-1"}
    payload = {"model": "m", "messages": [{"role": "user", "content": "zürich ✓"}], "n": 2}
    headers_before, payload_before = copy.deepcopy(headers), copy.deepcopy(payload)

    result = call(server.url_for("/v1/chat/completions"), headers, payload)

    assert result == answer
    [req] = server.requests
    assert (req.method, req.path) == ("POST", "/v1/chat/completions")
    assert req.json() == payload
    assert req.headers["Authorization"] == "Bearer k"
    assert req.headers["X-Trace"] == "t-1"
    assert req.headers.getall("Content-Type") == ["application/json"]
    assert (headers, payload) == (headers_before, payload_before)


class Ratio(float):
    pass


def circular():
    items = []
    items.append(items)
    return {"messages": items}


@pytest.mark.parametrize(
    "payload",
    [
        {"t": "zürich ✓\u2028", "f": [1.5, -0.0, 1e300, Ratio(0.25)], 1: None, 2.5: True},
        {"t": "a lone \ud800"},
        ["a", {"b": ("c", 10**30)}],
        "just a str",
        {"n": float("nan")},
        {"x": object()},
        {("a", "b"): 1},
        circular(),
    ],
    ids=["mixed", "surrogate", "nested", "str", "nan", "object", "tuple-key", "circular"],
)
def test_payload_is_sent_as_json_dumps_writes_it(server, payload):
    server.script(Answer(json={}))
    result = call(server.url, {}, payload)
    try:
        expected = json.dumps(payload, ensure_ascii=False, allow_nan=False).encode("utf-8")
    except (TypeError, ValueError) as exc:
        assert result == {"status": None, "error": f"{type(exc).__name__}: {exc}"}
        assert server.requests == []
    else:
        assert result == {}
        assert server.requests[0].body == expected


def test_caller_content_type_is_kept_not_duplicated(server):
    server.script(Answer(json={}))
    call(server.url, {"content-type": "application/json; charset=utf-8"}, {"a": 1})
    assert server.requests[0].headers.getall("Content-Type") == [
        "application/json; charset=utf-8"
    ]


def test_read_only_inputs_are_enough(server):
    # Every retry gets the same objects: they must only ever be read.
    server.script(Answer(json={"ok": True}), Answer(status=503, body="busy"))
    headers = types.MappingProxyType({"Authorization": "Bearer k"})
    payload = {"messages": [{"role": "user", "content": "x"}]}
    before = copy.deepcopy(payload)
    assert call(server.url, headers, payload) == {"ok": True}
    assert call(server.url, headers, payload) == {"status": 503, "error": "busy"}
    assert payload == before


@pytest.mark.parametrize(
    "status, body, content_type, expected",
    [
        (200, b'{"a": [1, 2]}', "application/json", {"a": [1, 2]}),
        (201, b'{"a": 1}', "application/json", {"a": 1}),
        (200, b'{"a": 1}', "text/plain", {"a": 1}),
        (200, b'{"a": 1}', "text/html; charset=utf-8", {"a": 1}),
        (200, b'{"a": 1}', None, {"a": 1}),
        (200, '{"t": "é"}'.encode("latin-1"), "application/json; charset=latin-1", {"t": "é"}),
        (200, '{"t": "é"}'.encode("utf-8-sig"), "application/json", {"t": "é"}),
        (200, '{"t": "é"}'.encode("utf-8"), "application/json; charset=bogus-cs", {"t": "é"}),
    ],
)
def test_2xx_json_body_is_decoded_whatever_the_label(server, status, body, content_type, expected):
    server.script(Answer(status=status, body=body, content_type=content_type))
    assert call(server.url) == expected


@pytest.mark.parametrize("charset", ["utf-8", "UTF8"])
@pytest.mark.parametrize(
    "body",
    [
        '{"a": [1, "é"]}'.encode("utf-8"),
        b'{"a": 1} \t\r\n ',
        b' {"a": 1}',
        b'{"a": 1} x',
        b'{"a": ',
        b'{"\xed\xa0\x80": 1}',  # a lone surrogate: not UTF-8 read strictly
        b'{"a": "\xff"}',
    ],
)
def test_2xx_body_declared_utf8_reads_as_its_strict_text_decodes(server, charset, body):
    server.script(Answer(body=body, content_type=f"application/json; charset={charset}"))
    result = call(server.url)
    try:
        expected = json.JSONDecoder().decode(body.decode(charset))
    except ValueError as exc:  # UnicodeDecodeError or JSONDecodeError
        assert result["status"] is None
        assert result["error"].startswith(type(exc).__name__ + ": ")
        assert result["error"].endswith(str(exc))
    else:
        assert result == expected


@pytest.mark.parametrize(
    "body",
    [
        b'{"a": 1}\n',
        b'{"a": 1} \t\r\n ',
        b'{"a": 1} x',
        b'{"a": 1}{}',
        b'{"a": ',
        b'{"a": NaN, "b": -Infinity}',
        b'{"\xed\xa0\x80": 1}',  # a lone surrogate, as json.loads lets it through
        b'{"a": "\xff"}',
        '{"a": 1}'.encode("utf-16-le"),
    ],
)
def test_2xx_object_body_reads_as_json_loads_reads_it(server, body):
    server.script(Answer(body=body, content_type="application/json"))
    result = call(server.url)
    try:
        expected = json.loads(body)
    except ValueError as exc:
        assert result["status"] is None
        assert result["error"].startswith(type(exc).__name__ + ": ")
        assert result["error"].endswith(str(exc))
    else:
        assert result == expected


@pytest.mark.parametrize(
    "status, answer, expected_error",
    [
        (500, Answer(json={"error": {"message": "boom", "code": 7}}), {"error": {"message": "boom", "code": 7}}),
        (400, Answer(json=["bad", "request"]), ["bad", "request"]),
        (429, Answer(body="Too many requests, slow down", content_type="text/plain"), "Too many requests, slow down"),
        (503, Answer(body='{"error": "mislabelled"}', content_type="text/html"), {"error": "mislabelled"}),
        (502, Answer(body="<html>bad gateway</html>", content_type="text/html"), "<html>bad gateway</html>"),
        (404, Answer(), ""),
        (304, Answer(), ""),
    ],
)
def test_non_2xx_returns_status_and_decoded_error(server, status, answer, expected_error):
    answer.status = status
    server.script(answer)
    assert call(server.url) == {"status": status, "error": expected_error}


@pytest.mark.parametrize(
    "status, body, expected_class",
    [
        (200, "not json", "JSONDecodeError"),
        (200, "", "JSONDecodeError"),
        (204, "", "JSONDecodeError"),
        (200, "[1, 2]", "TypeError"),
        (200, "null", "TypeError"),
    ],
)
def test_2xx_without_json_object_is_a_failure(server, status, body, expected_class):
    server.script(Answer(status=status, body=body, content_type="application/json"))
    assert error_class(call(server.url)) == expected_class


@pytest.fixture
def status_line_server():
    """Answers each connection with ``status_line_server.line`` as its
    status line, a small JSON body, and a close."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.2)
    served = types.SimpleNamespace(url=f"http://127.0.0.1:{listener.getsockname()[1]}/", line=b"")
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            with conn:
                conn.recv(65536)
                conn.sendall(served.line + b"\r\nContent-Type: application/json\r\n"
                             b"Content-Length: 12\r\nConnection: close\r\n\r\n{\"e\": \"odd\"}")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield served
    stop.set()
    thread.join(5)
    listener.close()


@pytest.mark.parametrize("line", [b"HTTP/1.1 099 X", b"HTTP/1.1 000 X", b"HTTP/1.1 600 X", b"HTTP/1.1 999 Odd"])
def test_a_status_outside_100_to_599_is_a_protocol_failure(status_line_server, line):
    status_line_server.line = line
    result = call(status_line_server.url)
    assert error_class(result) == "ClientResponseError"
    assert f"status {int(line.split()[1])}: outside 100-599" in result["error"]


@pytest.mark.parametrize("line, status", [(b"HTTP/1.1 599 Edge", 599), (b"HTTP/1.1 418 Teapot", 418)])
def test_a_status_inside_the_range_keeps_its_answer(status_line_server, line, status):
    status_line_server.line = line
    assert call(status_line_server.url) == {"status": status, "error": {"e": "odd"}}


# -- transport failures ----------------------------------------------------


def test_refused_connection(refused_url):
    result = call(refused_url)
    assert error_class(result) == "ClientConnectorError"
    assert "Cannot connect" in result["error"]


def test_server_closing_the_connection(server):
    server.script(Answer(drop=True))
    assert error_class(call(server.url)) in {"ServerDisconnectedError", "ClientOSError"}


@pytest.mark.parametrize("how", ["module READ_TIMEOUT", "timeout= seconds", "TOTAL_TIMEOUT"])
def test_slow_answer_times_out(server, monkeypatch, how):
    server.script(Answer(json={"late": True}, delay=30))
    kwargs = {}
    if how == "module READ_TIMEOUT":
        monkeypatch.setattr(vesk_http, "READ_TIMEOUT", 0.2)
    elif how == "TOTAL_TIMEOUT":
        monkeypatch.setattr(vesk_http, "TOTAL_TIMEOUT", 0.2)
    else:
        kwargs["timeout"] = 0.2
    result = call(server.url, **kwargs)
    assert error_class(result) in TIMEOUT_ERRORS
    assert result["error"].split(": ", 1)[1]  # never an empty message
    assert len(server.requests) == 1


@pytest.mark.parametrize(
    "url, expected_class",
    [
        (None, "ValueError"),
        ("", "ValueError"),
        ("ftp://127.0.0.1/file", "ValueError"),
        ("file:///etc/passwd", "ValueError"),
        ("127.0.0.1:8080/v1/chat", "ValueError"),
        ("http://", "ValueError"),
        (8080, "TypeError"),
    ],
)
def test_unusable_url(url, expected_class):
    assert error_class(call(url)) == expected_class


def test_tls_is_verified(tls_server, tls_cert, monkeypatch):
    tls_server.default = Answer(json={"secure": True})
    result = call(tls_server.url)
    assert error_class(result) == "ClientConnectorCertificateError"
    assert tls_server.requests == []

    monkeypatch.setattr(vesk_http, "SSL_CONTEXT", client_ssl_context(tls_cert[0]))
    assert call(tls_server.url) == {"secure": True}


# -- secrets ---------------------------------------------------------------


@pytest.fixture(params=["refused", "timeout", "not json", "tls", "bad url"])
def failing_url(request, refused_url, server, monkeypatch):
    kind = request.param
    if kind == "refused":
        return refused_url
    if kind == "tls":
        return request.getfixturevalue("tls_server").url
    if kind == "bad url":
        # aiohttp quotes a URL it cannot parse; the key must not survive.
        return "http://[::1/v1?key=SECRET-123"
    if kind == "timeout":
        monkeypatch.setattr(vesk_http, "READ_TIMEOUT", 0.2)
        server.script(Answer(json={}, delay=30))
    else:
        server.script(Answer(body="oops"))
    return server.url


def test_failures_never_show_header_or_payload(failing_url):
    result = call(failing_url, dict(SECRET_HEADERS), copy.deepcopy(SECRET_PAYLOAD))
    assert result["status"] is None
    for secret in SECRETS:
        assert secret not in repr(result)


def test_header_values_are_masked_from_exception_text(server, monkeypatch):
    # Exceptions may carry request details (headers, URL) in their text.
    def leaky_request(session, method, url, *, headers, **options):
        raise RuntimeError(f"request to {url} with {headers!r} failed")

    monkeypatch.setattr(aiohttp.ClientSession, "request", leaky_request)
    result = call(
        server.url_for("/v1?api_key=QUERY-SECRET-9"),
        {**SECRET_HEADERS, "X-Api-Key": "sk-ALSO-SECRET"},
        SECRET_PAYLOAD,
    )
    assert error_class(result) == "RuntimeError"
    for secret in (*SECRETS, "QUERY-SECRET-9", "sk-ALSO-SECRET"):
        assert secret not in result["error"]
    assert "application/json" in result["error"]  # harmless headers stay readable


# -- cancellation ----------------------------------------------------------


def test_cancellation_propagates_and_session_survives(server):
    server.script(Answer(json={}, delay=30), Answer(json={"after": True}))

    async def main():
        task = asyncio.ensure_future(
            vesk_http.async_call_api(server.url, headers={}, payload={})
        )
        while not server.requests:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return await vesk_http.async_call_api(server.url, headers={}, payload={})

    assert asyncio.run(main()) == {"after": True}


def test_outer_wait_for_timeout_is_not_swallowed(server):
    server.script(Answer(json={}, delay=30))

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(
                vesk_http.async_call_api(server.url, headers={}, payload={}), 0.2
            )

    asyncio.run(main())


# -- connection reuse and session lifetime ---------------------------------


def _uvloop_run(coro):
    return uvloop.run(coro)


def _uvloop_installed_run(coro):
    policy = asyncio.get_event_loop_policy()
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    try:
        return asyncio.run(coro)
    finally:
        asyncio.set_event_loop_policy(policy)


RUNNERS = [
    pytest.param(asyncio.run, id="asyncio.run"),
    pytest.param(_uvloop_run, id="uvloop.run", marks=needs_uvloop),
    pytest.param(_uvloop_installed_run, id="uvloop-policy", marks=needs_uvloop),
]


@pytest.mark.parametrize("run", RUNNERS)
def test_one_connection_per_loop_closed_when_run_ends(server, run):
    server.default = lambda req: Answer(json={"n": req.json()["n"]})

    async def main():
        got = [
            await vesk_http.async_call_api(server.url, headers={}, payload={"n": n})
            for n in range(3)
        ]
        got += await asyncio.gather(
            *(vesk_http.async_call_api(server.url, headers={}, payload={"n": n}) for n in range(3, 20))
        )
        return got

    assert run(main()) == [{"n": n} for n in range(20)]
    ports = server.peer_ports
    assert len(set(ports[:3])) == 1  # sequential calls share one connection
    assert len(set(ports)) < len(ports)  # concurrent calls reuse pooled ones too
    # The session (and with it every connection) is closed when the run ends.
    assert wait_until(lambda: server.open_connections() == 0)

    run(main())
    assert not set(server.peer_ports[20:]) & set(ports)  # a new loop, new connections


def test_shared_session_keeps_no_cookies(server):
    server.script(
        Answer(json={}, headers={"Set-Cookie": "sid=from-first-answer; Path=/"}),
        Answer(json={}),
    )

    # By name: aiohttp's default jar would refuse cookies from a bare IP.
    url = f"http://localhost:{server.port}/"

    async def main():
        return [await vesk_http.async_call_api(url, headers={}, payload={}) for _ in range(2)]

    assert asyncio.run(main()) == [{}, {}]
    assert len(set(server.peer_ports)) == 1
    assert "Cookie" not in server.requests[1].headers


# -- whole-process behaviour (subprocesses) --------------------------------

_SCRIPT = textwrap.dedent(
    """
    import asyncio, json, ssl, sys
    import vesk_http

    url, runner, cafile = sys.argv[1], sys.argv[2], sys.argv[3]
    if cafile:
        vesk_http.SSL_CONTEXT = ssl.create_default_context(cafile=cafile)

    async def main():
        # The first call imports aiohttp on the loop; -X dev would log that
        # as a slow callback, which is not what this script looks for.
        asyncio.get_running_loop().slow_callback_duration = 60
        out = [await vesk_http.async_call_api(url, headers={"A": "b"}, payload={"n": n})
               for n in range(3)]
        out += await asyncio.gather(*(
            vesk_http.async_call_api(url, headers={}, payload={"n": n}) for n in range(5)))
        return out

    if runner == "asyncio.run":
        results = asyncio.run(main()) + asyncio.run(main())
    elif runner == "uvloop.run":
        import uvloop
        results = uvloop.run(main())
    elif runner == "uvloop-policy":
        import uvloop
        asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
        results = asyncio.run(main())
    elif runner == "closed-loop":
        # Loops closed without shutdown_asyncgens(): before a normal run, and
        # one more left behind at exit.
        loop = asyncio.new_event_loop()
        results = loop.run_until_complete(main())
        loop.close()
        results += asyncio.run(main())
        loop = asyncio.new_event_loop()
        results += loop.run_until_complete(main())
        loop.close()
    elif runner == "no-aiohttp":
        results = [asyncio.run(vesk_http.async_call_api(url, headers={}, payload={}))]
    print(json.dumps(results))
    """
)


def run_script(url, runner, cafile="", *, no_aiohttp=False, strict=True):
    package_root = Path(vesk_http.__file__).resolve().parent.parent
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(package_root), env.get("PYTHONPATH")) if p
    )
    env.pop("PYTHONWARNINGS", None)
    if no_aiohttp:
        code = 'import sys; sys.modules["aiohttp"] = None\n' + _SCRIPT
    else:
        code = _SCRIPT
    return subprocess.run(
        [sys.executable, "-X", "dev", *(["-W", "error"] if strict else []),
         "-c", code, url, runner, cafile],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize(
    "runner",
    [
        "asyncio.run",
        pytest.param("uvloop.run", marks=needs_uvloop),
        pytest.param("uvloop-policy", marks=needs_uvloop),
    ],
)
def test_process_ends_without_warnings(request, runner, tls):
    if tls:
        cert, _ = request.getfixturevalue("tls_cert")
        srv = request.getfixturevalue("tls_server")
        cafile = str(cert)
    else:
        srv, cafile = request.getfixturevalue("server"), ""
    srv.default = lambda req: Answer(json={"n": req.json()["n"]})

    proc = run_script(srv.url, runner, cafile)

    assert proc.stderr == ""
    assert proc.returncode == 0
    runs = 2 if runner == "asyncio.run" else 1
    assert json.loads(proc.stdout) == [{"n": n} for n in (0, 1, 2, 0, 1, 2, 3, 4)] * runs


def test_loop_closed_without_asyncgen_shutdown(server):
    server.default = lambda req: Answer(json={"n": req.json()["n"]})

    # Not strict: the connections such a loop leaves open are the loop
    # owner's leak and Python reports them; what must not appear is a
    # complaint about our session, connector or its keeper generator.
    proc = run_script(server.url, "closed-loop", strict=False)

    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [{"n": n} for n in (0, 1, 2, 0, 1, 2, 3, 4)] * 3
    for complaint in ("Unclosed client session", "Unclosed connector", "Exception ignored", "Error"):
        assert complaint not in proc.stderr
    ports = server.peer_ports
    batches = [set(ports[i : i + 8]) for i in range(0, 24, 8)]
    # Each loop had its own connections: nothing bound to a closed loop was reused.
    assert not (batches[0] & batches[1] or batches[1] & batches[2] or batches[0] & batches[2])


def test_import_and_failure_dict_without_aiohttp(server):
    proc = run_script(server.url, "no-aiohttp", no_aiohttp=True)
    assert proc.stderr == ""
    [result] = json.loads(proc.stdout)
    assert error_class(result) == "ModuleNotFoundError"
    assert server.requests == []
