"""The type stubs shipped beside the native modules.

The stubs are read from beside the built modules, so these tests also check
that they are installed. Each stub must declare what its module binds, with
the parameter names, kinds and defaults that the functions bind with, and
typed code must pass `mypy --strict` against them while misuse must not.
"""

import ast
import asyncio
import builtins
import importlib
import importlib.util
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from vesk_llms.postprocessing import tagsmith
from vesk_llms.providers import chatport

REPO = Path(__file__).resolve().parent.parent
EXAMPLE = REPO / "examples" / "typed_usage.py"

CALLABLES = [
    (chatport, "_build_chat_payload"),
    (chatport, "_extract_chat_content"),
    (chatport, "llm_postprocess"),
    (chatport, "async_chat"),
    (tagsmith, "resolve_label"),
    (tagsmith, "normalize_result_labels"),
]
CALLABLE_IDS = [name for _, name in CALLABLES]

# Where a stub annotation deliberately says more than the annotation text the
# function carries at run time (or where the function carries none), keyed by
# (function, parameter) with "return" for the result. Everywhere else the two
# texts must be the same.
STUB_ANNOTATIONS = {
    ("_build_chat_payload", "temperature"): "SupportsFloat | SupportsIndex",
    ("llm_postprocess", "return"): "Any",
    ("async_chat", "temperature"): "SupportsFloat | SupportsIndex",
    ("async_chat", "api_key"): "str | None",
    ("async_chat", "llm_url"): "str | None",
    ("resolve_label", "value"): "object",
    ("resolve_label", "allowed_labels"): "_Labels",
    ("resolve_label", "searcher"): "_Searcher",
    ("resolve_label", "return"): "Any",
    ("normalize_result_labels", "result"): "dict[str, Any]",
    ("normalize_result_labels", "labels"): "dict[str, _L]",
    ("normalize_result_labels", "target_fields"): "list[str]",
    ("normalize_result_labels", "db_maps"): "dict[str, _S]",
    ("normalize_result_labels", "return"): "dict[str, Any]",
}

# Functions declared as overloads, whose result type follows one argument:
# that argument, then the annotations of it and of the result in each
# overload, in order. The other parameters follow STUB_ANNOTATIONS.
OVERLOADS = {
    "async_chat": (
        "is_format",
        [
            ("Literal[False]", "tuple[str, dict[str, Any]]"),
            ("Literal[True]", "tuple[Any, dict[str, Any]]"),
            ("bool", "tuple[Any, dict[str, Any]]"),
        ],
    ),
}

IMPORT_SYSTEM_NAMES = {
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__",
}


def stub_path(module):
    return Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")


_trees = {}


def stub_tree(module):
    if module not in _trees:
        path = stub_path(module)
        assert path.is_file(), f"no stub installed beside {module.__file__}"
        _trees[module] = ast.parse(path.read_text(encoding="utf-8"), str(path))
    return _trees[module]


def stub_functions(module, name):
    """Every declaration of `name` in the stub: one, or its overloads."""
    found = [
        node for node in stub_tree(module).body
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name == name
    ]
    assert found, f"{name} is not declared in {stub_path(module).name}"
    return found


def literal_values(annotation):
    """The values a `Literal[...]` annotation text admits, else None."""
    node = ast.parse(annotation, mode="eval").body
    if not (isinstance(node, ast.Subscript) and ast.unparse(node.value) == "Literal"):
        return None
    items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
    return [ast.literal_eval(item) for item in items]


def annotation_text(node):
    return inspect.Parameter.empty if node is None else ast.unparse(node)


def stub_parameters(fn):
    """The stub's parameters as inspect.Parameter objects, defaults evaluated
    as literals and annotations kept as source text."""
    P = inspect.Parameter
    a = fn.args
    positional = [(p, P.POSITIONAL_ONLY) for p in a.posonlyargs]
    positional += [(p, P.POSITIONAL_OR_KEYWORD) for p in a.args]
    defaults = [P.empty] * (len(positional) - len(a.defaults))
    defaults += [ast.literal_eval(d) for d in a.defaults]
    params = [
        P(p.arg, kind, default=d, annotation=annotation_text(p.annotation))
        for (p, kind), d in zip(positional, defaults)
    ]
    if a.vararg is not None:
        params.append(P(a.vararg.arg, P.VAR_POSITIONAL))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        default = P.empty if d is None else ast.literal_eval(d)
        params.append(P(p.arg, P.KEYWORD_ONLY, default=default,
                        annotation=annotation_text(p.annotation)))
    if a.kwarg is not None:
        params.append(P(a.kwarg.arg, P.VAR_KEYWORD))
    return params


def runtime_parameters(module, name):
    return list(inspect.signature(getattr(module, name)).parameters.values())


def typed_default(param):
    # 0.1 and 3 and False must stay a float, an int and a bool
    return type(param.default), param.default


def overload_default(stub_param, live_param):
    """The default a declaration must show: the function's own, except where
    an overload admits only other values (Literal[True] against a default of
    False), which callers must then pass."""
    narrowed = None
    if stub_param.annotation is not inspect.Parameter.empty:
        narrowed = literal_values(stub_param.annotation)
    if narrowed is not None and typed_default(live_param) not in [(type(v), v) for v in narrowed]:
        return type(inspect.Parameter.empty), inspect.Parameter.empty
    return typed_default(live_param)


@pytest.mark.parametrize("module, name", CALLABLES, ids=CALLABLE_IDS)
def test_stub_binds_like_the_function(module, name):
    runtime = runtime_parameters(module, name)
    for fn in stub_functions(module, name):
        stub = stub_parameters(fn)
        assert [(p.name, p.kind) for p in stub] == [(p.name, p.kind) for p in runtime]
        assert [typed_default(p) for p in stub] == [
            overload_default(s, p) for s, p in zip(stub, runtime)
        ], f"line {fn.lineno}"


@pytest.mark.parametrize("name", sorted(OVERLOADS))
def test_overloads_are_declared_in_order_and_decorated(name):
    module = dict((n, m) for m, n in CALLABLES)[name]
    fns = stub_functions(module, name)
    parameter, table = OVERLOADS[name]
    assert len(fns) == len(table) > 1
    for fn, (annotation, returns) in zip(fns, table):
        assert [ast.unparse(d) for d in fn.decorator_list] == ["overload"], fn.lineno
        [stub_p] = [p for p in stub_parameters(fn) if p.name == parameter]
        assert (stub_p.annotation, annotation_text(fn.returns)) == (annotation, returns)


@pytest.mark.parametrize("module, name", CALLABLES, ids=CALLABLE_IDS)
def test_stub_annotations_follow_the_function(module, name):
    runtime = inspect.signature(getattr(module, name))
    parameter, table = OVERLOADS.get(name, (None, [None]))
    fns = stub_functions(module, name)
    assert len(fns) == len(table)
    for fn, overload in zip(fns, table):
        for stub, live in zip(stub_parameters(fn), runtime.parameters.values()):
            if stub.name == parameter:
                expected = overload[0]
            else:
                expected = STUB_ANNOTATIONS.get((name, stub.name), live.annotation)
            assert stub.annotation == expected, stub.name
        if overload is not None:
            expected = overload[1]
        else:
            expected = STUB_ANNOTATIONS.get((name, "return"), runtime.return_annotation)
        assert annotation_text(fn.returns) == expected


@pytest.mark.parametrize("module, name", CALLABLES, ids=CALLABLE_IDS)
def test_stub_shows_the_docstring_and_the_coroutine_marker(module, name):
    live = getattr(module, name)
    for fn in stub_functions(module, name):
        assert ast.get_docstring(fn, clean=False) == live.__doc__
        assert isinstance(fn, ast.AsyncFunctionDef) == asyncio.iscoroutinefunction(live)


def stub_exports(tree):
    """Names a type checker sees as the stub's module attributes: explicit
    re-exports (`import x as x`), functions, and classes other than the
    stub-only helpers whose names start with an underscore."""
    exports = {}
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.asname == alias.name:
                    exports[alias.name] = node
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            exports[node.name] = node
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            exports[node.name] = node
    return exports


@pytest.mark.parametrize("module", [chatport, tagsmith], ids=["chatport", "tagsmith"])
def test_stub_declares_exactly_the_module_namespace(module):
    exports = stub_exports(stub_tree(module))
    assert set(exports) == set(vars(module)) - IMPORT_SYSTEM_NAMES
    for name, node in exports.items():
        if isinstance(node, ast.Import):
            assert getattr(module, name) is importlib.import_module(name)
        elif isinstance(node, ast.ImportFrom):
            source = importlib.import_module(node.module)
            assert getattr(module, name) is getattr(source, name)


def test_stub_error_class():
    node = stub_exports(stub_tree(chatport))["LLMChatError"]
    bases = tuple(getattr(builtins, ast.unparse(base)) for base in node.bases)
    assert bases == chatport.LLMChatError.__bases__ == (RuntimeError,)
    assert ast.get_docstring(node, clean=False) == chatport.LLMChatError.__doc__
    assert node.keywords == []


# ---------------------------------------------------------------------------
# mypy

# Each line marked "# E" must be reported by mypy; no other line may be.
MISUSE = '''\
from typing import Any

from vesk_llms.postprocessing.tagsmith import normalize_result_labels, resolve_label
from vesk_llms.providers.chatport import (
    LLMChatError,
    _build_chat_payload,
    _extract_chat_content,
    async_chat,
    llm_postprocess,
)


class Match:
    page_content = "A"


class NoTopk:
    def similarity_search(self, query: str) -> list[Match]:
        return [Match()]


class Unmatched:
    def similarity_search(self, query: str, *, topk: int) -> list[int]:
        return [1]


async def misuse(searcher: Any, flag: bool) -> None:
    _build_chat_payload("p", "m", 0.1, True)  # E
    _build_chat_payload("p", model="m", temperature=0.1)  # E
    _build_chat_payload("p", model="m", temperature="0.7", enable_thinking=True)  # E
    _build_chat_payload(prompt=None, model="m", temperature=1, enable_thinking=True)  # E
    await async_chat(None)  # E
    await async_chat("p", model="m")  # E
    await async_chat("p", max_tries="3")  # E
    await async_chat("p", api_key=b"key")  # E
    await async_chat("p", model_name=None)  # E
    async_chat("p")[0]  # E
    count: int = await async_chat("p")  # E
    text: int = _extract_chat_content({})  # E
    _extract_chat_content()  # E
    llm_postprocess(b"{}")  # E
    resolve_label("f", value=1, allowed_labels=[], searcher=searcher)  # E
    resolve_label(field=None, value=1, allowed_labels=[], searcher=searcher)  # E
    resolve_label(field="f", value=1, allowed_labels=3, searcher=searcher)  # E
    resolve_label(field="f", value=1, allowed_labels=[], searcher=object())  # E
    resolve_label(field="f", value=1, allowed_labels=[], searcher=NoTopk())  # E
    resolve_label(field="f", value=1, allowed_labels=[], searcher=Unmatched())  # E
    normalize_result_labels({}, {}, ("a",), {})  # E
    normalize_result_labels({}, {}, [], {"a": NoTopk()})  # E
    normalize_result_labels({}, {}, [])  # E
    failure: LLMChatError = RuntimeError("x")  # E
    # the answer is a str unless is_format may be true
    plain_count: int = (await async_chat("p"))[0]  # E
    (await async_chat("p", is_format=False))[0] + 1  # E
    (await async_chat("p", is_format=False))[0].no_such_method()  # E
    await async_chat("p", is_format=None)  # E
    await async_chat("p", is_format=1)  # E
    text_response: str = (await async_chat("p", is_format=True))[1]  # E
    text_response = (await async_chat("p", is_format=flag))[1]  # E

    # accepted
    answer, response = await async_chat("p", temperature=1, api_key=None, is_format=True)
    body: dict[str, Any] = _build_chat_payload("p", model="m", temperature=True,
                                               enable_thinking=False)
    found: str = _extract_chat_content(response)
    parsed: object = llm_postprocess(found)
    error: RuntimeError = LLMChatError("x")
    plain: str = (await async_chat("p"))[0]
    plain = (await async_chat("p", is_format=False, max_tries=2))[0]
    structured: int = (await async_chat("p", is_format=True))[0]
    maybe: dict[str, int] = (await async_chat("p", is_format=flag))[0]
    decoded: dict[str, Any] = (await async_chat("p", is_format=flag))[1]
    resolve_label(field="f", value=None, allowed_labels="ABC", searcher=searcher)
    normalize_result_labels({"f": 1}, {"f": {"A": 1}}, ["f"], {"f": searcher})
'''

# What mypy infers for each call: the type after "# R: " is the one that
# reveal_type must report on that line.
REVEAL = '''\
from vesk_llms.providers.chatport import async_chat


async def reveal(flag: bool) -> None:
    reveal_type(await async_chat("p"))  # R: tuple[str, dict[str, Any]]
    reveal_type(await async_chat("p", is_format=False))  # R: tuple[str, dict[str, Any]]
    reveal_type(await async_chat("p", temperature=1, is_format=True))  # R: tuple[Any, dict[str, Any]]
    reveal_type(await async_chat("p", is_format=flag))  # R: tuple[Any, dict[str, Any]]
    run = async_chat("p")
    reveal_type(run).close()  # R: typing.Coroutine[Any, Any, tuple[str, dict[str, Any]]]
    answer, response = await async_chat("p")
    reveal_type(answer)  # R: str
    reveal_type(response)  # R: dict[str, Any]
'''

ERROR_LINE = re.compile(r"^(?P<path>.+?):(?P<line>\d+): error: ")
REVEALED_LINE = re.compile(r'^(?P<path>.+?):(?P<line>\d+): note: Revealed type is "(?P<type>.*)"$')

# The checker runs as a plain interpreter: none of the sanitizer or debug
# allocator settings of the test run apply to it.
CHECKER_UNSET = ("LD_PRELOAD", "PYTHONMALLOC", "PYTHONDEVMODE", "PYTHONWARNINGS", "MYPYPATH",
                 "ASAN_OPTIONS", "UBSAN_OPTIONS")


def needs_mypy():
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")


def run_mypy(files, cwd, cache_dir, config=None):
    """mypy --strict on `files`; returns the process and the reported error
    lines, keyed by file name and line number."""
    env = {k: v for k, v in os.environ.items() if k not in CHECKER_UNSET}
    args = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache_dir),
            "--no-error-summary", "--hide-error-context", "--no-pretty", "--no-color-output"]
    if config is not None:
        args += ["--config-file", str(config)]
    proc = subprocess.run(args + [str(f) for f in files], cwd=cwd, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=600)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    errors = {}
    for line in proc.stdout.splitlines():
        m = ERROR_LINE.match(line)
        if m:
            errors.setdefault(Path(m["path"]).name, {})[int(m["line"])] = line
    return proc, errors


def revealed_types(output):
    """reveal_type's answers in mypy's output, keyed by file name and line."""
    found = {}
    for line in output.splitlines():
        m = REVEALED_LINE.match(line)
        if m:
            # Older releases of mypy spell builtins out and write Tuple.
            shown = m["type"].replace("builtins.", "").replace("Tuple[", "tuple[")
            found.setdefault(Path(m["path"]).name, {})[int(m["line"])] = shown
    return found


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """The example and the misuse, checked against the installed package:
    from an empty directory, so the source tree does not stand in for it, and
    with an empty configuration."""
    needs_mypy()
    work = tmp_path_factory.mktemp("mypy")
    misuse = work / "misuse.py"
    misuse.write_text(MISUSE, encoding="utf-8")
    reveal = work / "reveal.py"
    reveal.write_text(REVEAL, encoding="utf-8")
    config = work / "mypy.ini"
    config.write_text("[mypy]\n", encoding="utf-8")
    proc, errors = run_mypy([EXAMPLE, misuse, reveal], work, work / "cache", config)
    return errors, proc.stdout


def test_typed_example_passes_mypy_strict(mypy_report):
    errors, output = mypy_report
    assert EXAMPLE.name not in errors, output


def test_mypy_rejects_misuse(mypy_report):
    errors, output = mypy_report
    marked = {n for n, line in enumerate(MISUSE.splitlines(), 1) if line.endswith("# E")}
    assert set(errors.get("misuse.py", {})) == marked, output


def test_mypy_infers_the_answer_type_from_is_format(mypy_report):
    errors, output = mypy_report
    assert "reveal.py" not in errors, output
    expected = {
        n: line.partition("# R: ")[2]
        for n, line in enumerate(REVEAL.splitlines(), 1)
        if "# R: " in line
    }
    assert revealed_types(output).get("reveal.py") == expected, output


def test_typed_example_passes_mypy_strict_in_the_source_tree(tmp_path):
    # `mypy --strict examples/typed_usage.py` from the repository root reads
    # the stubs and vesk_http from the source tree, with the project's
    # mypy settings.
    needs_mypy()
    proc, errors = run_mypy([EXAMPLE.relative_to(REPO)], REPO, tmp_path / "cache")
    assert proc.returncode == 0 and not errors, proc.stdout


def test_typed_example_runs(tmp_path):
    proc = subprocess.run(
        [sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True, text=True,
        encoding="utf-8", timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    lines = proc.stdout.splitlines()
    assert "normalised: {'name': 'ACME', 'industry': 'Finance', 'size': 'small'}" in lines
    assert "resolved label: medium" in lines
    assert (
        "failed chat: LLM chat failed after 1 attempts "
        "(cause: 接口请求失败，status=503, error='overloaded')"
    ) in lines
