"""The native function object: argument binding, attributes and introspection,
and the object protocol (repr, pickling, weak references, GC, instance dict).

Binding is checked against plain Python functions of the same signatures:
for every bad call, the kind of fault reported first must be the one that
Python reports for the twin, and our message must be the one the binding
rules give for that fault.
"""
import asyncio
import copy
import functools
import gc
import inspect
import pickle
import re
import sys
import typing
import warnings
import weakref

import pytest

from vesk_llms.postprocessing import tagsmith
from vesk_llms.providers import chatport


# Twins: plain Python functions with the signatures of the native callables.
# Annotations are strings, as the native callables carry them.
def _build_chat_payload(
    prompt: "str", *, model: "str", temperature: "float", enable_thinking: "bool"
) -> "dict[str, Any]":
    pass


def _extract_chat_content(response: "Any") -> "str":
    pass


def llm_postprocess(response: "str"):
    pass


def async_chat(
    prompt: "str",
    *,
    temperature: "float" = 0.1,
    enable_thinking: "bool" = False,
    max_tries: "int" = 3,
    api_key: "str" = None,
    llm_url: "str" = None,
    model_name: "str" = "qwen3.7-plus",
    is_format: "bool" = False,
):
    pass


def resolve_label(*, field, value, allowed_labels, searcher):
    pass


def normalize_result_labels(result, labels, target_fields, db_maps):
    pass


CHATPORT_TWINS = [_build_chat_payload, _extract_chat_content, llm_postprocess, async_chat]
TWINS = CHATPORT_TWINS + [resolve_label, normalize_result_labels]
NATIVE = {
    twin.__name__: getattr(chatport if twin in CHATPORT_TWINS else tagsmith, twin.__name__)
    for twin in TWINS
}
TWIN = {twin.__name__: twin for twin in TWINS}

DOCS = {
    "_build_chat_payload": "构造 OpenAI 兼容的聊天请求参数。",
    "_extract_chat_content": "从 OpenAI 兼容响应中提取文本内容。",
    "llm_postprocess": None,
    "async_chat": "异步调用 OpenAI 兼容的聊天接口。",
}

# ---------------------------------------------------------------------------
# Binding faults

# Calls that every twin rejects, written as argument lists. None of them may
# reach a body.
BAD_CALLS = {
    "_build_chat_payload": [
        "",
        "model='m'",
        "model='m', temperature=1, enable_thinking=1",
        "'p'",
        "'p', temperature=1",
        "'p', model='m', enable_thinking=1",
        "'p', model='m', temperature=1",
        "'p', 'q'",
        "'p', 'q', temperature=1",
        "'p', 'q', model='m', temperature=1, enable_thinking=1",
        "'p', 'q', 'r', 's'",
        "'p', x=1",
        "'p', 'q', x=1",
        "x=1",
        "x=1, prompt='p'",
        "prompt='p', x=1",
        "'p', prompt='q'",
        "'p', 'q', prompt='r'",
        "'p', prompt='q', x=1",
        "'p', x=1, prompt='q'",
        "'p', model='m', temperature=1, enable_thinking=1, x=1",
        "'p', model='m', temperature=1, enable_thinking=1, prompt='q'",
        "model='m', temperature=1, enable_thinking=1, messages=[]",
    ],
    "_extract_chat_content": [
        "",
        "{}, {}",
        "x=1",
        "{}, response={}",
        "response={}, x=1",
        "{}, {}, x=1",
        "{}, {}, response={}",
    ],
    "llm_postprocess": [
        "",
        "'a', 'b'",
        "text='a'",
        "'a', response='b'",
        "'a', 'b', c=1",
    ],
    "async_chat": [
        "",
        "max_tries=1",
        "temperature=1, x=2",
        "'p', 'q'",
        "'p', 'q', max_tries=1",
        "'p', model='m'",
        "'p', prompt='q'",
        "'p', 'q', prompt='r'",
        "'p', api_key=None, nope=1",
        "'p', 'q', nope=1",
    ],
    "resolve_label": [
        "",
        "1",
        "field='f'",
        "field='f', value=1, allowed_labels=[]",
        "field='f', value=1, searcher=None",
        "1, field='f', value=1, allowed_labels=[], searcher=None",
        "1, field='f'",
        "field='f', value=1, allowed_labels=[], searcher=None, topk=1",
        "1, x=1",
    ],
    "normalize_result_labels": [
        "",
        "{}",
        "{}, {}, []",
        "{}, {}, [], {}, 5",
        "{}, labels={}",
        "{}, labels={}, db_maps={}",
        "{}, target_fields=[]",
        "labels={}, target_fields=[], db_maps={}",
        "{}, {}, db_maps={}",
        "{}, {}, [], result={}",
        "{}, {}, [], {}, {}, db_maps={}",
        "{}, {}, [], {}, {}, x=1",
        "{}, {}, x=1, labels={}",
    ],
}

CALL_PATHS = {
    # CALL_FUNCTION / CALL_FUNCTION_KW: vectorcall with keyword names.
    "literal": lambda f, src, args, kwargs: eval(f"f({src})", {"f": f}),
    # CALL_FUNCTION_EX: PyObject_Call, the keyword dict unpacked for vectorcall.
    "star": lambda f, src, args, kwargs: f(*args, **kwargs),
    # The type's tp_call, with a tuple and a keyword dict.
    "tp_call": lambda f, src, args, kwargs: f.__call__(*args, **kwargs),
    "partial": lambda f, src, args, kwargs: functools.partial(f, *args, **kwargs)(),
    "partial_split": lambda f, src, args, kwargs: functools.partial(f, *args)(**kwargs),
}


def split_call(src):
    return eval(f"(lambda *a, **k: (a, k))({src})")


def host_fault(twin, args, kwargs):
    """The first fault that Python reports for the twin, as (kind, name)."""
    try:
        twin(*args, **kwargs)
    except TypeError as exc:
        message = str(exc)
    else:
        raise AssertionError(f"{twin.__name__} accepts {args!r} {kwargs!r}")
    kinds = [
        ("unexpected", r"got an unexpected keyword argument '(\w+)'"),
        ("multiple", r"got multiple values for argument '(\w+)'"),
        ("too_many", r"takes \d+ positional arguments? but .* given()"),
        ("unbound", r"missing \d+ required positional arguments?: '(\w+)'"),
        ("kwonly", r"missing \d+ required keyword-only arguments?: '(\w+)'"),
    ]
    for kind, pattern in kinds:
        match = re.search(pattern, message)
        if match:
            return kind, match.group(1)
    raise AssertionError(f"unclassified: {message}")


def expected_message(twin, fault, nargs):
    name = twin.__name__
    params = list(inspect.signature(twin).parameters.values())
    positional = [p.name for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    kind, param = fault
    if kind == "unexpected":
        return f"{name}() got an unexpected keyword argument '{param}'"
    if kind == "multiple":
        return f"{name}() got multiple values for keyword argument '{param}'"
    if kind == "kwonly":
        return f"{name}() needs keyword-only argument {param}"
    # Too many positionals report how many were given; an unbound
    # positional-or-keyword parameter reports its position.
    given = nargs if kind == "too_many" else positional.index(param)
    n = len(positional)
    plural = "" if n == 1 else "s"
    return f"{name}() takes exactly {n} positional argument{plural} ({given} given)"


@pytest.mark.parametrize(
    "name, src", [(name, src) for name, calls in BAD_CALLS.items() for src in calls]
)
def test_bad_call_reports_the_fault_python_reports_first(name, src):
    native, twin = NATIVE[name], TWIN[name]
    args, kwargs = split_call(src)
    expected = expected_message(twin, host_fault(twin, args, kwargs), len(args))
    paths = dict(CALL_PATHS)
    if args and not kwargs:
        paths["map"] = lambda f, src, args, kwargs: list(map(f, *[[a] for a in args]))
    for path, call in paths.items():
        with pytest.raises(TypeError) as info:
            call(native, src, args, kwargs)
        assert str(info.value) == expected, f"{name}({src}) via {path}"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: chatport._build_chat_payload("p", "m", 0.1, True),
         "_build_chat_payload() takes exactly 1 positional argument (4 given)"),
        (lambda: chatport._build_chat_payload(model="m", temperature=0.1, enable_thinking=True),
         "_build_chat_payload() takes exactly 1 positional argument (0 given)"),
        (lambda: chatport._build_chat_payload("p", temperature=0.1),
         "_build_chat_payload() needs keyword-only argument model"),
        (lambda: chatport._build_chat_payload("p", model="m", temperature=0.1),
         "_build_chat_payload() needs keyword-only argument enable_thinking"),
        (lambda: chatport.async_chat("p", modle="m"),
         "async_chat() got an unexpected keyword argument 'modle'"),
        (lambda: chatport.llm_postprocess("a", response="b"),
         "llm_postprocess() got multiple values for keyword argument 'response'"),
        (lambda: tagsmith.resolve_label(1),
         "resolve_label() takes exactly 0 positional arguments (1 given)"),
        (lambda: tagsmith.normalize_result_labels({}),
         "normalize_result_labels() takes exactly 4 positional arguments (1 given)"),
        # With keywords, the count is the position of the first unbound one.
        (lambda: tagsmith.normalize_result_labels({}, labels={}, db_maps={}),
         "normalize_result_labels() takes exactly 4 positional arguments (2 given)"),
        (lambda: tagsmith.normalize_result_labels({}, {}, db_maps={}),
         "normalize_result_labels() takes exactly 4 positional arguments (2 given)"),
        (lambda: tagsmith.normalize_result_labels(labels={}),
         "normalize_result_labels() takes exactly 4 positional arguments (0 given)"),
    ],
)
def test_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("name", sorted(NATIVE))
def test_keywords_that_are_not_strings(name):
    f = NATIVE[name]
    # Through tp_call the keyword dict reaches our binding as it stands.
    for call in (
        lambda: f.__call__(**{1: 2}),
        lambda: type(f).__call__(f, **{1: 2}),
        # Keywords are looked at before the positional count.
        lambda: f.__call__(1, 2, 3, 4, 5, **{1: 2}),
    ):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == f"{name}() keywords must be strings"
    # Through vectorcall the interpreter refuses them itself.
    with pytest.raises(TypeError) as info:
        f(**{1: 2})
    assert str(info.value) == "keywords must be strings"


class Key(str):
    pass


PAYLOAD = {
    "model": "qwen3.7-plus",
    "messages": [{"role": "user", "content": "Hello"}],
    "enable_thinking": True,
    "temperature": 0.5,
}


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f("Hello", model="qwen3.7-plus", temperature=0.5, enable_thinking=True),
        lambda f: f(enable_thinking=1, temperature=0.5, model="qwen3.7-plus", prompt="Hello"),
        lambda f: f(*["Hello"], **{"model": "qwen3.7-plus", "temperature": 0.5,
                                   "enable_thinking": True}),
        lambda f: f.__call__("Hello", model="qwen3.7-plus", temperature=0.5, enable_thinking=True),
        lambda f: f.__call__(prompt="Hello", model="qwen3.7-plus", temperature=0.5,
                             enable_thinking=True),
        lambda f: functools.partial(f, model="qwen3.7-plus")("Hello", temperature=0.5,
                                                             enable_thinking=True),
        lambda f: functools.partial(f, "Hello", temperature=0.5, enable_thinking=True,
                                    model="qwen3.7-plus")(),
        # Keyword names that are equal to the parameter names but not the
        # same objects, or not exact str.
        lambda f: f("Hello", **{"".join(["mod", "el"]): "qwen3.7-plus",
                               "temp" + "erature": 0.5, Key("enable_thinking"): True}),
        lambda f: f.__call__(**{Key("prompt"): "Hello", "".join(["mod", "el"]): "qwen3.7-plus",
                                "temperature": 0.5, "enable_thinking": True}),
        lambda f: next(map(functools.partial(f, model="qwen3.7-plus", temperature=0.5,
                                             enable_thinking=True), ["Hello"])),
    ],
)
def test_good_calls_through_every_path(call):
    result = call(chatport._build_chat_payload)
    assert result == PAYLOAD
    assert list(result) == list(PAYLOAD)


def test_binding_errors_leave_memory_flat(assert_memory_flat):
    f = chatport._build_chat_payload
    calls = [
        lambda: f(),
        lambda: f("p", "q", "r"),
        lambda: f("p", x=1),
        lambda: f("p", prompt="q"),
        lambda: f("p", model="m"),
        lambda: f.__call__(**{1: 2}),
        lambda: f.__call__("p", model="m", temperature=1.0, prompt="q"),
    ]

    def bad_calls():
        for call in calls:
            try:
                call()
            except TypeError:
                pass

    assert_memory_flat(bad_calls, calls=1000)


# ---------------------------------------------------------------------------
# Attributes and introspection


@pytest.mark.parametrize("name", DOCS)
def test_function_attributes(name):
    f, twin = NATIVE[name], TWIN[name]
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == "vesk_llms.providers.chatport"
    assert f.__doc__ == DOCS[name]
    assert f.__defaults__ is None
    # Annotation texts in parameter order, "return" last where present.
    assert list(f.__annotations__.items()) == list(twin.__annotations__.items())
    assert all(type(v) is str for v in f.__annotations__.values())
    if twin.__kwdefaults__ is None:
        assert f.__kwdefaults__ is None
    else:
        assert list(f.__kwdefaults__.items()) == list(twin.__kwdefaults__.items())
        assert [type(v) for v in f.__kwdefaults__.values()] == [
            type(v) for v in twin.__kwdefaults__.values()
        ]


@pytest.mark.parametrize("name", DOCS)
def test_signature(name):
    signature = inspect.signature(NATIVE[name])
    expected = inspect.signature(TWIN[name])
    # Signature equality covers names, kinds, defaults and annotations.
    assert signature == expected
    assert [type(p.default) for p in signature.parameters.values()] == [
        type(p.default) for p in expected.parameters.values()
    ]
    assert str(signature) == str(expected)


def test_only_async_chat_is_a_coroutine_function():
    assert asyncio.iscoroutinefunction(chatport.async_chat)
    # inspect knows a function that is not Python code as a coroutine function
    # only by the marker of inspect.markcoroutinefunction, new in 3.12
    assert inspect.iscoroutinefunction(chatport.async_chat) == (sys.version_info >= (3, 12))
    for name in ("_build_chat_payload", "_extract_chat_content", "llm_postprocess"):
        assert not asyncio.iscoroutinefunction(NATIVE[name]), name
        assert not inspect.iscoroutinefunction(NATIVE[name]), name


@pytest.fixture
def async_chat_kwdefaults():
    f = chatport.async_chat
    shown, content = f.__kwdefaults__, dict(f.__kwdefaults__)
    yield shown
    shown.clear()
    shown.update(content)
    f.__kwdefaults__ = shown


def call_async_chat_with_its_defaults():
    # A Python function whose __kwdefaults__ were emptied or spoilt would
    # fail to bind, or its conversions would reject the spoilt values.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            coro = chatport.async_chat("x")
        except NotImplementedError:  # body not written yet
            return
        coro.close()
        del coro
        gc.collect()


def test_kwdefaults_do_not_change_the_defaults_in_effect(async_chat_kwdefaults):
    f = chatport.async_chat
    shown = async_chat_kwdefaults
    assert f.__kwdefaults__ is shown
    shown["max_tries"] = "3"
    shown["temperature"] = "hot"
    del shown["model_name"]
    call_async_chat_with_its_defaults()
    f.__kwdefaults__ = {"temperature": "hot"}
    assert f.__kwdefaults__ == {"temperature": "hot"}
    call_async_chat_with_its_defaults()
    f.__kwdefaults__ = None
    assert f.__kwdefaults__ is None
    call_async_chat_with_its_defaults()
    with pytest.raises(TypeError):
        f.__kwdefaults__ = [("max_tries", 3)]
    assert inspect.signature(f) == inspect.signature(async_chat)


def test_annotations_attribute_behaves_as_a_functions():
    def twin():
        pass

    f = chatport.llm_postprocess
    saved = f.__annotations__
    try:
        for target in (f, twin):
            target.__annotations__ = {"x": "int"}
            assert target.__annotations__ == {"x": "int"}
            with pytest.raises(TypeError):
                target.__annotations__ = ["x"]
            target.__annotations__ = None
            assert target.__annotations__ == {}
            del target.__annotations__
            assert target.__annotations__ == {}
    finally:
        f.__annotations__ = saved
    assert inspect.signature(f) == inspect.signature(llm_postprocess)


def test_module_and_doc_attributes_behave_as_a_functions():
    def twin():
        """doc"""

    f = chatport._extract_chat_content
    saved = f.__module__, f.__doc__
    try:
        for target in (f, twin):
            target.__module__ = 5  # any value
            assert target.__module__ == 5
            del target.__module__
            assert target.__module__ is None
            del target.__module__  # deleting an empty slot is no error
            del target.__doc__
            assert target.__doc__ is None
            target.__doc__ = "x"
            assert target.__doc__ == "x"
    finally:
        f.__module__, f.__doc__ = saved
    assert f.__module__ == "vesk_llms.providers.chatport"


def native_types():
    coro = chatport.async_chat("p")
    types = [type(chatport.async_chat), type(tagsmith.resolve_label), type(coro),
             type(coro.__await__())]
    coro.close()
    return types


@pytest.mark.parametrize("index", range(4), ids=["function", "tagsmith-function", "coroutine",
                                                   "await-iterator"])
def test_native_types_cannot_be_made_subclassed_or_changed(index):
    cls = native_types()[index]
    with pytest.raises(TypeError, match="cannot create"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.extra = 1
    assert not hasattr(cls, "extra")


def test_globals_resolve_type_hints():
    f = chatport._build_chat_payload
    assert f.__globals__ is vars(chatport)
    assert typing.get_type_hints(f) == {
        "prompt": str,
        "model": str,
        "temperature": float,
        "enable_thinking": bool,
        "return": dict[str, typing.Any],
    }


@pytest.mark.parametrize("name", DOCS)
def test_repr_like_a_function(name):
    f = NATIVE[name]
    assert re.fullmatch(rf"<function {name} at 0x[0-9a-f]+>", repr(f))
    assert f"{id(f):x}" in repr(f)


@pytest.mark.parametrize("name", sorted(NATIVE))
def test_pickled_and_copied_by_reference(name):
    f = NATIVE[name]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert pickle.loads(pickle.dumps([f, f]))[1] is f
    assert copy.copy(f) is f
    assert copy.deepcopy({"f": f})["f"] is f


def test_instance_dict():
    f = chatport._extract_chat_content
    try:
        f.marker = 42
        assert f.marker == 42
        assert f.__dict__["marker"] == 42
        del f.marker
        assert not hasattr(f, "marker")
        with pytest.raises(AttributeError):
            f.marker
    finally:
        f.__dict__.pop("marker", None)


def test_weakref_and_gc():
    f = chatport._build_chat_payload
    ref = weakref.ref(f)
    assert ref() is f
    proxy = weakref.proxy(f)
    assert proxy("a", model="m", temperature=1, enable_thinking=0)["messages"][0]["content"] == "a"
    assert gc.is_tracked(f)
    # The module namespace is reachable from the function, which the
    # collector must see to free a dropped module.
    assert any(r is vars(chatport) for r in gc.get_referents(f))



def test_one_keyword_tuple_bound_with_each_positional_count():
    """The call sites below share one keyword-names tuple (a constant of this
    function); each binds by its own number of positional arguments, again
    and again, after successes and failures alike."""
    build = chatport._build_chat_payload
    twice = "_build_chat_payload() got multiple values for keyword argument 'prompt'"
    fewer = re.escape("_build_chat_payload() takes exactly 1 positional argument (0 given)")
    for prompt in ["a", "b", "c"]:
        body = build(prompt=prompt, model="m", temperature=0.5, enable_thinking=True)
        assert body["messages"] == [{"role": "user", "content": prompt}]
        with pytest.raises(TypeError, match=re.escape(twice)):
            build("x", prompt=prompt, model="m", temperature=0.5, enable_thinking=True)
        with pytest.raises(TypeError, match=fewer):
            build(model="m", temperature=0.5, enable_thinking=True)
        assert build(prompt, model="m", temperature=0.5, enable_thinking=True) == body
