"""llm_postprocess's first stage: the literals of model answers evaluated
natively, indistinguishably from the host's ast.literal_eval, and the host's
function called whenever anything it depends on has changed."""
import ast
import builtins
import collections
import json
import os
import struct
import subprocess
import sys
import tempfile
import textwrap
import types
import warnings

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import twins
from property_counts import examples
from chat_fakes import rebound
from vesk_llms.providers import chatport

post = chatport.llm_postprocess


def strict_equal(a, b):
    """Equal with the same types all the way down, floats to the bit, dict
    keys in the same order and lists with the same capacity."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, (list, tuple)):
        if isinstance(a, list) and sys.getsizeof(a) != sys.getsizeof(b):
            return False
        return len(a) == len(b) and all(map(strict_equal, a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(
            strict_equal(ka, kb) and strict_equal(va, vb)
            for (ka, va), (kb, vb) in zip(a.items(), b.items()))
    if isinstance(a, set):
        # Members that compare equal may differ in type (1, 1.0, True): the
        # iteration order is the table's, the same for the same insertions.
        return len(a) == len(b) and all(map(strict_equal, a, b))
    return a == b


def host_result(text):
    """What the plain parsers give for the cleaned `text`, with the warnings
    they issued on the way."""
    cleaned = twins.chained_replace(text)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ast.literal_eval(cleaned)
        except Exception:
            try:
                result = json.loads(cleaned)
            except Exception:
                result = cleaned
    return result, [(w.category, str(w.message)) for w in caught]


def our_result(text):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = post(text)
    return result, [(w.category, str(w.message)) for w in caught]


def assert_same_as_host(text):
    ours, our_warnings = our_result(text)
    theirs, their_warnings = host_result(text)
    assert strict_equal(ours, theirs), (text, ours, theirs)
    assert our_warnings == their_warnings, text


# ---------------------------------------------------------------------------
# Exactness against the host, on random values and on token soup

CHARS = st.characters(blacklist_categories=("Cn",), max_codepoint=0x10FFFF)
STRINGS = st.text(st.one_of(CHARS, st.sampled_from("'\"\\`\n \t\r\x00\x7f\ud800\udfff")),
                  max_size=12)
FLOATS = st.floats(allow_nan=False) | st.sampled_from([-0.0, 0.0, 1e300, 5e-324, 1e16])
SCALARS = st.one_of(st.none(), st.booleans(), st.integers(), st.integers(-(10**40), 10**40),
                    FLOATS, STRINGS)
HASHABLE = st.recursive(st.one_of(st.none(), st.booleans(), st.integers(), FLOATS, STRINGS),
                        lambda inner: st.lists(inner, max_size=3).map(tuple), max_leaves=6)
VALUES = st.recursive(
    SCALARS,
    lambda inner: st.one_of(
        st.lists(inner, max_size=20),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(HASHABLE, inner, max_size=5),
        st.sets(HASHABLE, max_size=5),
    ),
    max_leaves=25,
)


def as_json(value, **kwargs):
    try:
        return json.dumps(value, default=list, **kwargs)
    except (TypeError, ValueError):
        return repr(value)


TEXTS = st.one_of(
    VALUES.map(repr),
    VALUES.map(as_json),
    VALUES.map(lambda v: as_json(v, ensure_ascii=False)),
    VALUES.map(lambda v: "```json\n" + as_json(v, indent=2) + "\n```"),
)


@st.composite
def mutated(draw, texts=TEXTS):
    """A text, then a character dropped, doubled or swapped with the next."""
    text = draw(texts)
    for _ in range(draw(st.integers(0, 2))):
        if not text:
            break
        k = draw(st.integers(0, len(text) - 1))
        how = draw(st.sampled_from(["drop", "double", "swap"]))
        if how == "drop":
            text = text[:k] + text[k + 1:]
        elif how == "double":
            text = text[:k] + text[k] + text[k:]
        elif k + 1 < len(text):
            text = text[:k] + text[k + 1] + text[k] + text[k + 2:]
    return text


# Pieces of literals and of what sits next to them in model output; joined
# at random, they reach every corner of the reader's grammar.
TOKENS = [
    "[", "]", "(", ")", "{", "}", ",", ":", "+", "-", "'", '"', "'''", ".", "..", "...",
    "0", "1", "00", "01", "1_0", "1__0", "_1", "1_", ".5", "5.", "1e5", "1e", "1E+5", "1.5e-3",
    "1j", "0x1f", "0o7", "0b1", "10" * 12, "9" * 25,
    "True", "False", "None", "set", "set()", "true", "null", "nan", "inf", "if", "in", "or",
    "for", "else", "not", "and", "is", "x", "b", "r", "u", "f", "rb", "br",
    "'a'", '"b"', "''", "'''c'''", "'\\n'", "'\\x4'", "'\\x41'", "'\\u00e9'", "'\\U0001F600'",
    "'\\U00110000'", "'\\777'", "'\\101'", "'\\d'", "'\\N{DASH}'", "'\\/'", "'\\ud83d'",
    "\\", "\t", "\r", "\x0c", "\x00", "#", "*", "=", "é", "中", "\ud800", "ｓｅｔ",
]
SOUP = st.lists(st.sampled_from(TOKENS), max_size=14).map("".join)


@settings(max_examples=int(os.environ.get("VESK_LITERAL_EXAMPLES", examples(1500))), deadline=None)
@given(st.one_of(mutated(), SOUP))
@example("{'a': (1, 2)}")
@example("[1, 2,]")
@example('{"e": "\\ud83d\\ude00"}')
@example("{1: 'a', True: 'b', 1.0: 'c'}")
@example("{1, True, 1.0}")
@example("'a' 'b' \"c\" '''d'''")
@example("-0.0, +0.0, -0, 1_000.000_1, 0_0, 00.5, 1e999, -1e999")
@example("{[1]: 2}")
@example("{{1}}")
@example("[" * 200 + "]" * 200)
@example("[" * 201 + "]" * 201)
@example("x'\\d'")
@example("Room 101 is free")
def test_results_and_warnings_equal_the_hosts(text):
    assert_same_as_host(text)


PADDING = ", ".join(f'"pad{n}"' for n in range(40))  # long texts share equal keys


@pytest.mark.parametrize("text", [
    # a later duplicate key replaces a value holding a key that is used again
    '[{"x": {"j": 1}, "x": 2}, {"j": 5}, ' + PADDING + "]",
    '[{"k": {"k": {"k": 1}}, "k": {"k": 2}}, {"k": 3}, ' + PADDING + "]",
    "```json\n" + json.dumps([{"name": f"n{n}", "size": n} for n in range(30)], indent=2) + "\n```",
    "[{'a': 1, 'a': {'a': [{'a': 2}]}}, {'a': 3}, " + PADDING + "]",
])
def test_long_texts_with_repeated_keys_equal_the_hosts(text):
    assert len(text) >= 256
    assert_same_as_host(text)


@pytest.mark.parametrize("key", ["", "a", "ok", "industry", "caf\u00e9", "\u0394\u03b5\u03bb\u03c4\u03b1",
                                 "\U0001f600 smile", "tab\\t", "x" * 300])
@pytest.mark.parametrize("quote", ['"', "'"])
def test_dict_keys_hash_as_fresh_strings(key, quote):
    # The key is found by an equal string made elsewhere: its hash is the
    # host's, for every width of str.
    text = "```json\n{" + quote + key + quote + ": 1, " + quote + "k" + quote + ": {" + quote + key + quote + ": 2}}\n```"
    result = post(text)
    assert strict_equal(result, host_result(text)[0])
    name = next(iter(result))
    fresh = "".join(list(name))
    assert hash(name) == hash(fresh)
    assert result[fresh] == 1 and result["k"][fresh] == 2


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5, 8, 9, 16, 17, 100, 1000, 5000])
def test_lists_have_the_capacity_the_host_gives_them(n):
    text = "[" + ",".join(["1"] * n) + "]"
    assert sys.getsizeof(post(text)) == sys.getsizeof(ast.literal_eval(text))


@pytest.mark.parametrize("token", [
    # Where one multiplication or division by a power of ten is exact and
    # where it is not: 2**53 and one past it, 19 and 20 digits, 10**22 and
    # 10**23, fractions that round, exponents with signs and underscores.
    "9007199254740992.0", "9007199254740993.0", "900719925474099.3e1",
    "1234567890123456789.0", "12345678901234567890.0", "0.1", "0.3", "3.25", "12.5",
    "1e22", "1e23", "1e-22", "1e-23", "123e-20", "8.98846567431158e307", "5e-324",
    "0.000_000_1", "1_0.0_1e+0_1", "4.35", "2.675", "0.0", "00.5", "5.", ".5e3",
])
def test_floats_are_the_hosts_to_the_bit(token):
    for text in (token, "-" + token, "[" + token + "]"):
        assert strict_equal(post(text), ast.literal_eval(text)), text


def test_ints_follow_the_hosts_digit_limit():
    if not hasattr(sys, "set_int_max_str_digits"):
        pytest.skip("no digit limit on this interpreter")
    text = "[" + "7" * 700 + "]"
    saved = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    try:
        assert_same_as_host(text)
        assert post(text) == text  # both parsers refuse the long int
    finally:
        sys.set_int_max_str_digits(saved)
    assert post(text) == [int("7" * 700)]


# ---------------------------------------------------------------------------
# Audit events: the same "compile" events as the host's literal_eval raises


class Hooks:
    """One audit hook for the session (hooks cannot be removed): records
    the "compile" events while `events` is a list, refuses them while
    `refuse` is set."""
    installed = False
    events = None
    refuse = False


def _audit(event, args):
    if event != "compile":
        return
    if Hooks.events is not None:
        Hooks.events.append(args)
    if Hooks.refuse:
        raise RuntimeError("no compiling")


@pytest.fixture
def compile_events():
    if not Hooks.installed:
        sys.addaudithook(_audit)
        Hooks.installed = True
    Hooks.events = []
    try:
        yield Hooks.events
    finally:
        Hooks.events = None
        Hooks.refuse = False


AUDIT_TEXTS = [
    "{'a': (1, 2)}", "[1, 2.5, 'x']", '{"ok": true}', "Hello world", "", "\tsay hi",
    "{[1]: 2}", "{'a': '\\/'}", "1 + 2", "a\x00b", "a\ud800", "中文 text",
    "[" * 201 + "]" * 201,
]


@pytest.mark.filterwarnings("ignore:invalid escape sequence")
def test_the_same_compile_events_with_and_without_the_native_path(compile_events):
    real = ast.literal_eval
    for text in AUDIT_TEXTS:
        del compile_events[:]
        fast = post(text)
        events = list(compile_events)
        del compile_events[:]
        with rebound(ast=types.SimpleNamespace(literal_eval=lambda s: real(s))):
            slow = post(text)
        assert events == compile_events, text
        assert strict_equal(fast, slow), text
    del compile_events[:]
    post("{'a': (1, 2)}")
    assert compile_events == [(b"{'a':(1,2)}", "<unknown>")]


def test_a_hook_that_refuses_compile_fails_the_stage(compile_events):
    Hooks.refuse = True
    # Then JSON's answer where it has one, else the text.
    assert post("(1, 2)") == "(1,2)"
    assert post("[1, 2]") == [1, 2]
    Hooks.refuse = False
    assert post("(1, 2)") == (1, 2)


# ---------------------------------------------------------------------------
# Whatever literal_eval depends on: changed, and the host's function decides


def counting(fn, calls):
    def wrapper(*args, **kwargs):
        calls.append(args)
        return fn(*args, **kwargs)
    return wrapper


def test_a_replaced_literal_eval_is_called(monkeypatch):
    assert post("[1, 2]") == [1, 2]  # the host's function found, and evaluated here
    calls = []
    monkeypatch.setattr(ast, "literal_eval", counting(ast.literal_eval, calls))
    assert post("[1, 2]") == [1, 2]
    assert calls == [("[1,2]",)]
    monkeypatch.undo()
    assert post("[3]") == [3]
    assert calls == [("[1,2]",)]


def test_literal_eval_found_through_a_module_subclass_is_called():
    # The namespace unchanged, but the module's class now answers the lookup.
    assert post("[1, 2]") == [1, 2]
    calls = []
    spy = counting(ast.literal_eval, calls)

    class Patched(types.ModuleType):
        literal_eval = property(lambda self: spy)

    ast.__class__ = Patched
    try:
        assert post("[1, 2]") == [1, 2]
    finally:
        ast.__class__ = types.ModuleType
    assert calls == [("[1,2]",)]
    assert post("[3]") == [3]
    assert calls == [("[1,2]",)]


def test_a_rebound_ast_is_used():
    fake = types.SimpleNamespace(literal_eval=lambda s: ("fake", s))
    with rebound(ast=fake):
        assert post("[1, 2]") == ("fake", "[1,2]")
    # The host's own function reached through another object: the host's answer.
    with rebound(ast=types.SimpleNamespace(literal_eval=ast.literal_eval)):
        assert post("[1, 2]") == [1, 2]


def test_a_patched_parse_is_called(monkeypatch):
    calls = []
    monkeypatch.setattr(ast, "parse", counting(ast.parse, calls))
    assert post("(1, 2)") == (1, 2)
    assert post("Hello world") == "Helloworld"
    assert [args[0] for args in calls] == ["(1,2)", "Helloworld"]
    monkeypatch.undo()
    calls.clear()
    assert post("(1, 2)") == (1, 2) and calls == []


@pytest.mark.parametrize("target, name, value, text, expected", [
    # Names the function looks up in its module, shadowing builtins.
    (ast, "dict", collections.OrderedDict, "{'a': 1}", collections.OrderedDict(a=1)),
    (ast, "tuple", list, "(1, 2)", [1, 2]),
    # A builtin it uses.
    (builtins, "set", frozenset, "{1, 2}", frozenset({1, 2})),
    # A node class it tests against.
    (ast, "Tuple", ast.List, "(1, 2)", "(1,2)"),
    # parse's keyword-only defaults: an older grammar has no underscores in numbers.
    (ast.parse, "__kwdefaults__", dict(ast.parse.__kwdefaults__, feature_version=(3, 4)),
     "[1_000]", "[1_000]"),
], ids=["module-dict", "module-tuple", "builtin-set", "node-class", "parse-defaults"])
def test_a_changed_dependency_gives_the_hosts_answer(monkeypatch, target, name, value, text,
                                                     expected):
    monkeypatch.setattr(target, name, value, raising=False)
    result = post(text)
    theirs, _ = host_result(text)
    monkeypatch.undo()
    assert strict_equal(result, theirs)
    assert type(result) is type(expected) and result == expected
    assert strict_equal(post(text), ast.literal_eval(twins.chained_replace(text)))


def test_a_replaced_code_object_is_run():
    def other(node_or_string):
        return "other"

    saved = ast.literal_eval.__code__
    ast.literal_eval.__code__ = other.__code__
    try:
        assert post("[1]") == "other"
    finally:
        ast.literal_eval.__code__ = saved
    assert post("[1]") == [1]


CHILD = textwrap.dedent(
    """
    import ast, json, sys
    {setup}
    from vesk_llms.providers import chatport
    {after}
    texts = ["[1, 2]", "(1, 2)", "{{'a': 'b'}}", "Hello"]
    print(json.dumps([repr(chatport.llm_postprocess(t)) for t in texts]))
    """
)


def run_child(setup="", after=""):
    out = subprocess.run([sys.executable, "-c", CHILD.format(setup=setup, after=after)],
                         capture_output=True, text=True, check=True, cwd=tempfile.gettempdir())
    return json.loads(out.stdout)


@pytest.mark.parametrize("setup, after, expected", [
    # The node classes' attributes, before and after the import.
    ("ast.Constant.value = property(lambda self: 7, lambda self, v: None)", "",
     ["[7, 7]", "(7, 7)", "{7: 7}", "'Hello'"]),
    ("", "ast.Constant.value = property(lambda self: 7, lambda self, v: None)",
     ["[7, 7]", "(7, 7)", "{7: 7}", "'Hello'"]),
    # literal_eval patched before the import: never taken for the host's.
    ("real = ast.literal_eval; ast.literal_eval = lambda s: ('patched', real(s))", "",
     ["('patched', [1, 2])", "('patched', (1, 2))", "('patched', {'a': 'b'})", "'Hello'"]),
])
def test_patched_node_classes_and_functions_in_a_fresh_process(setup, after, expected):
    assert run_child(setup, after) == expected


# ---------------------------------------------------------------------------
# Warnings


@pytest.mark.parametrize("text", [
    "x'\\d'",                  # not a literal: the host's parser still warns
    "'\\d'",                   # a literal with an invalid escape
    '{"path": "a\\/b"}',       # JSON's escaped slash
    "'\\777'",                 # octal above \377 (a warning on newer hosts)
    "[1if 1 else 2]",          # a number run into a keyword
    "Iwasborn1in1990",
    'Here: {"a": "\\d"}',
])
def test_warnings_are_the_hosts(text):
    assert_same_as_host(text)


def test_warnings_as_errors_fail_the_stage_as_in_the_host():
    text = "['\\d']"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(SyntaxError):
            ast.literal_eval(text)
        assert post(text) == text
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert post(text) == ["\\d"]
    assert [w.category for w in caught] == [DeprecationWarning if sys.version_info < (3, 12)
                                           else SyntaxWarning]


# ---------------------------------------------------------------------------
# Small stacks: no recursion here, so the whole nesting range is evaluated

SMALL_STACK = textwrap.dedent(
    """
    import json, sys, threading
    from vesk_llms.providers import chatport
    texts = json.load(sys.stdin)
    out = []
    def run():
        for text in texts:
            out.append(repr(chatport.llm_postprocess(text)))
    threading.stack_size(int(sys.argv[1]))
    t = threading.Thread(target=run)
    t.start()
    t.join()
    print(json.dumps(out))
    """
)


def in_small_stack(texts, stack=256 * 1024):
    out = subprocess.run([sys.executable, "-c", SMALL_STACK, str(stack)], input=json.dumps(texts),
                         capture_output=True, text=True, cwd=tempfile.gettempdir())
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout)


def test_deep_literals_are_evaluated_in_small_stacks():
    texts = ["(" * 199 + "1," + ")" * 199, "{1:" * 199 + "1" + "}" * 199, "[" * 200 + "]" * 200]
    assert in_small_stack(texts) == [repr(ast.literal_eval(t)) for t in texts]


LINKS = ["-", "~", "**2", ".a", "lambda:", "()", "[0]", "+1"]


@pytest.mark.filterwarnings("ignore:invalid escape sequence")
@pytest.mark.parametrize("stack", [0, 256 * 1024, 1024 * 1024], ids=["main", "256KiB", "1MiB"])
def test_texts_that_may_warn_never_overflow_the_stack(stack):
    # Long unbracketed chains, which the host's parser recurses on, next to
    # an escape that makes the host's parser worth asking for its warning:
    # short ones go to it, long ones cannot.
    texts = []
    for link in LINKS:
        for count in (30, 100, 400, 1500, 3500, 20000):
            chain = link * count
            texts += ["'\\d'" + chain, chain + "'\\d'"]
    results = in_small_stack(texts, stack) if stack else [repr(post(t)) for t in texts]
    assert results == [repr(text) for text in texts]


# ---------------------------------------------------------------------------
# The host's limits: brackets, recursion, stack, warnings, patched functions.
# Each case runs in a fresh interpreter, in the main thread and in a thread
# with a 256 KiB stack, through llm_postprocess and through the plain
# parsers, with the same recursion limit, call depth and patches.

LIMIT_CHILD = textwrap.dedent(
    """
    import ast, json, os, sys, threading, traceback, warnings
    mode, stack = sys.argv[1], int(sys.argv[2])
    cases = json.load(sys.stdin)
    compiles = []
    sys.addaudithook(lambda event, args: compiles.append(1) if event == "compile" else None)
    if mode == "ours":
        from vesk_llms.providers.chatport import llm_postprocess as run
    else:
        def run(text):
            try:
                return ast.literal_eval(text)
            except Exception:
                try:
                    return json.loads(text)
                except Exception:
                    return text
    def at_depth(k, fn):
        return fn() if k <= 0 else at_depth(k - 1, fn)
    out = []
    def one(text, limit, depth, patch):
        calls = []
        real_parse = ast.parse
        if patch:
            def parse(*args, **kwargs):
                calls.append(1)
                return real_parse(*args, **kwargs)
            ast.parse = parse
        del compiles[:]
        saved = sys.getrecursionlimit()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            sys.setrecursionlimit(limit or saved)
            try:
                # The twin's frame takes a level of the recursion limit; the
                # native function takes one too, but from 3.12 on it counts
                # against the C recursion limit instead.
                late = mode == "host" and sys.version_info >= (3, 12)
                result = at_depth(depth - late, lambda: run(text))
            finally:
                sys.setrecursionlimit(saved)
        ast.parse = real_parse
        out.append([repr(result), [(w.category.__name__, str(w.message)) for w in caught],
                    len(compiles), len(calls)])
    def main():
        try:
            for case in cases:
                one(*case)
        except BaseException:
            traceback.print_exc()
            os._exit(1)
    if stack:
        threading.stack_size(stack)
        thread = threading.Thread(target=main)
        thread.start()
        thread.join()
    else:
        main()
    print(json.dumps(out))
    """
)

# (text, recursion limit or None, call depth, ast.parse wrapped)
LIMIT_CASES = [
    *[(opening * depth + "set()" + closing * depth, None, 0, False)
      for depth in (199, 200)
      for opening, closing in [("[", "]"), ("(", ",)"), ("{1:", "}")]],
    ("[" * 60 + "]" * 60, 60, 0, False),
    ("[" * 40 + "1" + "]" * 40, 60, 0, False),
    ("{'a':" * 45 + "-1" + "}" * 45, 60, 0, False),
    ("[" * 60 + "1" + "]" * 60, 150, 100, False),
    ("[" * 30 + "]" * 30, 150, 100, False),
    *[("Hello", 150, depth, False) for depth in range(136, 144, 2)],
    ("['\\d'," + "1," * 4000 + "x]", None, 0, False),
    ("['\\d'," + "1," * 60 + "x]", None, 0, False),
    ("[1if1else2," + "'a'," * 3000 + "y]", None, 0, False),
    ("[" * 2000 + "]" * 2000, None, 0, False),
    ("[" * 2000 + "]" * 2000, None, 0, True),
    ("[" * 3000 + "]" * 3000, None, 0, False),
    ("{\"a\":" * 1500 + "1" + "}" * 1500, None, 0, False),
    ("[1, 2]", None, 0, True),
    ("-" * 3000 + "1'\\d'", None, 0, True),
    # An f-string without a replacement field costs the host's parser what a
    # plain string costs, however long; one with a field costs what its
    # expression costs there (here the deepest brackets the tokenizer takes).
    *[('F"\\8' + "x" * count + '"', None, 0, False) for count in (92, 300, 4000, 200_000)],
    ("'\\d'f'{" + "[" * 199 + "]" * 199 + "}'", None, 0, False),
    ("'\\d'f\"{\"'\"}{" + "[" * 199 + "]" * 199 + "}'\"", None, 0, False),
    # The host's tokenizer stops at a backslash that continues no line and
    # at a mismatched bracket: what follows costs nothing.
    ("4{4'''\\,'''\\f" + "[" * 199 + "]" * 199, None, 0, False),
    ("['\\d'(]" + "[" * 199 + "]" * 199, None, 0, False),
]


def limit_results(mode, stack, cases):
    proc = subprocess.run([sys.executable, "-c", LIMIT_CHILD, mode, str(stack)],
                          input=json.dumps(cases), capture_output=True, text=True,
                          cwd=tempfile.gettempdir())
    if mode == "ours":
        assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout) if proc.returncode == 0 else None


@pytest.mark.parametrize("stack", [0, 256 * 1024], ids=["main", "256KiB"])
def test_the_hosts_results_at_its_limits(stack):
    ours = limit_results("ours", stack, LIMIT_CASES)
    for case, mine in zip(LIMIT_CASES, ours):
        theirs = limit_results("host", stack, [case])
        if theirs is None:
            # The host's own parsers die on it here: the value they give
            # where they survive, or the text counted as rejected.
            assert mine[0] in (limit_results("host", 0, [case])[0][0], repr(case[0]))
            continue
        assert mine == theirs[0], case[0][:40]


def test_a_node_class_touched_and_restored_keeps_the_native_path():
    called = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is ast.literal_eval.__code__:
            called.append(1)

    def runs_literal_eval():
        del called[:]
        sys.setprofile(profile)
        try:
            assert post("[1, 2]") == [1, 2]
        finally:
            sys.setprofile(None)
        return bool(called)

    assert not runs_literal_eval()
    ast.Constant.marker = 1
    try:
        assert runs_literal_eval()
    finally:
        del ast.Constant.marker
    assert not runs_literal_eval()
    ast.Constant.value = property(lambda self: 7, lambda self, v: None)
    try:
        assert post("[1, 2]") == [7, 7]
    finally:
        del ast.Constant.value
    assert not runs_literal_eval() and post("[1, 2]") == [1, 2]
