"""vesk_llms.postprocessing.tagsmith: label resolution and result normalisation."""

import builtins
import copy
import gc
import importlib.util
import inspect
import os
import pickle
import shutil
import subprocess
import sys
import weakref
from collections import OrderedDict
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import twins
from vesk_llms.postprocessing import tagsmith
from vesk_llms.postprocessing.tagsmith import normalize_result_labels, resolve_label

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
MODULE_NAME = "vesk_llms.postprocessing.tagsmith"


# ---------------------------------------------------------------------------
# Fakes


class Match:
    def __init__(self, page_content):
        self.page_content = page_content


_ONE_MATCH = object()


class FakeSearcher:
    """Answers every query with `answer` (by default one match whose
    page_content is `label`) and records each call as (args, kwargs)."""

    def __init__(self, label="FIXED", answer=_ONE_MATCH, on_call=None):
        self.label = label
        self.answer = answer
        self.on_call = on_call
        self.calls = []

    def similarity_search(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.on_call is not None:
            self.on_call(*args)
        return [Match(self.label)] if self.answer is _ONE_MATCH else self.answer

    @property
    def queries(self):
        return [args[0] for args, _ in self.calls]


class CountingContainer:
    """A container that answers membership with `answer`, counting the tests."""

    def __init__(self, answer=False):
        self.answer = answer
        self.tests = 0

    def __contains__(self, value):
        self.tests += 1
        return self.answer


class Boom(Exception):
    pass


def resolve(value, allowed_labels, searcher, field="tag"):
    return resolve_label(field=field, value=value, allowed_labels=allowed_labels, searcher=searcher)


def runtime_str(*parts):
    """A str made at run time: a distinct object, referenced only by its holder."""
    return "".join(parts)


def fresh_module():
    """A second, independent module object made from the same extension."""
    spec = importlib.util.find_spec(MODULE_NAME)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---------------------------------------------------------------------------
# The module and its two functions


def test_import_binds_nothing_but_the_two_functions():
    package_root = Path(tagsmith.__file__).resolve().parents[2]
    script = (
        "import sys\n"
        # In development mode the interpreter's extension loader looks up the
        # ascii codec (for the entry point's name) on its own.
        "import encodings.ascii\n"
        "before = set(sys.modules)\n"
        f"import {MODULE_NAME} as m\n"
        "print(sorted(set(sys.modules) - before))\n"
        "print(sorted(vars(m)))\n"
        "print(m.__doc__ is None, m.__builtins__ is vars(__builtins__))\n"
    )
    # Run from the directory the module was loaded from, so that a source
    # tree in the current directory cannot shadow it.
    env = dict(os.environ, PYTHONPATH=str(package_root))
    out = subprocess.run(
        [sys.executable, "-c", script], env=env, cwd=package_root, capture_output=True,
        text=True, check=True,
    ).stdout.splitlines()
    assert out[0] == repr(sorted(["vesk_llms", "vesk_llms.postprocessing", MODULE_NAME]))
    assert out[1] == repr(sorted([
        "__builtins__", "__doc__", "__file__", "__loader__", "__name__", "__package__",
        "__spec__", "normalize_result_labels", "resolve_label",
    ]))
    assert out[2] == "True True"


@pytest.mark.skipif(os.environ.get("VESK_SANITIZE") == "1",
                    reason="the sanitizer build links the sanitizer runtimes")
@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf not installed")
def test_shared_library_needs_no_library():
    dynamic = subprocess.run(
        ["readelf", "-d", tagsmith.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert "Dynamic section" in dynamic
    assert [line for line in dynamic.splitlines() if "(NEEDED)" in line] == []


FUNCTION_ATTRIBUTES = [
    (
        resolve_label,
        "resolve_label",
        "返回合法标签；非法时通过相似度检索进行修正。",
        [("field", "str")],
        "(*, field: 'str', value, allowed_labels, searcher)",
    ),
    (
        normalize_result_labels,
        "normalize_result_labels",
        "校验并修正指定字段的标签值，保留其他原始字段。",
        [("result", "dict"), ("labels", "dict"), ("target_fields", "list"),
         ("db_maps", "dict"), ("return", "dict[str]")],
        "(result: 'dict', labels: 'dict', target_fields: 'list', db_maps: 'dict') -> 'dict[str]'",
    ),
]


@pytest.mark.parametrize("func, name, doc, annotations, signature", FUNCTION_ATTRIBUTES)
def test_function_attributes(func, name, doc, annotations, signature):
    assert func.__name__ == func.__qualname__ == name
    assert func.__module__ == MODULE_NAME
    assert func.__doc__ == doc
    assert list(func.__annotations__.items()) == annotations
    assert func.__defaults__ is None and func.__kwdefaults__ is None
    assert str(inspect.signature(func)) == signature
    assert not inspect.iscoroutinefunction(func)
    assert getattr(tagsmith, name) is func
    assert pickle.loads(pickle.dumps(func)) is func


def test_fresh_module_object_has_its_own_functions_and_is_collected():
    module = fresh_module()
    assert module.resolve_label is not resolve_label
    assert module.normalize_result_labels.__globals__ is vars(module)
    # Late binding goes through the new module's namespace only.
    module.resolve_label = lambda **kw: "from the fresh module"
    assert module.normalize_result_labels({}, {"f": []}, ["f"], {"f": None}) == {
        "f": "from the fresh module"
    }
    assert normalize_result_labels({}, {"f": ["x"]}, ["f"], {"f": FakeSearcher("y")}) == {
        "f": "y"
    }
    # The functions and the module dict form a cycle that the collector frees.
    ref = weakref.ref(module.normalize_result_labels)
    del module
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Argument binding

RL, NRL = resolve_label, normalize_result_labels
S = FakeSearcher()
RL_OK = dict(field="f", value="v", allowed_labels=["v"], searcher=S)

# (function, positional args, keywords, message); each case is called both
# through vectorcall and through tp_call (f.__call__).
BINDING_FAULTS = [
    (RL, ("x",), RL_OK, "resolve_label() takes exactly 0 positional arguments (1 given)"),
    (RL, (), dict(value="v", allowed_labels=[], searcher=S),
     "resolve_label() needs keyword-only argument field"),
    (RL, (), dict(field="f", searcher=S), "resolve_label() needs keyword-only argument value"),
    (RL, (), dict(RL_OK, topk=1), "resolve_label() got an unexpected keyword argument 'topk'"),
    (RL, (), {}, "resolve_label() needs keyword-only argument field"),
    (NRL, ({}, {}), {}, "normalize_result_labels() takes exactly 4 positional arguments (2 given)"),
    (NRL, ({}, {}), dict(db_maps={}),
     "normalize_result_labels() takes exactly 4 positional arguments (2 given)"),
    (NRL, ({},), dict(labels={}, db_maps={}),
     "normalize_result_labels() takes exactly 4 positional arguments (2 given)"),
    (NRL, (), dict(labels={}), "normalize_result_labels() takes exactly 4 positional arguments (0 given)"),
    (NRL, (), dict(result={}, labels={}, db_maps={}),
     "normalize_result_labels() takes exactly 4 positional arguments (2 given)"),
    (NRL, ({}, {}, []), dict(labels={}, db_maps={}),
     "normalize_result_labels() got multiple values for keyword argument 'labels'"),
    (NRL, (), {}, "normalize_result_labels() takes exactly 4 positional arguments (0 given)"),
    (NRL, ({}, {}, [], {}, {}), {},
     "normalize_result_labels() takes exactly 4 positional arguments (5 given)"),
    (NRL, ({}, {}, [], {}), dict(result={}),
     "normalize_result_labels() got multiple values for keyword argument 'result'"),
    (NRL, ({}, {}, []), dict(target_fields=[]),
     "normalize_result_labels() got multiple values for keyword argument 'target_fields'"),
    (NRL, ({}, {}, [], {}), dict(bogus=1),
     "normalize_result_labels() got an unexpected keyword argument 'bogus'"),
    # Fault order: keywords left to right, before the positional count; the
    # count before a missing keyword-only parameter; binding before types.
    (NRL, ({}, {}, [], {}, {}), dict(result={}, bogus=1),
     "normalize_result_labels() got multiple values for keyword argument 'result'"),
    (NRL, ({}, {}, [], {}, {}), dict(bogus=1, result={}),
     "normalize_result_labels() got an unexpected keyword argument 'bogus'"),
    (RL, ("x",), dict(bogus=1), "resolve_label() got an unexpected keyword argument 'bogus'"),
    (RL, ("x",), {}, "resolve_label() takes exactly 0 positional arguments (1 given)"),
    (RL, (), dict(field=None), "resolve_label() needs keyword-only argument value"),
    (NRL, (None, None), {}, "normalize_result_labels() takes exactly 4 positional arguments (2 given)"),
    # Exact types, in parameter order, once binding is complete.
    (RL, (), dict(RL_OK, field=None, allowed_labels=None),
     "Argument 'field' has incorrect type (expected str, got NoneType)"),
    (RL, (), dict(RL_OK, field=3), "Argument 'field' has incorrect type (expected str, got int)"),
    (NRL, (None, None, None, None), {},
     "Argument 'result' has incorrect type (expected dict, got NoneType)"),
    (NRL, ({}, [], None, None), {}, "Argument 'labels' has incorrect type (expected dict, got list)"),
    (NRL, ({}, {}, (), None), {},
     "Argument 'target_fields' has incorrect type (expected list, got tuple)"),
    (NRL, ({}, {}, []), dict(db_maps=None),
     "Argument 'db_maps' has incorrect type (expected dict, got NoneType)"),
]


@pytest.mark.parametrize("via", ["vectorcall", "tp_call"])
@pytest.mark.parametrize("func, args, kwargs, message", BINDING_FAULTS)
def test_binding_faults(via, func, args, kwargs, message):
    call = func if via == "vectorcall" else func.__call__
    with pytest.raises(TypeError) as info:
        call(*args, **kwargs)
    assert str(info.value) == message
    assert S.calls == []


@pytest.mark.parametrize("func, args, keywords, message", [
    (RL, (), {1: 2}, "resolve_label() keywords must be strings"),
    (NRL, ({}, {}, [], {}), {1: 2}, "normalize_result_labels() keywords must be strings"),
    (RL, (), {"bogus": 1, 1: 2}, "resolve_label() got an unexpected keyword argument 'bogus'"),
    (RL, (), {1: 2, "bogus": 1}, "resolve_label() keywords must be strings"),
    (NRL, ({}, {}, [], {}, {}), {1: 2}, "normalize_result_labels() keywords must be strings"),
])
def test_keywords_must_be_strings(func, args, keywords, message):
    # Only tp_call sees such a dict: the interpreter refuses it earlier elsewhere.
    with pytest.raises(TypeError) as info:
        func.__call__(*args, **keywords)
    assert str(info.value) == message


class Name(str):
    pass


@pytest.mark.parametrize("call, message, note", [
    (lambda: NRL({}, OrderedDict(), [], {}),
     "Argument 'labels' has incorrect type (expected dict, got collections.OrderedDict)", True),
    (lambda: NRL(OrderedDict(), None, [], {}),
     "Argument 'result' has incorrect type (expected dict, got collections.OrderedDict)", True),
    (lambda: resolve("v", ["v"], S, field=Name("f")),
     "Argument 'field' has incorrect type (expected str, got Name)", True),
    # Not a list at all: no note.
    (lambda: NRL({}, {}, Name(), {}),
     "Argument 'target_fields' has incorrect type (expected list, got Name)", False),
])
def test_subclass_instances_are_rejected_with_a_note(call, message, note):
    with pytest.raises(TypeError) as info:
        call()
    if note:
        head, _, tail = str(info.value).partition(". ")
        assert head == message and "Subclasses of built-in types are rejected" in tail
    else:
        assert str(info.value) == message


def test_keyword_calls_through_tp_call_bind_normally():
    searcher = FakeSearcher("B")
    assert RL.__call__(field="f", value="x", allowed_labels=["A"], searcher=searcher) == "B"
    assert NRL.__call__({"f": "x"}, labels={"f": ["A"]}, db_maps={"f": searcher},
                        target_fields=["f"]) == {"f": "B"}


# ---------------------------------------------------------------------------
# resolve_label


@pytest.mark.parametrize("value, allowed_labels", [
    (runtime_str("Al", "pha"), ["Alpha", "Beta"]),
    (runtime_str("B", "C"), "ABCD"),  # substring test of a str
    (runtime_str("Al", "pha"), {"Alpha": 1}),  # dict keys
    (runtime_str("Al", "pha"), frozenset({"Alpha"})),
    (None, [None]),
    (3, (1, 2, 3)),
    (["A"], [["A"]]),  # a list value as a whole
])
def test_legal_value_is_returned_itself_without_a_search(value, allowed_labels):
    searcher = FakeSearcher()
    assert resolve(value, allowed_labels, searcher) is value
    assert searcher.calls == []


@pytest.mark.parametrize("value, allowed_labels, query", [
    (" A", ["A"], " A"),  # no stripping
    ("a", ["A"], "a"),  # no case folding
    (None, ["A"], "None"),
    (3, {"3"}, "3"),
    (["A"], ["A"], "['A']"),
    (b"A", ["A"], "b'A'"),
])
def test_illegal_value_asks_the_searcher_once(value, allowed_labels, query):
    searcher = FakeSearcher(label=object())
    assert resolve(value, allowed_labels, searcher) is searcher.label
    assert searcher.calls == [((query,), {"topk": 1})]
    (_,), kwargs = searcher.calls[0]
    assert type(kwargs["topk"]) is int


def test_query_is_the_value_itself_or_its_str():
    value = runtime_str("Fin", "ace")
    searcher = FakeSearcher()
    resolve(value, ["Finance"], searcher)
    assert searcher.queries[0] is value

    class Tag(str):
        def __str__(self):
            return "printed"

    resolve(Tag("Finace"), ["Finance"], searcher)
    assert searcher.queries[1] == "printed" and type(searcher.queries[1]) is str


@pytest.mark.parametrize("page_content", ["Z", 42, None, b"bytes"])
def test_page_content_is_returned_as_it_is(page_content):
    # Not checked against the allowed labels, not converted.
    assert resolve("x", ["A"], FakeSearcher(label=page_content)) is page_content


class Subscriptable:
    def __init__(self):
        self.keys = []

    def __getitem__(self, key):
        self.keys.append(key)
        return Match("from __getitem__")


@pytest.mark.parametrize("answer, label", [
    ((Match("T"), Match("U")), "T"),
    ({0: Match("M")}, "M"),
    (Subscriptable(), "from __getitem__"),
])
def test_any_answer_subscriptable_with_0_will_do(answer, label):
    assert resolve("x", ["A"], FakeSearcher(answer=answer)) == label
    if isinstance(answer, Subscriptable):
        assert answer.keys == [0] and type(answer.keys[0]) is int


def test_nothing_is_cached_between_calls():
    container = CountingContainer(answer=False)
    searcher = FakeSearcher()
    for _ in range(2):
        assert resolve("x", container, searcher) == "FIXED"
    assert container.tests == 2 and searcher.queries == ["x", "x"]
    # The method is looked up by name at every call.
    searcher.similarity_search = lambda text, topk: [Match("replaced")]
    assert resolve("x", container, searcher) == "replaced"


def test_membership_uses_the_containers_own_protocol():
    assert resolve("x", CountingContainer(answer=True), None) == "x"

    class IterOnly:
        def __iter__(self):
            return iter(["A", "B"])

    assert resolve("B", IterOnly(), None) == "B"
    assert resolve("C", IterOnly(), FakeSearcher("B")) == "B"

    class Truthy:
        def __bool__(self):
            return True

    # The container's answer is reduced to its truth value.
    class Odd:
        def __contains__(self, value):
            return Truthy()

    assert resolve("x", Odd(), None) == "x"


class Loose(str):
    """A label that equals any text with the same lower case."""

    def __eq__(self, other):
        return str(self).lower() == str(other).lower()

    __hash__ = str.__hash__


@pytest.mark.parametrize("value, allowed_labels", [
    (runtime_str("Be", "ta"), ("Alpha", "Beta")),
    (runtime_str("Ga", "mma"), ("Alpha", "Beta")),
    (runtime_str("Al", "pha"), [1, None, b"Alpha", "Alpha"]),
    (runtime_str("al", "pha"), ["Alpha", Loose("ALPHA")]),  # a subclass item compares as it will
    (Loose("alpha"), ["Alpha"]),  # and so does a subclass value
    ("caf\u00e9", ["cafe", "caf\u00e9"]),
    ("\U0001f600", ["\u00e9", "\u4e00", runtime_str("\U0001f600", "")]),
    ("\u4e00", ["\U0001f600", "\u00e9"]),
    ("", []),
])
def test_membership_of_text_in_lists_and_tuples(value, allowed_labels):
    searcher = FakeSearcher("searched")
    legal = value in allowed_labels
    assert resolve(value, allowed_labels, searcher) is (value if legal else searcher.label)
    assert len(searcher.calls) == (0 if legal else 1)


def test_items_changing_the_list_while_compared():
    allowed = []

    class Clearing:
        def __eq__(self, other):
            allowed.clear()
            return False

    allowed.extend([Clearing(), "Alpha"])
    searcher = FakeSearcher("Alpha")
    # The walk follows the list as it is now: empty after the first item.
    assert resolve(runtime_str("Al", "pha"), allowed, searcher) == "Alpha"
    assert searcher.queries == ["Alpha"] and allowed == []


@pytest.mark.parametrize("field", [None, 3, b"tag"])
def test_field_is_checked_before_anything_runs(field):
    container, searcher = CountingContainer(), FakeSearcher()
    with pytest.raises(TypeError, match="^Argument 'field' has incorrect type"):
        resolve("x", container, searcher, field=field)
    assert container.tests == 0 and searcher.calls == []


class RaisingEq:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


class RaisingHash:
    def __hash__(self):
        raise Boom("hash")


class RaisingContains:
    def __contains__(self, value):
        raise Boom("contains")


class RaisingStr:
    def __str__(self):
        raise Boom("str")


class NoSearch:
    pass


class NotCallableSearch:
    similarity_search = 5


class RaisingSearch:
    def similarity_search(self, text, topk):
        raise Boom("search")


class RaisingGetItem:
    def __getitem__(self, key):
        raise Boom("getitem")


class Reentrant:
    """A searcher that resolves once more from inside its own search."""

    def similarity_search(self, text, topk):
        return [Match(resolve(text + "!", ["A!"], FakeSearcher("inner")))]


# (value, allowed_labels, searcher, error, whether the searcher was asked)
RESOLVE_FAULTS = [
    ("x", None, FakeSearcher(), TypeError, False),  # no containment at all
    ("x", 5, FakeSearcher(), TypeError, False),
    (["A"], {"A"}, FakeSearcher(), TypeError, False),  # unhashable against a set
    (["A"], {"A": 1}, FakeSearcher(), TypeError, False),
    ("x", RaisingContains(), FakeSearcher(), Boom, False),
    ("x", ["A", RaisingEq()], FakeSearcher(), Boom, False),
    (RaisingEq(), ["A"], FakeSearcher(), Boom, False),
    (RaisingHash(), {"A"}, FakeSearcher(), Boom, False),
    (RaisingStr(), ["A"], FakeSearcher(), Boom, False),
    ("x", ["A"], NoSearch(), AttributeError, None),
    ("x", ["A"], None, AttributeError, None),
    ("x", ["A"], NotCallableSearch(), TypeError, None),
    ("x", ["A"], RaisingSearch(), Boom, None),
    ("x", ["A"], FakeSearcher(answer=[]), IndexError, True),
    ("x", ["A"], FakeSearcher(answer=()), IndexError, True),
    ("x", ["A"], FakeSearcher(answer=None), TypeError, True),
    ("x", ["A"], FakeSearcher(answer=iter([Match("A")])), TypeError, True),
    ("x", ["A"], FakeSearcher(answer={1: Match("A")}), KeyError, True),
    ("x", ["A"], FakeSearcher(answer=RaisingGetItem()), Boom, True),
    ("x", ["A"], FakeSearcher(answer=[object()]), AttributeError, True),
    ("x", ["A"], FakeSearcher(answer=[None]), AttributeError, True),
]


@pytest.mark.parametrize("value, allowed_labels, searcher, error, searched", RESOLVE_FAULTS)
def test_resolve_failures_pass_through(value, allowed_labels, searcher, error, searched):
    if isinstance(searcher, FakeSearcher):
        searcher.calls.clear()
    before = copy.copy(allowed_labels)
    with pytest.raises(error) as info:
        resolve(value, allowed_labels, searcher)
    assert type(info.value) is error
    if error is KeyError:
        assert info.value.args == (0,)
    if isinstance(allowed_labels, (list, set, dict)):
        assert allowed_labels == before
    if isinstance(searcher, FakeSearcher):
        assert searcher.calls == ([(("x",), {"topk": 1})] if searched else [])


def test_resolve_label_is_reentrant():
    assert resolve("x", ["A"], Reentrant()) == "inner"
    assert resolve("A", ["A!"], Reentrant()) == "A!"


# ---------------------------------------------------------------------------
# normalize_result_labels


def test_empty_target_fields_gives_an_equal_new_dict():
    result = {"a": "x", "tag": "nonsense"}
    searcher = FakeSearcher()
    out = normalize_result_labels(result, {"tag": ["A"]}, [], {"tag": searcher})
    assert out == result and out is not result and type(out) is dict
    assert searcher.calls == []


def test_legal_fields_and_other_fields_are_kept():
    shared = ["kept", "as", "is"]
    result = {"a": shared, "tag": "A"}
    searcher = FakeSearcher()
    out = normalize_result_labels(result, {"tag": ["A"], "a": []}, ["tag"], {"tag": searcher})
    assert out == result and list(out) == ["a", "tag"] and out is not result
    assert out["a"] is shared and searcher.calls == []


def test_illegal_and_missing_fields_are_resolved_in_order():
    result = {"industry": "Finace", "name": "ACME", "tag": "A"}
    snapshot = copy.deepcopy(result)
    industry, tag, region = FakeSearcher("Finance"), FakeSearcher(), FakeSearcher("EU")
    out = normalize_result_labels(
        result,
        {"industry": ["Finance"], "tag": ["A"], "region": ["EU"], "unused": None},
        ["region", "industry", "tag"],
        {"industry": industry, "tag": tag, "region": region},
    )
    # Existing keys keep their places; the missing field comes last.
    assert list(out.items()) == [
        ("industry", "Finance"), ("name", "ACME"), ("tag", "A"), ("region", "EU"),
    ]
    assert region.queries == ["None"] and industry.queries == ["Finace"] and tag.calls == []
    assert result == snapshot


def test_missing_field_with_none_allowed_stays_none():
    out = normalize_result_labels({}, {"f": [None]}, ["f"], {"f": FakeSearcher()})
    assert out == {"f": None}


def test_field_named_twice_is_resolved_twice_from_the_original_value():
    searcher = FakeSearcher("Finance")
    out = normalize_result_labels({"f": "Finace"}, {"f": ["Finance"]}, ["f", "f"], {"f": searcher})
    assert out == {"f": "Finance"} and searcher.queries == ["Finace", "Finace"]


def test_list_value_is_resolved_as_one_value():
    searcher = FakeSearcher("A")
    out = normalize_result_labels({"f": ["A", "B"]}, {"f": ["A", "B"]}, ["f"], {"f": searcher})
    assert out == {"f": "A"} and searcher.queries == ["['A', 'B']"]


class Calls:
    """A stand-in for resolve_label that records how it is called."""

    def __init__(self, answer="R"):
        self.answer = answer
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        return self.answer


def test_resolve_label_is_looked_up_late_and_called_by_keyword(monkeypatch):
    fake = Calls(answer=object())
    monkeypatch.setattr(tagsmith, "resolve_label", fake)
    labels, searcher = ["A"], FakeSearcher()
    out = normalize_result_labels({"f": "v"}, {"f": labels}, ["f"], {"f": searcher})
    assert out == {"f": fake.answer}
    assert fake.calls == [((), [("field", "f"), ("value", "v"), ("allowed_labels", labels),
                                ("searcher", searcher)])]
    (_, kwargs), = fake.calls
    assert kwargs[2][1] is labels and kwargs[3][1] is searcher


def test_rebinding_resolve_label_takes_effect_at_the_next_field(monkeypatch):
    def rebind(text):
        monkeypatch.setattr(tagsmith, "resolve_label", Calls(answer="rebound"))

    out = normalize_result_labels(
        {"a": "x", "b": "x"}, {"a": [], "b": []}, ["a", "b"],
        {"a": FakeSearcher("first", on_call=rebind), "b": FakeSearcher()},
    )
    assert out == {"a": "first", "b": "rebound"}


def test_resolve_label_falls_back_to_builtins_then_fails(monkeypatch):
    monkeypatch.delattr(tagsmith, "resolve_label")
    # No field, no lookup.
    assert normalize_result_labels({"a": 1}, {}, [], {}) == {"a": 1}
    # The lookup is the first step for a field: before the field is hashed.
    with pytest.raises(NameError) as info:
        normalize_result_labels({}, {}, [[]], {})
    assert str(info.value) == "name 'resolve_label' is not defined"
    args = ({}, {"f": []}, ["f"], {"f": None})
    monkeypatch.setattr(builtins, "resolve_label", Calls(answer="builtin"), raising=False)
    assert normalize_result_labels(*args) == {"f": "builtin"}
    # Each change of either namespace is seen at the next lookup.
    monkeypatch.setattr(builtins, "resolve_label", Calls(answer="rebound builtin"))
    assert normalize_result_labels(*args) == {"f": "rebound builtin"}
    monkeypatch.setattr(tagsmith, "resolve_label", Calls(answer="module"), raising=False)
    assert normalize_result_labels(*args) == {"f": "module"}
    monkeypatch.delattr(tagsmith, "resolve_label")
    assert normalize_result_labels(*args) == {"f": "rebound builtin"}
    monkeypatch.delattr(builtins, "resolve_label")
    with pytest.raises(NameError):
        normalize_result_labels(*args)


@pytest.mark.parametrize("result, labels, fields, db_maps, error, args", [
    # labels has the field but db_maps does not: even a legal value fails.
    ({"f": "A"}, {"f": ["A"]}, ["f"], {}, KeyError, ("f",)),
    ({"f": "A"}, {}, ["f"], {"f": S}, KeyError, ("f",)),
    ({}, {("a", "b"): []}, [("a", "b")], {}, KeyError, (("a", "b"),)),
    ({}, {}, [("a", "b")], {}, KeyError, (("a", "b"),)),
    # Unhashable field: from result.get, even when result is empty.
    ({}, {}, [["f"]], {}, TypeError, ("unhashable type: 'list'",)),
    ({"f": 1}, {"f": []}, ["f", {}], {"f": FakeSearcher()}, TypeError, ("unhashable type: 'dict'",)),
    # A field that is not exactly a str goes through the lookups first.
    ({1: "A"}, {1: ["A"]}, [1], {1: S}, TypeError,
     ("Argument 'field' has incorrect type (expected str, got int)",)),
    ({1: "A"}, {1: ["A"]}, [1], {}, KeyError, (1,)),
    # What resolve_label raises reaches the caller.
    ({"f": "x"}, {"f": ["A"]}, ["f"], {"f": FakeSearcher(answer=[])}, IndexError,
     ("list index out of range",)),
    ({"f": "x"}, {"f": None}, ["f"], {"f": S}, TypeError,
     ("argument of type 'NoneType' is not iterable",)),
])
def test_normalize_failures(result, labels, fields, db_maps, error, args):
    snapshot = [copy.deepcopy(result), copy.deepcopy(labels), copy.deepcopy(fields), dict(db_maps)]
    with pytest.raises(error) as info:
        normalize_result_labels(result, labels, fields, db_maps)
    assert type(info.value) is error and info.value.args == args
    assert [result, labels, fields, db_maps] == snapshot
    assert S.calls == []


def test_labels_are_consulted_before_db_maps():
    class Trap:
        # Collides with the field, and fails any comparison with it.
        def __hash__(self):
            return hash("tag")

        def __eq__(self, other):
            raise Boom("db_maps was consulted")

    with pytest.raises(KeyError) as info:
        normalize_result_labels({}, {}, ["tag"], {Trap(): None})
    assert info.value.args == ("tag",)
    with pytest.raises(Boom):
        normalize_result_labels({}, {"tag": []}, ["tag"], {Trap(): None})


def test_searches_made_before_a_failure_stay_made():
    searcher = FakeSearcher()
    result = {"a": "x"}
    with pytest.raises(KeyError):
        normalize_result_labels(result, {"a": []}, ["a", "b"], {"a": searcher})
    assert searcher.queries == ["x"] and result == {"a": "x"}


# ---------------------------------------------------------------------------
# Callers' objects changing under the walk


def test_target_fields_growing_during_the_walk_are_followed():
    fields = ["f0"]

    def grow(text):
        if len(fields) < 4:
            fields.append(f"f{len(fields)}")

    searcher = FakeSearcher("fixed", on_call=grow)
    names = ["f0", "f1", "f2", "f3"]
    result = {name: f"bad {name}" for name in names}
    out = normalize_result_labels(result, dict.fromkeys(names, []), fields,
                                  dict.fromkeys(names, searcher))
    assert searcher.queries == [f"bad {name}" for name in names]
    assert out == dict.fromkeys(names, "fixed") and fields == names


def test_target_fields_cleared_during_the_walk_ends_it():
    fields = [runtime_str("f", str(i)) for i in range(3)]
    searcher = FakeSearcher("fixed", on_call=lambda text: fields.clear())
    result = {"f0": "x", "f1": "y", "f2": "z"}
    out = normalize_result_labels(result, dict.fromkeys(result, []), fields,
                                  dict.fromkeys(result, searcher))
    assert out == {"f0": "fixed", "f1": "y", "f2": "z"} and searcher.queries == ["x"]


def test_values_are_read_from_result_as_it_is_at_each_step():
    result = {"a": "x", "b": "y"}
    first = FakeSearcher("A", on_call=lambda text: result.clear())
    second = FakeSearcher("B")
    out = normalize_result_labels(result, {"a": [], "b": []}, ["a", "b"], {"a": first, "b": second})
    assert out == {"a": "A", "b": "B"} and second.queries == ["None"]


def test_value_is_held_while_lookups_run_callers_code():
    field = runtime_str("ta", "g")
    armed = []

    class Collider:
        # Same hash as the field: looking the field up in `labels` compares
        # with this key, and once armed the comparison empties `result`.
        def __hash__(self):
            return hash(field)

        def __eq__(self, other):
            if armed:
                armed.append(other)
                result.clear()
            return False

    labels = {Collider(): [], field: ["Finance"]}
    result = {field: [runtime_str("Fin", "ace")]}
    # The first step replaces the field in the new dict, so that at the
    # second step the value lives in `result` alone when `result` is emptied
    # (a list: the searcher keeps only its printed form).
    def arm(text):
        if not armed:
            armed.append(True)

    searcher = FakeSearcher("Finance", on_call=arm)
    out = normalize_result_labels(result, labels, [field, field], {field: searcher})
    # (The probe may meet the colliding key more than once.)
    assert armed[0] is True and set(armed[1:]) == {field} and result == {}
    assert searcher.queries == ["['Finace']", "['Finace']"] and out == {field: "Finance"}


# ---------------------------------------------------------------------------
# A real similarity searcher


def load_example_searchers():
    pytest.importorskip("rapidfuzz")
    spec = importlib.util.spec_from_file_location("example_searchers", EXAMPLES / "searchers.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_fuzzy_searcher_corrects_a_misspelt_label():
    searchers = load_example_searchers()
    industries = ["Finance", "Healthcare", "Education"]
    regions = ["Europe", "Asia", "Americas"]

    class Counting(searchers.FuzzyLabelSearcher):
        def __init__(self, labels):
            super().__init__(labels)
            self.queries = []

        def similarity_search(self, text, topk=1):
            self.queries.append((text, topk))
            return super().similarity_search(text, topk=topk)

    by_industry, by_region = Counting(industries), Counting(regions)
    result = {"name": "ACME", "industry": "Finace", "region": runtime_str("Eur", "ope")}
    out = normalize_result_labels(
        result, {"industry": industries, "region": regions}, ["industry", "region"],
        {"industry": by_industry, "region": by_region},
    )
    assert out == {"name": "ACME", "industry": "Finance", "region": "Europe"}
    assert out["region"] is result["region"] and result["industry"] == "Finace"
    assert by_industry.queries == [("Finace", 1)] and by_region.queries == []
    assert resolve("Helthcare", industries, by_industry) == "Healthcare"
    assert [m.page_content for m in by_industry.similarity_search("Finace", topk=2)][0] == "Finance"


# ---------------------------------------------------------------------------
# Against the plain-Python twin (twins.py)


NAMES = st.sampled_from(["a", "b", "c", "d"])
VALUES = st.one_of(st.none(), st.integers(-2, 2), st.sampled_from(["A", "B", "C", " A", "a"]))


@settings(max_examples=150, deadline=None)
@given(
    result=st.dictionaries(NAMES, VALUES, max_size=4),
    labels=st.dictionaries(NAMES, st.lists(VALUES, max_size=3), max_size=4),
    target_fields=st.lists(NAMES, max_size=5),
    searchable=st.sets(NAMES),
)
def test_matches_a_plain_model(result, labels, target_fields, searchable):
    def outcome(searchers):
        try:
            out = normalize_result_labels(result, labels, target_fields, searchers)
            return ("ok", list(out.items()))
        except KeyError as exc:
            return ("KeyError", exc.args)

    mine = {name: FakeSearcher(f"fix {name}") for name in searchable}
    theirs = {name: FakeSearcher(f"fix {name}") for name in searchable}
    try:
        expected = ("ok", list(twins.normalize_result_labels(result, labels, target_fields,
                                                             theirs).items()))
    except KeyError as exc:
        expected = ("KeyError", exc.args)
    assert outcome(mine) == expected
    assert {n: s.calls for n, s in mine.items()} == {n: s.calls for n, s in theirs.items()}


# ---------------------------------------------------------------------------
# Memory


# Each path builds fresh objects at every call, so that a reference the code
# keeps too many (or drops too early) shows as blocks that are never freed.


class FreshSearcher:
    """Answers every query with a new object made by `make`; keeps nothing."""

    def __init__(self, make):
        self.make = make

    def similarity_search(self, text, topk):
        return self.make()


def new(text):
    return runtime_str(text[:1], text[1:])


def new_match():
    return Match(new("Alpha"))


def swallow(thunk):
    def call():
        try:
            thunk()
        except Exception:
            pass

    return call


NO_SEARCH = FreshSearcher(lambda: None)
LEAK_PATHS = {
    "legal": lambda: resolve(new("Alpha"), [new("Alpha"), new("Beta")], NO_SEARCH),
    "corrected": lambda: resolve(new("Alfa"), [new("Alpha")], FreshSearcher(lambda: [new_match()])),
    "corrected from str()": lambda: resolve(
        [new("Alfa")], [new("Alpha")], FreshSearcher(lambda: (new_match(),))),
    "mapping answer": lambda: resolve(new("Alfa"), [], FreshSearcher(lambda: {0: new_match()})),
    "field type": lambda: resolve(new("Alpha"), [new("Alpha")], NO_SEARCH, field=[new("tag")]),
    "membership": lambda: resolve([new("Alpha")], {new("Alpha")}, NO_SEARCH),
    "container raises": lambda: resolve(new("xy"), RaisingContains(), NO_SEARCH),
    "str raises": lambda: resolve(RaisingStr(), [], NO_SEARCH),
    "no method": lambda: resolve(new("xy"), [], NoSearch()),
    "search raises": lambda: resolve(new("xy"), [], RaisingSearch()),
    "empty answer": lambda: resolve(new("xy"), [], FreshSearcher(list)),
    "dict answer": lambda: resolve(new("xy"), [], FreshSearcher(dict)),
    "no page_content": lambda: resolve(new("xy"), [], FreshSearcher(lambda: [object()])),
    "positional count": lambda: NRL({}, {}, db_maps={}),
    "needs keyword-only": lambda: RL(field=new("tag")),
    "unexpected keyword": lambda: RL(field=new("tag"), bogus=[]),
    "multiple values": lambda: NRL({}, {}, [], {}, result={}),
    "keywords not str": lambda: RL.__call__(**{1: [new("xy")]}),
    "normalize legal": lambda: NRL(
        {"tag": new("Alpha"), "other": [1]}, {"tag": [new("Alpha")]}, ["tag"], {"tag": NO_SEARCH}),
    "normalize corrected": lambda: NRL(
        {"tag": new("Alfa"), "kind": new("Bet")}, {"tag": [new("Alpha")], "kind": [new("Beta")]},
        ["tag", "kind"],
        {"tag": FreshSearcher(lambda: [new_match()]), "kind": FreshSearcher(lambda: (new_match(),))}),
    "normalize new key": lambda: NRL(
        {}, {"tag": []}, [new("tag")], {"tag": FreshSearcher(lambda: {0: new_match()})}),
    "normalize type": lambda: NRL({}, OrderedDict(), [], {}),
    "normalize labels KeyError": lambda: NRL({"tag": new("Alpha")}, {}, [new("tag")], {}),
    "normalize db_maps KeyError": lambda: NRL({}, {"tag": []}, [new("tag")], {}),
    "normalize unhashable": lambda: NRL({}, {}, [[new("tag")]], {}),
    "normalize field type": lambda: NRL({12345: new("xy")}, {12345: []}, [12345], {12345: NO_SEARCH}),
    "normalize search fails": lambda: NRL(
        {"tag": new("Alfa"), "kind": new("xy")}, {"tag": [], "kind": []}, ["tag", "kind"],
        {"tag": FreshSearcher(lambda: [new_match()]), "kind": FreshSearcher(list)}),
}


def assert_flat(thunk):
    call = swallow(thunk)
    for _ in range(300):
        call()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(4000):
        call()
    gc.collect()
    assert sys.getallocatedblocks() - before < 40


needs_block_count = pytest.mark.skipif(sys.getallocatedblocks() <= 0,
                                       reason="allocator keeps no block count")


@needs_block_count
@pytest.mark.parametrize("path", list(LEAK_PATHS))
def test_memory_stays_flat(path):
    assert_flat(LEAK_PATHS[path])


@needs_block_count
def test_memory_stays_flat_without_resolve_label():
    module = fresh_module()
    del module.resolve_label
    assert_flat(lambda: module.normalize_result_labels({}, {}, [new("tag")], {}))
