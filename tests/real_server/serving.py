"""A real OpenAI-compatible server for the tests and the benchmark:
``transformers serve MODEL`` on a free port of 127.0.0.1, in a process
group of its own, stopped with the whole group.

The model comes from the model hub (or the local hub cache) when the server
starts; the ``HF_HUB_*`` variables of the environment reach the server as
they are. The server is the ``transformers`` command beside the running
interpreter (the ``server`` extra installs it), or the one named by
``VESK_TRANSFORMERS``.
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass

DEFAULT_MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"

# torch takes one thread per core by default; on a machine shared with other
# work its threads then wait on each other, and one short answer of the
# 135M model took over a minute instead of under one second. A few threads
# are as fast on an idle machine.
DEFAULT_THREADS = "4"


class ServerError(RuntimeError):
    """The server did not start or did not answer in time; the message says
    why and ends with the last lines of its log."""


@dataclass
class Server:
    model: str
    port: int
    process: subprocess.Popen
    log_path: str
    started_in: float = 0.0

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def url(self):
        """The chat-completions URL."""
        return f"{self.base_url}/v1/chat/completions"

    def log_tail(self, lines=25):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as src:
                text = src.read()
        except OSError:
            return ""
        # progress bars redraw with carriage returns: keep the last state
        shown = [line.rpartition("\r")[2] for line in text.splitlines()]
        return "\n".join(shown[-lines:])


def transformers_command():
    named = os.environ.get("VESK_TRANSFORMERS")
    if named:
        return named
    beside = os.path.join(os.path.dirname(sys.executable), "transformers")
    if os.access(beside, os.X_OK):
        return beside
    found = shutil.which("transformers")
    if found:
        return found
    raise ServerError(
        "the `transformers` command is not installed beside this Python "
        f"({sys.executable}) nor on PATH: install the package's `server` extra "
        "(bash scripts/test-server.sh builds an environment with it)")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _health(server, timeout=2.0):
    try:
        with urllib.request.urlopen(f"{server.base_url}/health", timeout=timeout) as resp:
            return resp.status == 200
    except (OSError, ValueError):
        return False


def _failure_text(server, what):
    tail = server.log_tail()
    text = f"transformers serve {server.model}: {what}"
    lowered = tail.lower()
    if any(sign in lowered for sign in ("repositorynotfound", "404 client error",
                                        "403 client error", "gatedrepo",
                                        "cannot find the requested files",
                                        "couldn't connect", "connection error",
                                        "localentrynotfound", "max retries exceeded")):
        text += (f"; the model {server.model} could not be downloaded from the model hub "
                 "(check the network and the HF_HUB_* / HF_ENDPOINT settings, or put the "
                 "model in the hub cache first)")
    return f"{text}\n--- last lines of {server.log_path} ---\n{tail}"


def stop(server, grace=20.0):
    """Ends the server's process group: SIGTERM, then SIGKILL after
    `grace` seconds."""
    proc = server.process
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    else:
        # the leader has gone; anything it started may not have
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)


def start(model=DEFAULT_MODEL, log_path=None, timeout=None, threads=None, extra_args=()):
    """Starts the server and returns its Server once /health answers. The
    wait covers the model's download: `timeout` seconds (default
    $VESK_SERVER_TIMEOUT, else 900). Raises ServerError when the server
    ends before it is ready or is not ready in time; it is stopped then."""
    if timeout is None:
        timeout = float(os.environ.get("VESK_SERVER_TIMEOUT", "900"))
    if log_path is None:
        log_path = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                f"transformers-serve-{os.getpid()}-{time.monotonic_ns()}.log")
    env = dict(os.environ)
    threads = threads or os.environ.get("VESK_SERVER_THREADS") or DEFAULT_THREADS
    env["OMP_NUM_THREADS"] = str(threads)
    env.setdefault("TOKENIZERS_PARALLELISM", "false")
    command = [transformers_command(), "serve", model, "--host", "127.0.0.1",
               "--log-level", "warning", *extra_args]
    began = time.monotonic()
    for _ in range(3):  # another program may take the port between bind and listen
        server = _launch(command, model, log_path, env)
        try:
            if _wait_ready(server, began, timeout):
                server.started_in = time.monotonic() - began
                return server
        except BaseException:
            stop(server)
            raise
    raise ServerError(_failure_text(server, "no free port could be taken"))


def _launch(command, model, log_path, env):
    port = free_port()
    with open(log_path, "w", encoding="utf-8") as log:
        process = subprocess.Popen([*command, "--port", str(port)], stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT, env=env,
                                   start_new_session=True)
    return Server(model, port, process, log_path)


def _wait_ready(server, began, timeout):
    """True once the server answers; False when it ended because its port
    was taken; ServerError when it ended otherwise or took too long."""
    while not _health(server):
        if server.process.poll() is not None:
            if "address already in use" in server.log_tail().lower():
                return False
            raise ServerError(_failure_text(
                server, f"the server ended with status {server.process.returncode} "
                        "before it answered"))
        if time.monotonic() - began > timeout:
            raise ServerError(_failure_text(
                server, f"not answering after {timeout:.0f} s "
                        "(VESK_SERVER_TIMEOUT sets the wait)"))
        time.sleep(0.5)
    return True


@contextlib.contextmanager
def serving(model=DEFAULT_MODEL, **kwargs):
    """start() as a context manager: the server stops when the block ends."""
    server = start(model, **kwargs)
    try:
        yield server
    finally:
        stop(server)

