"""The response side of chatport: _extract_chat_content and llm_postprocess."""
import abc
import ast
import collections
import collections.abc
import contextlib
import datetime
import json
import math
import os
import subprocess
import sys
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
from vesk_llms.providers.chatport import LLMChatError

extract = chatport._extract_chat_content
post = chatport.llm_postprocess


def reply(content):
    return {"choices": [{"message": {"content": content}}]}


@contextlib.contextmanager
def removed(*names):
    """Deletes module attributes of chatport for a block, then restores the
    namespace as it was, order included."""
    namespace = vars(chatport)
    saved = list(namespace.items())
    for name in names:
        del namespace[name]
    try:
        yield
    finally:
        namespace.clear()
        namespace.update(saved)


def raiser(exc):
    def parse(_text):
        raise exc

    return parse


# ===========================================================================
# _extract_chat_content


class PlainMapping(collections.abc.Mapping):
    """A mapping that is no dict, with hooks that can be made to raise."""

    def __init__(self, data, fail=None, exc=None):
        self.data = data
        self.fail = fail
        self.exc = exc or ValueError("from " + str(fail))

    def _check(self, name):
        if self.fail == name:
            raise self.exc

    def __getitem__(self, key):
        self._check("getitem:" + repr(key))
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)

    def __contains__(self, key):
        self._check("contains")
        return key in self.data

    def get(self, key, default=None):
        self._check("get")
        return self.data.get(key, default)

    def __repr__(self):
        self._check("repr")
        return f"PlainMapping({self.data!r})"


class Registered:
    """Registered with Mapping, not derived from it."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __contains__(self, key):
        return key in self.data


collections.abc.Mapping.register(Registered)


class DictChild(dict):
    pass


class Text(str):
    pass


@pytest.mark.parametrize(
    "make",
    [dict, DictChild, PlainMapping, Registered, collections.OrderedDict],
    ids=lambda f: f.__name__,
)
def test_every_kind_of_mapping_gives_back_the_content_object(make):
    content = "  Hi\n"
    response = make({"choices": [{"message": {"content": content}}], "status": 200})
    assert extract(response) is content


@pytest.mark.parametrize(
    "choices",
    [
        ({"message": {"content": "Hi"}},),
        {0: {"message": {"content": "Hi"}}},
        [{"message": {"content": "Hi", "role": "assistant"}, "index": 0}, {"bad": 1}],
    ],
    ids=["tuple", "mapping-with-0", "first-of-two"],
)
def test_choices_are_read_by_item_access(choices):
    assert extract({"choices": choices, "id": "x"}) == "Hi"


MESSAGE_CASES = [
    (None, "响应类型错误，期望字典，实际为 NoneType"),
    ([("choices", [])], "响应类型错误，期望字典，实际为 list"),
    # A type whose internal name is dotted is reported by its __name__.
    (datetime.date(2020, 1, 1), "响应类型错误，期望字典，实际为 date"),
    ({"status": 500, "error": "timeout"}, "接口请求失败，status=500, error='timeout'"),
    ({"error": None}, "接口请求失败，status=None, error=None"),
    ({"error": False, "status": "500"}, "接口请求失败，status=500, error=False"),
    ({"error": "", "choices": [{"message": {"content": "Hi"}}]}, "接口请求失败，status=None, error=''"),
    ({"error": {"code": 1}, "status": 429.5}, "接口请求失败，status=429.5, error={'code': 1}"),
    (reply(None), "聊天内容类型错误：NoneType"),
    (reply(b"Hi"), "聊天内容类型错误：bytes"),
    (reply(["Hi"]), "聊天内容类型错误：list"),
    (reply(datetime.date(2020, 1, 1)), "聊天内容类型错误：date"),
    (reply(" "), "聊天接口返回了空内容"),
    (reply(""), "聊天接口返回了空内容"),
    (reply("\n\t"), "聊天接口返回了空内容"),
    (reply("\u3000"), "聊天接口返回了空内容"),
]


@pytest.mark.parametrize("response, message", MESSAGE_CASES)
def test_failure_messages(response, message):
    with pytest.raises(LLMChatError) as info:
        extract(response)
    assert info.value.args == (message,)
    assert info.value.__cause__ is None
    assert not info.value.__suppress_context__


def test_status_goes_through_format_and_error_through_repr():
    class Status:
        def __format__(self, spec):
            return f"formatted[{spec}]"

        def __str__(self):
            return "str"

    class Error:
        def __repr__(self):
            return "<the error>"

    with pytest.raises(LLMChatError) as info:
        extract({"status": Status(), "error": Error()})
    assert str(info.value) == "接口请求失败，status=formatted[], error=<the error>"


class BadKey(KeyError):
    pass


@pytest.mark.parametrize(
    "response, cause_type",
    [
        ({}, KeyError),
        ({"choices": []}, IndexError),
        ({"choices": ()}, IndexError),
        ({"choices": ""}, IndexError),
        ({"choices": "abc"}, TypeError),
        ({"choices": None}, TypeError),
        ({"choices": [{}]}, KeyError),
        ({"choices": [{"message": {}}]}, KeyError),
        ({"choices": [{"message": None}]}, TypeError),
        (PlainMapping({"choices": []}, fail="getitem:'choices'", exc=BadKey("x")), BadKey),
    ],
)
def test_lookup_failures_are_chained(response, cause_type):
    with pytest.raises(LLMChatError) as info:
        extract(response)
    exc = info.value
    assert exc.args == ("无法从响应中提取聊天内容：" + repr(response),)
    assert type(exc.__cause__) is cause_type
    assert exc.__context__ is exc.__cause__
    assert exc.__suppress_context__


def test_chaining_inside_a_caller_handler_matches_a_raise_from():
    try:
        raise RuntimeError("outer")
    except RuntimeError as caught:
        outer = caught
        with pytest.raises(LLMChatError) as info:
            extract({"choices": []})
        # The handled exception on the thread is the caller's again.
        assert sys.exc_info()[1] is outer
    exc = info.value
    assert type(exc.__cause__) is IndexError
    assert exc.__context__ is exc.__cause__
    assert exc.__cause__.__context__ is outer


def test_unchained_failures_take_the_callers_handled_exception_as_context():
    try:
        raise RuntimeError("outer")
    except RuntimeError as caught:
        outer = caught
        with pytest.raises(LLMChatError) as info:
            extract(reply(" "))
    assert info.value.__context__ is outer
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "fail",
    ["contains", "get", "getitem:'error'", "repr-of-error"],
)
def test_exceptions_of_the_error_report_pass_unchanged(fail):
    class Error:
        def __repr__(self):
            raise boom

    boom = ValueError("boom")
    data = {"error": Error() if fail == "repr-of-error" else "e", "status": 1}
    response = PlainMapping(data, fail=fail, exc=boom)
    with pytest.raises(ValueError) as info:
        extract(response)
    assert info.value is boom


@pytest.mark.parametrize(
    "exc", [LookupError("not a key error"), ValueError("v"), ZeroDivisionError("z")]
)
def test_other_lookup_exceptions_pass_unchanged(exc):
    response = PlainMapping({"choices": []}, fail="getitem:'choices'", exc=exc)
    with pytest.raises(type(exc)) as info:
        extract(response)
    assert info.value is exc
    assert info.value.__context__ is None


def test_a_repr_failure_in_the_lookup_handler_is_chained_to_the_caught_error():
    boom = ValueError("repr")
    response = PlainMapping({}, fail="repr", exc=boom)
    with pytest.raises(ValueError) as info:
        extract(response)
    assert info.value is boom
    assert type(boom.__context__) is KeyError


def test_content_strip_is_called_by_name_and_its_failures_pass():
    calls = []

    class Blank(str):
        def strip(self, *args):
            calls.append(args)
            return ""

    class Raising(str):
        def strip(self):
            raise boom

    class Untruthful:
        def __bool__(self):
            raise boom

    class Odd(str):
        def strip(self):
            return Untruthful()

    boom = RuntimeError("strip")
    with pytest.raises(LLMChatError, match="^聊天接口返回了空内容$"):
        extract(reply(Blank("not blank at all")))
    assert calls == [()]
    for content in (Raising("x"), Odd("x")):
        with pytest.raises(RuntimeError) as info:
            extract(reply(content))
        assert info.value is boom


def test_str_subclass_content_fails_the_return_type():
    with pytest.raises(TypeError) as info:
        extract(reply(Text("Hi")))
    assert str(info.value) == "Expected str, got Text"


def test_names_are_looked_up_at_each_call():
    class Other(Exception):
        pass

    with rebound(LLMChatError=Other):
        with pytest.raises(Other, match="空内容"):
            extract(reply(""))
        with pytest.raises(Other) as info:
            extract({})
        assert type(info.value.__cause__) is KeyError
    with rebound(LLMChatError=None):
        with pytest.raises(TypeError, match="not callable") as info:
            extract({})
        assert type(info.value.__context__) is KeyError
    with rebound(LLMChatError=lambda message: "no exception"):
        with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
            extract(None)
    with rebound(Mapping=dict):
        with pytest.raises(LLMChatError, match="实际为 PlainMapping$"):
            extract(PlainMapping(reply("Hi")))
    with removed("Mapping"), pytest.raises(NameError, match="^name 'Mapping' is not defined$"):
        extract(reply("Hi"))


def test_a_changed_instance_check_is_seen_at_once(monkeypatch):
    assert extract(reply("Hi")) == "Hi"
    monkeypatch.setattr(abc.ABCMeta, "__instancecheck__", lambda cls, inst: False)
    with pytest.raises(LLMChatError, match="实际为 dict$"):
        extract(reply("Hi"))
    monkeypatch.undo()
    assert extract(reply("Hi")) == "Hi"

    class Picky(collections.abc.Mapping):
        __getitem__ = __iter__ = __len__ = None

    with rebound(Mapping=Picky):
        with pytest.raises(LLMChatError, match="实际为 dict$"):
            extract(reply("Hi"))
        Picky.register(dict)
        assert extract(reply("Hi")) == "Hi"


def mapping_abcs():
    """collections.abc.Mapping and every ABC derived from it."""
    found, todo = [], [collections.abc.Mapping]
    while todo:
        cls = todo.pop()
        if isinstance(cls, abc.ABCMeta) and cls not in found:
            found.append(cls)
            todo.extend(type.__subclasses__(cls))
    return found


@pytest.fixture
def forget_dict_as_mapping():
    """Takes dict out of every registry and cache through which it counts as
    a Mapping, with abc's private helpers, and puts everything back after."""
    import _abc

    saved = {cls: [ref() for ref in _abc._get_dump(cls)[0]] for cls in mapping_abcs()}

    def forget():
        for cls, registered in saved.items():
            if dict in registered:
                cls._abc_registry_clear()
            cls._abc_caches_clear()
        assert not isinstance({}, collections.abc.Mapping)

    yield forget
    for cls, registered in saved.items():
        for member in registered:
            if member is not None:
                cls.register(member)
    assert isinstance({}, collections.abc.Mapping)


def test_a_cleared_abc_registry_and_cache_is_seen_at_once(forget_dict_as_mapping):
    mutable, mapping = collections.abc.MutableMapping, collections.abc.Mapping
    assert extract(reply("Hi")) == "Hi"
    forget_dict_as_mapping()
    with pytest.raises(LLMChatError, match="实际为 dict$"):
        extract(reply("Hi"))
    mutable.register(dict)
    assert extract(reply("Hi")) == "Hi"
    # Only the cache cleared, dict still registered: answered again.
    mapping._abc_caches_clear()
    assert extract(reply("Hi")) == "Hi"
    # A cache that grows (a new table) while dict stays in it.
    for i in range(40):
        isinstance(type(f"M{i}", (dict,), {})(), mapping)
    assert extract(reply("Hi")) == "Hi"


def test_an_instance_check_of_its_own_is_asked_every_time():
    class Toggle(type):
        calls = 0

        def __instancecheck__(cls, instance):
            Toggle.calls += 1
            return Toggle.calls % 2 == 1

    class Alternating(metaclass=Toggle):
        pass

    with rebound(Mapping=Alternating):
        assert extract(reply("Hi")) == "Hi"
        with pytest.raises(LLMChatError, match="实际为 dict$"):
            extract(reply("Hi"))
        assert extract(reply("Hi")) == "Hi"
    assert Toggle.calls == 3


def test_binding_errors():
    message = r"^_extract_chat_content\(\) takes exactly 1 positional argument \(0 given\)$"
    with pytest.raises(TypeError, match=message):
        extract()
    assert extract(response=reply("Hi")) == "Hi"


@pytest.mark.parametrize(
    "response",
    [reply("Hi"), None, {"error": "x", "status": 500}, {}, {"choices": "abc"}, reply(1), reply(" ")],
    ids=["ok", "not-mapping", "error", "key", "type", "content-type", "blank"],
)
def test_memory_stays_flat(assert_memory_flat, response):
    def call():
        try:
            extract(response)
        except LLMChatError:
            pass

    assert_memory_flat(call)


# ===========================================================================
# llm_postprocess


def reference(text):
    """What the plain-Python twin gives for `text`, quietly."""
    with warnings.catch_warnings():
        # e.g. "invalid decimal literal" for a number run into a name: a
        # DeprecationWarning up to 3.11, a SyntaxWarning from 3.12 on
        warnings.simplefilter("ignore", DeprecationWarning)
        warnings.simplefilter("ignore", SyntaxWarning)
        return twins.llm_postprocess(text)


def same(a, b):
    return type(a) is type(b) and repr(a) == repr(b)


FENCE = "```"
TABLE = [
    (FENCE + 'json\n{"a": 1, "b": [1, 2]}\n' + FENCE, {"a": 1, "b": [1, 2]}),
    ('{"ok": true, "v": null}', {"ok": True, "v": None}),
    ("{'a': (1, 2)}", {"a": (1, 2)}),
    ('{"city": "New York"}', {"city": "NewYork"}),
    ("Hello world\n", "Helloworld"),
    ("", ""),
    ("   \n", ""),
    (FENCE + "JSON\n[1]\n" + FENCE, "JSON[1]"),
    ("Here is the result:\n" + FENCE + 'json\n{"a": 1}\n' + FENCE, 'Hereistheresult:{"a":1}'),
    ("42", 42),
    ('"text"', "text"),
    ("[1, 2,]", [1, 2]),
    (r'{"e": "\ud83d\ude00"}', {"e": "\ud83d\ude00"}),
    ('{\r\n"a": 1\r\n}', {"a": 1}),
    ("{1, 2}", {1, 2}),
    ("set()", set()),
    ("1 + 2j", 1 + 2j),
    ("Infinity", math.inf),
    ("[1, true]", [1, True]),
    ("\t\t[1]", [1]),
    ("x = 1", "x=1"),
]


@pytest.mark.parametrize("text, expected", TABLE)
def test_table(text, expected):
    result = post(text)
    assert same(result, expected)
    assert same(post(response=text), expected)


def test_nan_comes_from_the_json_decoder():
    assert math.isnan(post("NaN"))


@pytest.mark.parametrize("action, expected", [("ignore", "\\d"), ("error", "'\\d'")])
def test_a_warning_of_the_literal_parser_raised_as_an_error_fails_that_stage(action, expected):
    # The host's parser warns of the invalid escape (DeprecationWarning up to
    # 3.11, SyntaxWarning from 3.12 on); made an error, it is swallowed too.
    with warnings.catch_warnings():
        warnings.simplefilter(action)
        assert post("'\\d'") == expected


def test_surrogate_escapes_are_kept_by_the_first_parser():
    result = post(r'{"e": "\ud83d\ude00"}')
    assert len(result["e"]) == 2


@pytest.mark.parametrize(
    "value, message",
    [
        (None, "Argument 'response' has incorrect type (expected str, got NoneType)"),
        (b"{}", "Argument 'response' has incorrect type (expected str, got bytes)"),
    ],
)
def test_only_exact_str(value, message):
    with pytest.raises(TypeError) as info:
        post(value)
    assert str(info.value) == message


def test_str_subclass_is_rejected_with_the_note():
    with pytest.raises(TypeError) as info:
        post(Text("[1]"))
    assert str(info.value).startswith(
        "Argument 'response' has incorrect type (expected str, got Text). "
    )
    assert "Subclasses" in str(info.value)


def test_binding_errors_of_llm_postprocess():
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        post("a", "b")
    with pytest.raises(TypeError, match="unexpected keyword argument 'text'"):
        post(text="a")


def test_parsers_are_looked_up_at_each_call_and_called_in_order():
    calls = []

    def literal(text):
        calls.append(("ast", text))
        raise SyntaxError("no")

    def loads(text):
        calls.append(("json", text))
        return "decoded"

    with rebound(ast=types.SimpleNamespace(literal_eval=literal),
                 json=types.SimpleNamespace(loads=loads)):
        assert post("a . b\n") == "decoded"
    assert calls == [("ast", "a.b"), ("json", "a.b")]
    with rebound(ast=types.SimpleNamespace(literal_eval=lambda t: ("mine", t))):
        assert post("[1]") == ("mine", "[1]")


FAILING = types.SimpleNamespace(literal_eval=raiser(ValueError("no")), loads=raiser(ValueError("no")))


@pytest.mark.parametrize(
    "names, expected",
    [
        ({"ast": None, "json": None}, "x.y"),  # the attribute lookups fail
        ({"ast": types.SimpleNamespace(literal_eval=raiser(KeyboardInterrupt())), "json": FAILING},
         "x.y"),
        ({"ast": types.SimpleNamespace(literal_eval=raiser(SystemExit(3))),
          "json": types.SimpleNamespace(loads=raiser(MemoryError()))}, "x.y"),
        ({"ast": types.SimpleNamespace(), "json": types.SimpleNamespace(loads=lambda t: "json:" + t)},
         "json:x.y"),
    ],
)
def test_any_failure_of_a_stage_is_swallowed(names, expected):
    with rebound(**names):
        assert post("x . y") == expected


def test_missing_module_names_count_as_failed_stages(monkeypatch):
    with removed("ast"):
        assert post("[1, true]") == [1, True]
        with removed("json"):
            assert post("[1, true]") == "[1,true]"
            # A name found in the builtins is used.
            monkeypatch.setattr("builtins.json", types.SimpleNamespace(loads=len), raising=False)
            assert post("[1, true]") == 8


def test_swallowed_failures_leave_no_trace(capsys):
    with rebound(ast=types.SimpleNamespace(literal_eval=raiser(ValueError("a"))),
                 json=types.SimpleNamespace(loads=raiser(KeyError("b")))):
        try:
            raise RuntimeError("outer")
        except RuntimeError as outer:
            assert post("x y") == "xy"
            assert sys.exc_info()[1] is outer
            try:
                raise ValueError("later")
            except ValueError as later:
                assert later.__context__ is outer
        assert post("x y") == "xy"
        assert sys.exc_info() == (None, None, None)
    assert capsys.readouterr() == ("", "")


def test_a_replaced_literal_eval_is_called_with_no_check(monkeypatch):
    seen = []
    monkeypatch.setattr(ast, "literal_eval", lambda text: seen.append(text) or "patched")
    chain = "a" + ".b" * 5000
    assert post(chain) == "patched"
    with rebound(ast=types.SimpleNamespace(literal_eval=lambda text: seen.append(text) or 1)):
        assert post("f()()") == 1
    assert seen == [chain, "f()()"]


# ---------------------------------------------------------------------------
# Cleaning: one pass that must equal the four chained replacements

BASE_PIECES = ["`", "``", "```", "json", "JSON", "js", "on", "\n", "\r", " ", "\t", "a", "{", "\x00"]
WIDTH_PIECES = {
    "ascii": [],
    "latin-1": ["é", "\xa0", "ÿ"],
    "ucs-2": ["中文", "é", "\u3000"],
    "ucs-4": ["😀", "中", "\U0010ffff"],
    "surrogates": ["\ud83d", "\ude00", "\udfff"],
}


# The cleaning goes through the text in blocks of 16 or 32 code units, with
# the scalar code for runs of backticks and the last units short of a block.
# The texts below also put fences across block edges and end near them.
WIDTH_CHARS = {width: sorted(set("".join(pieces))) for width, pieces in WIDTH_PIECES.items()}
FILL = [" ", " ", "\n", "a", "{", "\t", "j", "`"]
FENCES = ["`", "``", "```", "````", "```json", "``````json", "````json`", "```jso", "```json```",
          "`json", "```json\n```"]
NEAR_EDGES = [16 * k + d for k in range(1, 5) for d in range(-3, 4)]
NEAR_WIDTHS = [w + d for w in (16, 32, 64) for d in (-1, 0, 1)]


@st.composite
def fence_texts(draw):
    width = draw(st.sampled_from(sorted(WIDTH_PIECES)))
    shape = draw(st.sampled_from(["pieces", "length", "edges"]))
    if shape == "pieces":
        pieces = draw(st.lists(st.sampled_from(BASE_PIECES + WIDTH_PIECES[width]), max_size=40))
        if WIDTH_PIECES[width]:
            wide = draw(st.sampled_from(WIDTH_PIECES[width]))
            pieces.insert(draw(st.integers(0, len(pieces))), wide)
        return "".join(pieces)

    units = st.sampled_from(FILL + WIDTH_CHARS[width])
    if shape == "length":
        # A length about a vector width, a fence anywhere in it.
        length = draw(st.sampled_from(NEAR_WIDTHS))
        chars = draw(st.lists(units, min_size=length, max_size=length))
        fence = draw(st.sampled_from(FENCES))
        at = draw(st.integers(0, length - len(fence)))
        chars[at:at + len(fence)] = fence
        free = [i for i in range(length) if not at <= i < at + len(fence)]
    else:
        # Fences after fills that end a few units either side of a block
        # edge. The blocks start at the first removable unit (the text's
        # first here) and again after each run of backticks.
        chars = []
        for _ in range(draw(st.integers(1, 3))):
            length = draw(st.sampled_from(NEAR_EDGES))
            fill = draw(st.lists(units, min_size=length, max_size=length))
            chars += (fill[:1] if chars else [draw(st.sampled_from(" \n"))]) + fill[1:]
            chars += draw(st.sampled_from(FENCES))
        chars += draw(st.lists(units, max_size=3))
        free = [i for i, c in enumerate(chars) if i > 0 and c not in "`json"]
    if WIDTH_CHARS[width] and free:
        # One character of the width in place of a fill unit: the length stays.
        chars[draw(st.sampled_from(free))] = draw(st.sampled_from(WIDTH_CHARS[width]))
    return "".join(chars)


def assert_cleans_like_the_chained_replacements(text):
    result = post(text)
    expected = twins.chained_replace(text)
    assert type(result) is str
    assert result == expected
    # Canonical: same width and hash as the host's own result.
    assert sys.getsizeof(result) == sys.getsizeof(expected)
    assert hash(result) == hash(expected)
    # str.replace gives the text itself when it removes nothing.
    assert (result is text) == (expected is text)


FAILING_PARSERS = dict(ast=types.SimpleNamespace(literal_eval=raiser(ValueError())),
                       json=types.SimpleNamespace(loads=raiser(ValueError())))


@settings(max_examples=examples(400), deadline=None)
@given(fence_texts())
@example("``" + "```json" + "`")
@example("````json```json`")
@example("```jsonjson```")
@example("``\n`")
@example("中``` json```")
@example(" " * 14 + "```json" + " " * 11 + "``" + "`json`")
def test_cleaning_equals_the_chained_replacements(text):
    with rebound(**FAILING_PARSERS):
        assert_cleans_like_the_chained_replacements(text)


@pytest.mark.parametrize("wide", ["", "é", "中", "😀"], ids=["ascii", "latin-1", "ucs-2", "ucs-4"])
def test_cleaning_fences_at_every_offset_of_the_blocks(wide):
    # Each fence after every length of fill up to past two 32-unit blocks,
    # the text ending in the fence or a little after it.
    fill = (" a\n" + wide + "  b{\n") * 12
    with rebound(**FAILING_PARSERS):
        for length in range(72):
            for fence in FENCES:
                for tail in ("", wide, " x" + wide, "`" + wide + "json"):
                    assert_cleans_like_the_chained_replacements(fill[:length] + fence + tail)


def test_the_baseline_vector_code_cleans_alike(tmp_path):
    # VESK_CPU_BASELINE=1 keeps the module to SSE2 when it loads: the same
    # tests in a fresh interpreter, run outside the source tree.
    tests = [f"{__file__}::{name}" for name in ("test_cleaning_equals_the_chained_replacements",
                                              "test_cleaning_fences_at_every_offset_of_the_blocks")]
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *tests],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
        env={**os.environ, "VESK_CPU_BASELINE": "1"},
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-2000:]


def test_a_text_not_in_its_narrowest_form_gives_a_canonical_result():
    # A two-byte string holding only ASCII, as careless C code can make it.
    import ctypes

    api = ctypes.pythonapi
    api.PyUnicode_New.restype = ctypes.py_object
    api.PyUnicode_New.argtypes = [ctypes.c_ssize_t, ctypes.c_uint32]
    probe = "中文"
    offset = sys.getsizeof(probe) - 2 * 3  # header of a compact two-byte str
    if ctypes.string_at(id(probe) + offset, 4) != probe.encode("utf-16-le"):
        pytest.skip("unexpected string layout")
    text = " a b\n"
    wide = api.PyUnicode_New(len(text), 0xFFFF)
    ctypes.memmove(id(wide) + offset, text.encode("utf-16-le"), 2 * len(text))
    assert wide != text  # the host compares the kinds first
    with rebound(ast=None, json=None):
        result = post(wide)
    assert result == "ab" and hash(result) == hash("ab")
    assert sys.getsizeof(result) == sys.getsizeof("ab")


def test_cleaning_a_text_without_anything_to_remove():
    text = "abc" * 10
    with rebound(ast=None, json=None):
        assert post(text) == text
        assert post("a`b``c") == "a`b``c"


# ---------------------------------------------------------------------------
# The first parser: every text it accepts is still decoded by it

WHITE = st.sampled_from(["", "", "\t", "\f", "#c\r", "\\\r", " ", "\n", "\r"])


def spaced(inner):
    return st.tuples(WHITE, inner, WHITE).map("".join)


DIGITS = st.integers(0, 10**6)
NUMBERS = st.one_of(
    DIGITS.map(str),
    DIGITS.map(lambda n: f"{n:_}"),
    DIGITS.map(lambda n: f"0x{n:x}"),
    DIGITS.map(lambda n: f"0X_{n:X}"),
    DIGITS.map(lambda n: f"0o{n:o}"),
    DIGITS.map(lambda n: f"0b{n:b}"),
    st.sampled_from(["0", "00", "1.5", ".5", "1.", "1e5", "1E-5", "1.5e+3", "1_0.0_1e1_0",
                     "0.0", "1e+5"]),
)
IMAGINARY = st.sampled_from(["1j", "1.5J", "1e5j", ".5j", "0j", "1e-3j", "10_0j"])


@st.composite
def strings(draw):
    prefix = draw(st.sampled_from(["", "", "r", "R", "u", "U", "b", "B", "br", "Br", "rb",
                                   "RB", "bR", "f", "rf"]))
    quote = draw(st.sampled_from(["'", '"', "'''", '"""']))
    q = quote[0]
    other = '"' if q == "'" else "'"
    pieces = ["a", "#", "\\\\", "\\" + q, "\\" + other, "\\t", "\\x41", other, "é", "中", "\\\r"]
    if len(quote) == 3:
        pieces += ["\r", q + other]
    body = "".join(draw(st.lists(st.sampled_from(pieces), max_size=5)))
    return prefix + quote + body + quote


ATOMS = st.one_of(
    NUMBERS,
    st.tuples(st.sampled_from(["-", "+"]), NUMBERS).map("".join),
    st.tuples(st.sampled_from(["", "-", "+"]), NUMBERS, st.sampled_from(["+", "-"]),
              IMAGINARY).map("".join),
    IMAGINARY,
    strings(),
    st.lists(strings(), min_size=2, max_size=3).map("".join),
    st.sampled_from(["True", "False", "None", "...", "set()", "(set)()", "ſet()", "set(\t)",
                     "((set))(#c\r)", "(1)", "-(1)", "(-1)+2j", "()"]),
)


def containers(children):
    items = st.lists(spaced(children), max_size=4)
    comma = st.sampled_from([",", ",", ",\t"])
    trailing = st.sampled_from(["", ","])

    def join(parts, sep, tail):
        return sep.join(parts) + (tail if parts else "")

    return st.one_of(
        st.tuples(items, comma, trailing).map(lambda t: "[" + join(*t) + "]"),
        st.tuples(items, comma, trailing).map(lambda t: "(" + join(*t) + ")"),
        st.tuples(items, comma, trailing).map(lambda t: "{" + join(*t) + "}"),
        st.lists(st.tuples(spaced(children), spaced(children)), max_size=3).map(
            lambda kv: "{" + ",".join(k + ":" + v for k, v in kv) + "}"
        ),
    )


LITERALS = st.recursive(ATOMS, containers, max_leaves=12)
TOP = st.one_of(
    spaced(LITERALS),
    st.lists(spaced(LITERALS), min_size=1, max_size=3).map(",".join),
)

SOUP_TOKENS = [
    "1", "0x1f", "1e+5", "2j", "'a'", '"b"', "b'c'", "f'd'", "True", "None", "set", "x",
    "not", "if", "else", "lambda", "(", ")", "[", "]", "{", "}", ",", ":", "+", "-", "*",
    ".", "...", "=", "\t", "\r", "\\\r", "#c\r", "()", "[0]", "ſet", "中",
]
SOUP = st.lists(st.sampled_from(SOUP_TOKENS), max_size=12).map("".join)


@settings(max_examples=examples(600), deadline=None)
@given(st.one_of(TOP, SOUP))
@example("0xe+1j")
@example("1e+5+2j")
@example("(set)()")
@example("ſet()")
@example("#coding:ascii\r'é'")
@example("[1,\\\r2]")
@example("'''a''''b'")
@example("rb'\\''")
@example("{'a':1,**{}}")
@example("[1][0]")
@example("-(-1)")
@example("1+2j+3j")
def test_results_equal_the_plain_parsers(text):
    # The host parser's warnings are compared where a test checks them; here
    # they are recorded and dropped, with the filters left as they are.
    with warnings.catch_warnings(record=True):
        result = post(text)
    assert same(result, reference(text))


@pytest.mark.parametrize(
    "text",
    ["[" * 200 + "]" * 200, "(" * 199 + "1," + ")" * 199, "[" * 201 + "]" * 201],
    ids=["200-lists", "199-tuples", "201-lists"],
)
def test_the_deepest_nesting_the_tokenizer_allows(text):
    assert same(post(text), reference(text))


# ---------------------------------------------------------------------------
# Long and deep texts

TWINS = os.path.dirname(os.path.abspath(twins.__file__))
CRASH_SCRIPT = textwrap.dedent(
    """
    import sys, threading
    from vesk_llms.providers import chatport

    sys.path.append(sys.argv[3])  # the directory of twins.py
    from twins import chained_replace

    TEXTS = {
        "sum": "1" + " + 1" * 300000,
        "prose": "This is a sentence" + ". And another one" * 40000,
        "subscripts": "a" + "[0]" * 100000,
        "calls": "f" + "()" * 100000,
        "mixed": "a" + "[0].b(1)" * 5000,
        "near-compile-limit": "x" + ".y" * 2950,
        "signs": "-" * 100000 + "1",
        "brackets": "[" * 100000,
    }

    def run():
        for name in sys.argv[2].split(","):
            text = TEXTS[name]
            assert chatport.llm_postprocess(text) == chained_replace(text), name
            print(name, flush=True)

    stack = int(sys.argv[1])
    if stack:
        threading.stack_size(stack)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    else:
        run()
    """
)


@pytest.mark.parametrize(
    "stack, names",
    [
        (0, "sum,prose,subscripts,calls,mixed,signs,brackets"),
        (256 * 1024, "prose,subscripts,calls,mixed,near-compile-limit,signs"),
        (1024 * 1024, "prose,sum"),
    ],
    ids=["main-thread", "256k-thread", "1m-thread"],
)
def test_long_unbracketed_chains_do_not_crash(stack, names, tmp_path):
    # Run outside the source tree, which would shadow the built package.
    proc = subprocess.run(
        [sys.executable, "-c", CRASH_SCRIPT, str(stack), names, TWINS],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == names.split(",")


def test_ten_megabytes():
    prose = "Some words, and a number 1.\n" * 360000
    assert post(prose) == twins.chained_replace(prose)
    data = [{"id": i, "ok": True, "name": "x"} for i in range(350000)]
    text = FENCE + "json\n" + json.dumps(data, indent=1) + "\n" + FENCE
    assert len(text) > 10_000_000
    assert post(text) == data


@pytest.mark.parametrize(
    "text",
    ['{"a": [1, 2]}', '{"ok": true}', "plain words here", "a" + ".b" * 50, "[" * 300, FENCE + "json\n[1]\n" + FENCE],
    ids=["literal", "json", "neither", "chain", "deep", "fenced"],
)
def test_postprocess_memory_stays_flat(assert_memory_flat, text):
    assert_memory_flat(lambda: post(text))


def test_type_error_memory_stays_flat(assert_memory_flat):
    def call():
        try:
            post(None)
        except TypeError:
            pass

    assert_memory_flat(call)
