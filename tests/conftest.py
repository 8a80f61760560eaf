"""Session-wide checks and fixtures.

The suite must run against the compiled extension modules. Run from the
repository root with the `pytest` script (not `python -m pytest`, which puts
the source tree first on sys.path) and the built or installed package on the
path.
"""
import gc
import importlib
import importlib.machinery
import sys
from pathlib import Path

import pytest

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
