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
"""

from __future__ import annotations

import asyncio
import collections
import json as jsonlib
import shutil
import ssl
import subprocess
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional, Union

from aiohttp import web
from multidict import CIMultiDict

_NO_JSON = object()


@dataclass
class Answer:
    """One scripted answer.

    ``json`` (any value) is sent as ``application/json`` unless
    ``content_type`` says otherwise; else ``body`` (str or bytes) is sent as
    is.  ``delay`` waits that many seconds (cut short when the server stops)
    before answering.  ``drop`` closes the connection instead of answering.
    """

    status: int = 200
    json: Any = _NO_JSON
    body: Union[str, bytes] = b""
    content_type: Optional[str] = None
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    drop: bool = False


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

    def start(self) -> "ScriptedServer":
        ready = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            loop.set_exception_handler(_quiet_handler)
            self._loop = loop
            try:
                loop.run_until_complete(self._start())
            except BaseException as exc:  # report to the starting thread
                failure.append(exc)
                ready.set()
                loop.close()
                return
            ready.set()
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(self._runner.cleanup())
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.close()

        self._thread = threading.Thread(target=run, name="scripted-http", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        loop = self._loop
        loop.call_soon_threadsafe(self._stopping.set)
        loop.call_soon_threadsafe(loop.stop)
        self._thread.join(timeout=30)
        self._thread = None

    def __enter__(self) -> "ScriptedServer":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    # -- server side ------------------------------------------------------

    async def _start(self) -> None:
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
