"""Session-wide checks and fixtures.

The suite must run against the compiled extension modules. Run from the
repository root with the `pytest` script (not `python -m pytest`, which puts
the source tree first on sys.path) and the built or installed package on the
path.

Nothing here imports the native modules when this file is loaded: the
session start does, and the fixtures that need chatport import it when
they run.
"""
import gc
import importlib
import importlib.machinery
import sys
from pathlib import Path

import pytest

from chat_fakes import ChatEnv

SOURCE_ROOT = Path(__file__).resolve().parents[1]
NATIVE_MODULES = ("vesk_llms.providers.chatport", "vesk_llms.postprocessing.tagsmith")


def pytest_sessionstart(session):
    problems = []
    for name in NATIVE_MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as exc:
            problems.append(f"{name} cannot be imported: {exc!r}")
            continue
        if not isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader):
            problems.append(f"{name} is not a compiled extension module: {module.__file__}")
    if not problems:
        return
    message = "the tests need the compiled vesk_llms modules:\n  " + "\n  ".join(problems)
    package = sys.modules.get("vesk_llms")
    if package is not None and SOURCE_ROOT in Path(package.__file__).resolve().parents:
        message += (
            f"\nvesk_llms was imported from the source tree ({package.__file__}), which holds"
            " no built modules: build or install the package, put the build's lib directory"
            " on PYTHONPATH, and run the `pytest` script rather than `python -m pytest`."
        )
    raise pytest.UsageError(message)


@pytest.fixture
def assert_memory_flat():
    """assert_memory_flat(fn): calling fn a few thousand times after a warm-up
    leaves sys.getallocatedblocks() where it was."""
    if sys.getallocatedblocks() <= 0:
        pytest.skip("sys.getallocatedblocks() is not usable with this allocator")

    def check(fn, calls=3000, warmup=300, margin=30):
        for _ in range(warmup):
            fn()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(calls):
            fn()
        gc.collect()
        grown = sys.getallocatedblocks() - before
        assert grown < margin, f"{grown} blocks more after {calls} calls"

    return check


@pytest.fixture
def env(monkeypatch):
    """The async_chat fakes (chat_fakes.ChatEnv), installed on chatport."""
    return ChatEnv().install(monkeypatch)


@pytest.fixture
def pauses(monkeypatch):
    """chatport's asyncio rebound to one whose sleep records the pause and
    returns at once."""
    import asyncio
    import types

    from vesk_llms.providers import chatport

    recorded = []

    def sleep(delay):
        recorded.append(delay)
        return asyncio.sleep(0)

    monkeypatch.setattr(chatport, "asyncio", types.SimpleNamespace(sleep=sleep))
    return recorded


@pytest.fixture
def endless_pauses(monkeypatch):
    """chatport's asyncio rebound to one whose sleep records the pause and
    never returns: a run that fails an attempt stays in its pause."""
    import asyncio
    import types

    from vesk_llms.providers import chatport

    recorded = []

    def sleep(delay):
        recorded.append(delay)
        return asyncio.get_running_loop().create_future()

    monkeypatch.setattr(chatport, "asyncio", types.SimpleNamespace(sleep=sleep))
    return recorded


@pytest.fixture
def namespace(monkeypatch):
    """monkeypatch for tests that delete module attributes: afterwards the
    module's namespace is put back in its order too (a restored attribute
    would otherwise come last)."""
    from vesk_llms.providers import chatport

    order = list(vars(chatport))
    yield monkeypatch
    monkeypatch.undo()
    names = vars(chatport)
    if list(names) != order:
        now = dict(names)
        names.clear()
        names.update((k, now[k]) for k in order if k in now)
        names.update((k, v) for k, v in now.items() if k not in names)


@pytest.fixture(params=[False, True], ids=["untraced", "traced"])
def tracing(request):
    """Runs the test with and without a trace function: with one, the
    interpreter steps awaited objects through send()/__next__ rather than
    am_send."""
    old = sys.gettrace()
    if request.param:
        sys.settrace(lambda frame, event, arg: None)
    try:
        yield request.param
    finally:
        sys.settrace(old)


@pytest.fixture
def server():
    """A scripted HTTP server on 127.0.0.1 (tests/http_server.py)."""
    from http_server import ScriptedServer

    with ScriptedServer() as srv:
        yield srv


@pytest.fixture
def url(server):
    """The chat-completions URL of `server`."""
    return server.url_for("/v1/chat/completions")
