"""The chatport module as the import leaves it: its namespace, LLMChatError,
what the import does (each case in a fresh interpreter) and what the shared
library needs at load."""
import ast
import asyncio
import builtins
import collections.abc
import json
import os
import shutil
import subprocess
import sys
import textwrap
import typing

import pytest

import vesk_http
from vesk_llms.providers import chatport

MODULE = "vesk_llms.providers.chatport"
NAMES = [
    "asyncio",
    "ast",
    "json",
    "Mapping",
    "Any",
    "async_call_api",
    "LLMChatError",
    "_build_chat_payload",
    "_extract_chat_content",
    "llm_postprocess",
    "async_chat",
]
IMPORT_SYSTEM_NAMES = {
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__",
}
ERROR_DOC = "大模型聊天接口调用或响应解析失败。"


def test_namespace_holds_exactly_its_names_in_order():
    names = list(vars(chatport))
    assert [n for n in names if n not in IMPORT_SYSTEM_NAMES] == NAMES
    assert IMPORT_SYSTEM_NAMES <= set(names)
    assert chatport.__doc__ is None
    assert chatport.__name__ == MODULE
    assert chatport.__builtins__ in (builtins, vars(builtins))


def test_namespace_values():
    assert chatport.asyncio is asyncio
    assert chatport.ast is ast
    assert chatport.json is json
    assert chatport.Mapping is collections.abc.Mapping
    assert chatport.Any is typing.Any
    assert chatport.async_call_api is vesk_http.async_call_api


def test_llm_chat_error_is_a_bare_runtime_error_subclass():
    error = chatport.LLMChatError
    assert error.__bases__ == (RuntimeError,)
    assert type(error) is type
    assert error.__name__ == error.__qualname__ == "LLMChatError"
    assert error.__module__ == MODULE
    assert error.__doc__ == ERROR_DOC

    # What the equivalent class statement on a module's first line makes on
    # the running interpreter (3.13 adds __firstlineno__ and
    # __static_attributes__), and nothing more.
    namespace = {"__name__": MODULE}
    exec(compile("class LLMChatError(RuntimeError):\n    %r\n" % ERROR_DOC, "<twin>", "exec"),
         namespace)
    twin = namespace["LLMChatError"]
    assert list(vars(error)) == list(vars(twin))
    shown = {k: v for k, v in vars(error).items() if k != "__weakref__"}
    assert shown == {k: v for k, v in vars(twin).items() if k != "__weakref__"}
    expected = {"__module__": MODULE, "__doc__": ERROR_DOC}
    if sys.version_info >= (3, 13):
        expected.update(__firstlineno__=1, __static_attributes__=())
    assert shown == expected


def test_llm_chat_error_behaves_as_runtime_error():
    error = chatport.LLMChatError("x")
    assert str(error) == "x"
    assert error.args == ("x",)
    assert isinstance(error, RuntimeError)
    cause = KeyError("k")
    with pytest.raises(RuntimeError) as info:
        raise chatport.LLMChatError("failed") from cause
    assert info.value.__cause__ is cause
    assert info.value.__suppress_context__
    assert repr(chatport.LLMChatError("a", 1)) == "LLMChatError('a', 1)"


# ---------------------------------------------------------------------------
# The import, each case in a fresh interpreter


def run_fresh(tmp_path, code):
    """Runs `code` in a new interpreter (same environment, so the same
    vesk_llms), from a directory that shadows nothing."""
    prelude = textwrap.dedent(
        """
        import builtins, gc, sys, types
        import asyncio, ast, json, collections.abc, typing  # loaded before any tampering
        MODULE = "vesk_llms.providers.chatport"

        def fake_http(name="vesk_http", **attrs):
            module = types.ModuleType(name)
            vars(module).update(attrs)
            return module

        def import_chatport():
            import vesk_llms.providers.chatport as module
            return module

        def fails(error_type, message=None):
            try:
                import_chatport()
            except error_type as exc:
                assert type(exc) is error_type, repr(exc)
                assert message is None or str(exc) == message, repr(exc)
            else:
                raise AssertionError("the import succeeded")
            assert MODULE not in sys.modules
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code) + "\nprint('done')"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0 and result.stdout.endswith("done\n"), result.stderr
    return result.stdout


@pytest.mark.parametrize("later", ["real", "fake module", "fake package on sys.path"])
def test_import_without_vesk_http_fails_then_succeeds_once_present(tmp_path, later):
    (tmp_path / "pkg" / "vesk_http").mkdir(parents=True)
    (tmp_path / "pkg" / "vesk_http" / "__init__.py").write_text(
        "async def async_call_api(url, *, headers, payload):\n    pass\n"
    )
    run_fresh(
        tmp_path,
        f"""
        later = {later!r}
        sys.modules["vesk_http"] = None     # as if it were not installed
        fails(ModuleNotFoundError)
        del sys.modules["vesk_http"]
        if later == "fake module":
            marker = object()
            sys.modules["vesk_http"] = fake_http(async_call_api=marker)
        elif later == "fake package on sys.path":
            sys.path.insert(0, {str(tmp_path / "pkg")!r})
        # The second attempt runs the whole import again, print included.
        real_print, other_print = builtins.print, lambda *a, **k: None
        builtins.print = other_print
        try:
            module = import_chatport()
        finally:
            builtins.print = real_print
        import vesk_http
        assert module.async_call_api is vesk_http.async_call_api
        if later == "fake module":
            assert module.async_call_api is marker
        from_pkg = getattr(vesk_http, "__file__", "").startswith({str(tmp_path / "pkg")!r})
        assert from_pkg == (later == "fake package on sys.path")
        assert any(r is other_print for r in gc.get_referents(module.async_chat))
        """,
    )


@pytest.mark.parametrize(
    "setup, error, message",
    [
        ('sys.modules["vesk_http"] = fake_http()',
         "ImportError", "cannot import name async_call_api"),
        ('sys.modules["typing"] = types.ModuleType("typing")',
         "ImportError", "cannot import name Any"),
        ('sys.modules["collections.abc"] = types.ModuleType("collections.abc")',
         "ImportError", "cannot import name Mapping"),
        ('sys.modules["json"] = None', "ModuleNotFoundError", None),
        # print is the first step: it fails before any import.
        ('del builtins.print; sys.modules["vesk_http"] = None',
         "NameError", "name 'print' is not defined"),
        ('del builtins.__import__', "ImportError", "__import__ not found"),
    ],
)
def test_import_failures(tmp_path, setup, error, message):
    run_fresh(
        tmp_path,
        f"""
        import vesk_llms.providers  # the package itself imports normally
        saved = dict(sys.modules), builtins.print, builtins.__import__
        {setup}
        fails({error}, {message!r})
        # Once the cause is gone, the next import succeeds on a fresh module.
        sys.modules.clear(); sys.modules.update(saved[0])
        builtins.print, builtins.__import__ = saved[1], saved[2]
        module = import_chatport()
        assert module.LLMChatError.__module__ == MODULE
        """,
    )


@pytest.mark.parametrize("module_name", ["vesk_http", "elsewhere"])
def test_from_import_falls_back_to_sys_modules(tmp_path, module_name):
    # `from vesk_http import async_call_api` takes the sys.modules entry
    # "<module name>.async_call_api" when the attribute is missing.
    run_fresh(
        tmp_path,
        f"""
        marker = object()
        sys.modules["vesk_http"] = fake_http({module_name!r})
        sys.modules[{module_name!r} + ".async_call_api"] = marker
        assert import_chatport().async_call_api is marker
        """,
    )


def test_import_goes_through_builtins_import(tmp_path):
    run_fresh(
        tmp_path,
        """
        original = builtins.__import__
        calls = []
        substitute_json = types.ModuleType("json")
        abc_like = types.SimpleNamespace(Mapping="mapping stand-in")

        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == MODULE:
                own = globals is vars(sys.modules[MODULE])
                calls.append((name, tuple(fromlist) if fromlist else None, level, own))
                if name == "json":
                    return substitute_json
                if name == "collections.abc":
                    return abc_like
            return original(name, globals, locals, fromlist, level)

        builtins.__import__ = hook
        try:
            module = import_chatport()
        finally:
            builtins.__import__ = original
        assert calls == [
            ("asyncio", None, 0, True),
            ("ast", None, 0, True),
            ("json", None, 0, True),
            ("collections.abc", ("Mapping",), 0, True),
            ("typing", ("Any",), 0, True),
            ("vesk_http", ("async_call_api",), 0, True),
        ], calls
        assert module.json is substitute_json
        assert module.Mapping == "mapping stand-in"
        """,
    )


def test_print_is_taken_at_import(tmp_path):
    run_fresh(
        tmp_path,
        """
        original = builtins.print
        module = import_chatport()
        builtins.print = lambda *a, **k: None
        referents = gc.get_referents(module.async_chat)
        assert any(r is original for r in referents)
        assert not any(r is builtins.print for r in referents)
        builtins.print = original
        """,
    )


def test_dropped_module_is_collected_and_imports_again(tmp_path):
    # The functions and the module namespace hold each other; the collector
    # must be able to free them, and a new import builds everything afresh.
    run_fresh(
        tmp_path,
        """
        import weakref
        import vesk_llms.providers
        refs = []
        for _ in range(5):
            module = import_chatport()
            assert module._build_chat_payload("p", model="m", temperature=1,
                                              enable_thinking=0)["temperature"] == 1.0
            refs += [weakref.ref(module.async_chat), weakref.ref(module._build_chat_payload)]
            del sys.modules[MODULE], vesk_llms.providers.chatport, module
            gc.collect()
            assert all(ref() is None for ref in refs), "a dropped module stayed alive"
        """,
    )


# ---------------------------------------------------------------------------
# The shared library


@pytest.mark.skipif(os.environ.get("VESK_SANITIZE") == "1", reason="sanitizer runtimes")
@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf not installed")
def test_library_needs_only_libc_and_libpthread():
    out = subprocess.run(
        ["readelf", "-d", chatport.__file__], capture_output=True, text=True, check=True
    ).stdout
    needed = {
        line.split("[", 1)[1].rstrip("]")
        for line in out.splitlines()
        if "(NEEDED)" in line
    }
    assert needed <= {"libc.so.6", "libpthread.so.0"}, needed
