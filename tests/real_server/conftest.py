"""The tests against a real OpenAI-compatible server (``transformers serve``
with a small model from the model hub).

They are a pass of their own: a run over the suite collects them only when
VESK_REAL_SERVER=1 is set (bash scripts/test-server.sh sets it and builds
the environment with the server's packages), so a plain ``pytest`` leaves
them out; a file of them named on the command line runs.
The server is started once for the session, on a free port of 127.0.0.1;
a server that cannot start, or a model that cannot be downloaded, fails
every test here with the reason: in this pass nothing is skipped for it.

    VESK_SERVER_MODEL     the chat model (default HuggingFaceTB/SmolLM2-135M-Instruct)
    VESK_SERVER_TIMEOUT   seconds to wait for the server, download included (900)
    VESK_SERVER_THREADS   torch threads of the server (4)
"""

import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import serving  # noqa: E402

if os.environ.get("VESK_REAL_SERVER") != "1":
    collect_ignore_glob = ["test_*.py"]


REPORT = []


@pytest.fixture(scope="session")
def report():
    """report(line): a line for the summary at the end of the run (the
    server's start, the batch's figures)."""
    return REPORT.append


def pytest_terminal_summary(terminalreporter):
    if REPORT:
        terminalreporter.section("against a real server")
        for line in REPORT:
            terminalreporter.write_line(line)


@pytest.fixture(scope="session")
def real_server(tmp_path_factory, report):
    """The running server (serving.Server): .url is its chat-completions
    URL, .model the model it serves."""
    model = os.environ.get("VESK_SERVER_MODEL", serving.DEFAULT_MODEL)
    log = tmp_path_factory.mktemp("server") / "transformers-serve.log"
    try:
        server = serving.start(model, log_path=str(log))
    except serving.ServerError as exc:
        pytest.fail(str(exc), pytrace=False)
    report(f"{model} served at {server.base_url}, ready {server.started_in:.1f} s after "
           "its start (download included)")
    yield server
    serving.stop(server)
