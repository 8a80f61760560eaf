"""The interpreters the modules are built for and run in.

The build stops with its own message against headers of a version it was
not checked on, or of a free-threaded build; a sub-interpreter, with the
main interpreter's lock or its own, cannot import either module, while the
main interpreter goes on using them.
"""
import json
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SOURCES = [ROOT / "vesk_llms" / "providers" / "chatport.cpp",
           ROOT / "vesk_llms" / "postprocessing" / "tagsmith.cpp"]
MODULES = ["vesk_llms.providers.chatport", "vesk_llms.postprocessing.tagsmith"]
CXX = shutil.which("g++")

needs_sources = pytest.mark.skipif(CXX is None or not all(p.exists() for p in SOURCES),
                                   reason="needs g++ and the C++ sources")


@pytest.fixture(scope="module")
def include_dir():
    return Path(sysconfig.get_paths()["include"])


def headers_claiming(tmp_path, include_dir, minor=None, free_threaded=False):
    """A copy of the interpreter's header tree with another minor version in
    patchlevel.h, or with Py_GIL_DISABLED defined in pyconfig.h."""
    tree = tmp_path / "include"
    shutil.copytree(include_dir, tree)
    if minor is not None:
        patchlevel = tree / "patchlevel.h"
        text = patchlevel.read_text()
        old = "#define PY_MINOR_VERSION        %d" % sys.version_info.minor
        assert old in text
        patchlevel.write_text(text.replace(old, "#define PY_MINOR_VERSION        %d" % minor))
    if free_threaded:
        config = tree / "pyconfig.h"
        if not config.exists():
            config = Path(sysconfig.get_config_h_filename())
            shutil.copy(config, tree / "pyconfig.h")
            config = tree / "pyconfig.h"
        config.write_text(config.read_text() + "\n#define Py_GIL_DISABLED 1\n")
    return tree


def compile_against(tree, source):
    cmd = [CXX, "-std=c++17", "-fsyntax-only", "-Wfatal-errors", "-I", str(tree),
           "-I", str(ROOT / "native"), "-I", str(source.parent), str(source)]
    return subprocess.run(cmd, capture_output=True, text=True)


@needs_sources
@pytest.mark.parametrize("source", SOURCES, ids=["chatport", "tagsmith"])
@pytest.mark.parametrize("claim", ["3.9", "3.14", "free-threaded"])
def test_the_build_refuses_unchecked_interpreters(tmp_path, include_dir, source, claim):
    if claim == "free-threaded":
        tree = headers_claiming(tmp_path, include_dir, free_threaded=True)
        message = "needs the global interpreter lock"
    else:
        tree = headers_claiming(tmp_path, include_dir, minor=int(claim.split(".")[1]))
        message = "is made for CPython 3.10 to 3.13 only"
    built = compile_against(tree, source)
    assert built.returncode != 0
    # The first error, and the build stops there.
    assert "#error" in built.stderr and message in built.stderr, built.stderr
    assert built.stderr.count("error:") == 1, built.stderr
    if claim != "free-threaded":
        assert "native/compat.hpp" in built.stderr and "_PyErr_StackItem" in built.stderr


@needs_sources
def test_the_same_headers_unchanged_build(tmp_path, include_dir):
    tree = headers_claiming(tmp_path, include_dir)
    built = compile_against(tree, SOURCES[1])
    assert built.returncode == 0, built.stderr


SUBINTERPRETERS = """
import json, sys
out = sys.argv[1]
from vesk_llms.postprocessing import tagsmith
from vesk_llms.providers import chatport

IMPORT_ALL = '''
import json
seen = {}
for name in %(modules)r:
    try:
        __import__(name)
    except ImportError as e:
        seen[name] = str(e)
    else:
        seen[name] = None
with open(%(out)r, "a") as f:
    f.write(json.dumps([KIND, seen]) + "\\\\n")
'''

def in_sub(kind):
    code = IMPORT_ALL.replace("KIND", repr(kind))
    if kind == "shared lock":
        import _testcapi
        assert _testcapi.run_in_subinterp(code) == 0
    elif sys.version_info >= (3, 13):
        import _interpreters
        interp = _interpreters.create()  # isolated: a lock of its own
        try:
            assert _interpreters.run_string(interp, code) is None
        finally:
            _interpreters.destroy(interp)
    else:
        import _xxsubinterpreters
        interp = _xxsubinterpreters.create()  # isolated: a lock of its own
        try:
            _xxsubinterpreters.run_string(interp, code)
        finally:
            _xxsubinterpreters.destroy(interp)
    # The main interpreter's modules go on working.
    payload = chatport._build_chat_payload("p", model="m", temperature=0.5,
                                           enable_thinking=True)
    assert payload["messages"] == [{"role": "user", "content": "p"}]
    assert chatport._extract_chat_content({"choices": [{"message": {"content": "c"}}]}) == "c"
    class Searcher:
        def similarity_search(self, query, topk):
            return [type("Match", (), {"page_content": "B"})()]
    assert tagsmith.normalize_result_labels({"f": "x"}, {"f": ["B"]}, ["f"],
                                            {"f": Searcher()}) == {"f": "B"}

for kind in sys.argv[2:]:
    in_sub(kind)
"""


def run_subinterpreters(tmp_path, kinds):
    out = tmp_path / "seen.jsonl"
    script = SUBINTERPRETERS % {"modules": MODULES, "out": str(out)}
    done = subprocess.run([sys.executable, "-c", script, str(out), *kinds], capture_output=True,
                          text=True, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in out.read_text().splitlines()]


def test_a_subinterpreter_sharing_the_lock_cannot_import_the_modules(tmp_path):
    seen = run_subinterpreters(tmp_path, ["shared lock", "shared lock"])
    expected = {m: "module %s does not support loading in subinterpreters" % m for m in MODULES}
    assert seen == [["shared lock", expected]] * 2


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters with their own lock: 3.12+")
def test_a_subinterpreter_with_its_own_lock_cannot_import_the_modules(tmp_path):
    seen = run_subinterpreters(tmp_path, ["own lock", "shared lock"])
    expected = {m: "module %s does not support loading in subinterpreters" % m for m in MODULES}
    assert seen == [["own lock", expected], ["shared lock", expected]]
