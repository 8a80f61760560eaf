"""A scripted HTTP(S) server on 127.0.0.1 for tests.

The server runs aiohttp.web on its own event loop in a background thread, so
the code under test can use ``asyncio.run`` (or a subprocess) freely.  Each
request is recorded and answered with the next scripted :class:`Answer`::

    with ScriptedServer() as server:
        server.script(Answer(json={"ok": True}), Answer(status=500))
        ...  # make requests to server.url
        assert server.requests[0].json() == {...}

When the script runs out, requests get ``ScriptedServer.default`` (a 500 with
a text body unless changed), so an unexpected extra request is visible.

:class:`ForwardingProxy` is a plain HTTP proxy on 127.0.0.1 that records the
requests passing through it.  Importing this module puts the loopback
addresses into ``NO_PROXY`` when the environment names a proxy, so the test
servers are reached directly whatever proxy the machine is set up with.
"""

from __future__ import annotations

import asyncio
import collections
import json as jsonlib
import os
import shutil
import ssl
import subprocess
import sys
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional, Union
from urllib.parse import urlsplit

from aiohttp import web
from multidict import CIMultiDict

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
try:
    from standin import StandIn
finally:
    del sys.path[0]

_NO_JSON = object()


def call(url, headers=None, payload=None, **kwargs):
    """vesk_http.async_call_api(url, ...) run to its end on a loop of its own."""
    import vesk_http

    return asyncio.run(
        vesk_http.async_call_api(
            url,
            headers={} if headers is None else headers,
            payload={} if payload is None else payload,
            **kwargs,
        )
    )


@dataclass
class Answer:
    """One scripted answer.

    ``json`` (any value) is sent as ``application/json`` unless
    ``content_type`` says otherwise; else ``body`` (str or bytes) is sent as
    is.  ``delay`` waits that many seconds (cut short when the server stops)
    before answering.  ``drop`` closes the connection instead of answering.
    ``stream`` (chunk, count) sends the body as ``count`` chunks without a
    Content-Length, ``pause`` seconds apart, then ``body`` if any; the server
    records in ``streamed`` how many chunks it wrote before the client went
    away.
    """

    status: int = 200
    json: Any = _NO_JSON
    body: Union[str, bytes] = b""
    content_type: Optional[str] = None
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    drop: bool = False
    stream: Optional[tuple[bytes, int]] = None
    pause: float = 0.0


@dataclass(frozen=True)
class Received:
    """A request as the server saw it."""

    method: str
    path: str
    query: str
    headers: CIMultiDict
    body: bytes
    peer_port: int
    transport: Any = field(default=None, compare=False, repr=False)

    def json(self) -> Any:
        return jsonlib.loads(self.body)


AnswerSource = Union[Answer, Callable[[Received], Answer]]


class ScriptedServer:
    """Threaded aiohttp.web server answering from a script; see module doc."""

    def __init__(self, *, ssl_context: Optional[ssl.SSLContext] = None):
        self._ssl_context = ssl_context
        self._script: collections.deque = collections.deque()
        self.default: AnswerSource = Answer(
            status=500, body="no scripted answer left", content_type="text/plain"
        )
        self.requests: list[Received] = []
        self.streamed: list[int] = []
        self.port: Optional[int] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._stopping: Optional[asyncio.Event] = None
        self._runner: Optional[web.AppRunner] = None

    @property
    def url(self) -> str:
        scheme = "https" if self._ssl_context else "http"
        return f"{scheme}://127.0.0.1:{self.port}/"

    def url_for(self, path: str) -> str:
        return self.url + path.lstrip("/")

    def script(self, *answers: AnswerSource) -> None:
        """Queue answers (or callables making one from the Received)."""
        self._script.extend(answers)

    @property
    def peer_ports(self) -> list[int]:
        return [r.peer_port for r in self.requests]

    def open_connections(self) -> int:
        """How many connections that carried a request are still open."""
        transports = {id(r.transport): r.transport for r in self.requests}
        return sum(1 for t in transports.values() if not t.is_closing())

    # -- lifetime ---------------------------------------------------------

    # The stand-in endpoint's start-up (examples/standin.py): aiohttp.web on
    # a loop of its own in a background thread, from _start below.
    start = StandIn.start
    stop = StandIn.stop
    __enter__ = StandIn.__enter__
    __exit__ = StandIn.__exit__

    # -- server side ------------------------------------------------------

    async def _start(self) -> None:
        asyncio.get_running_loop().set_exception_handler(_quiet_handler)
        self._stopping = asyncio.Event()
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, shutdown_timeout=2.0)
        await self._runner.setup()
        site = web.TCPSite(
            self._runner, "127.0.0.1", 0, ssl_context=self._ssl_context
        )
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        received = Received(
            method=request.method,
            path=request.path,
            query=request.query_string,
            headers=CIMultiDict(request.headers),
            body=await request.read(),
            peer_port=request.transport.get_extra_info("peername")[1],
            transport=request.transport,
        )
        self.requests.append(received)
        source = self._script.popleft() if self._script else self.default
        answer = source(received) if callable(source) else source

        if answer.delay:
            try:
                await asyncio.wait_for(self._stopping.wait(), answer.delay)
            except asyncio.TimeoutError:
                pass
        if answer.drop:
            request.transport.close()
            raise asyncio.CancelledError()

        if answer.stream is not None:
            return await self._stream(request, answer)

        if answer.json is not _NO_JSON:
            body = jsonlib.dumps(answer.json).encode("utf-8")
            content_type = answer.content_type or "application/json"
        else:
            body = answer.body
            if isinstance(body, str):
                body = body.encode("utf-8")
            content_type = answer.content_type
        response = web.Response(status=answer.status, body=body, headers=answer.headers)
        if content_type is not None:
            response.headers["Content-Type"] = content_type
        elif "Content-Type" not in answer.headers:
            # aiohttp would label a bare body application/octet-stream.
            response.headers.popall("Content-Type", None)
        return response


    async def _stream(self, request: web.Request, answer: Answer) -> web.StreamResponse:
        chunk, count = answer.stream
        response = web.StreamResponse(status=answer.status, headers=answer.headers)
        response.content_type = answer.content_type or "application/json"
        response.enable_chunked_encoding()
        await response.prepare(request)
        written = 0
        try:
            for _ in range(count):
                if written and answer.pause:
                    try:
                        await asyncio.wait_for(self._stopping.wait(), answer.pause)
                    except asyncio.TimeoutError:
                        pass
                await response.write(chunk)
                written += 1
            if answer.body:
                await response.write(
                    answer.body.encode() if isinstance(answer.body, str) else answer.body
                )
            await response.write_eof()
        except (ConnectionError, RuntimeError):
            pass  # the client hung up
        finally:
            self.streamed.append(written)
        return response


def _quiet_handler(loop: asyncio.AbstractEventLoop, context: dict) -> None:
    # Clients that hang up or refuse our certificate are part of the tests.
    if isinstance(context.get("exception"), (ConnectionError, ssl.SSLError)):
        return
    loop.default_exception_handler(context)


# -- TLS helpers -----------------------------------------------------------


def make_self_signed_cert(directory: Path) -> Optional[tuple[Path, Path]]:
    """Write a self-signed certificate for 127.0.0.1; None without openssl."""
    openssl = shutil.which("openssl")
    if openssl is None:
        return None
    cert, key = Path(directory) / "cert.pem", Path(directory) / "key.pem"
    subprocess.run(
        [
            openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
            "-keyout", str(key), "-out", str(cert), "-days", "2",
            "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1",
        ],
        check=True,
        capture_output=True,
    )
    return cert, key


def server_ssl_context(cert: Path, key: Path) -> ssl.SSLContext:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(str(cert), str(key))
    return context


def client_ssl_context(cert: Path) -> ssl.SSLContext:
    """A verifying client context that trusts ``cert``."""
    return ssl.create_default_context(cafile=str(cert))


# -- a forwarding proxy ----------------------------------------------------


@dataclass(frozen=True)
class Proxied:
    """A request as the proxy saw it: ``target`` is the absolute URL."""

    method: str
    target: str
    headers: CIMultiDict


class ForwardingProxy:
    """An HTTP proxy on 127.0.0.1 for absolute-form requests (no CONNECT).

    Each request is recorded in ``requests``, sent on to its target without
    the Proxy-* headers, and the answer relayed back; one request per
    connection.
    """

    def __init__(self) -> None:
        self.requests: list[Proxied] = []
        self.port: Optional[int] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._server: Optional[asyncio.AbstractServer] = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self) -> "ForwardingProxy":
        ready = threading.Event()

        def run() -> None:
            loop = asyncio.new_event_loop()
            loop.set_exception_handler(_quiet_handler)
            self._loop = loop

            async def start() -> None:
                self._server = await asyncio.start_server(self._handle, "127.0.0.1", 0)
                self.port = self._server.sockets[0].getsockname()[1]

            loop.run_until_complete(start())
            ready.set()
            try:
                loop.run_forever()
            finally:
                self._server.close()
                loop.run_until_complete(self._server.wait_closed())
                loop.close()

        self._thread = threading.Thread(target=run, name="forwarding-proxy", daemon=True)
        self._thread.start()
        ready.wait()
        return self

    def __exit__(self, *exc_info) -> None:
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=30)

    async def _handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            line = await reader.readline()
            if not line:
                return
            method, target, _ = line.decode("latin-1").split()
            headers = CIMultiDict()
            while True:
                line = await reader.readline()
                if line in (b"\r\n", b"\n", b""):
                    break
                name, _, value = line.decode("latin-1").partition(":")
                headers.add(name.strip(), value.strip())
            body = await reader.readexactly(int(headers.get("Content-Length", "0")))
            self.requests.append(Proxied(method, target, headers))

            parts = urlsplit(target)
            up_reader, up_writer = await asyncio.open_connection(parts.hostname, parts.port)
            path = parts.path + (f"?{parts.query}" if parts.query else "")
            lines = [f"{method} {path} HTTP/1.1"]
            for name, value in headers.items():
                if not name.lower().startswith("proxy-") and name.lower() != "connection":
                    lines.append(f"{name}: {value}")
            lines.append("Connection: close")
            up_writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
            answer = await up_reader.read()
            up_writer.close()
            writer.write(answer)
            await writer.drain()
        finally:
            writer.close()


PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


def _keep_env_proxies_off_loopback() -> None:
    names = [n for v in PROXY_VARIABLES for n in (v, v.upper())]
    if not any(os.environ.get(n) for n in names if not n.lower().startswith("no_")):
        return
    for name in ("no_proxy", "NO_PROXY"):
        listed = [e for e in os.environ.get(name, "").split(",") if e.strip()]
        os.environ[name] = ",".join(listed + ["127.0.0.1", "localhost", "::1"])


_keep_env_proxies_off_loopback()
