"""_build_chat_payload: the chat request body, the float and truth-value
conversions of its options, the exact-type checks and the order in which
its steps fail."""
import decimal
import fractions
import itertools
import json
import math

import pytest

from vesk_llms.providers.chatport import _build_chat_payload

NOTE_SEPARATOR = ". "


def build(prompt="Hello", model="qwen3.7-plus", temperature=0.1, enable_thinking=False):
    return _build_chat_payload(
        prompt, model=model, temperature=temperature, enable_thinking=enable_thinking
    )


class MyStr(str):
    pass


class Boom(Exception):
    pass


class Counting:
    """Counts how often each conversion hook runs; raises where told to."""

    def __init__(self, float_value=0.5, truth=True, fail=None):
        self.float_value, self.truth, self.fail = float_value, truth, fail
        self.calls = []
        self.error = Boom("hook")

    def __float__(self):
        self.calls.append("float")
        if self.fail == "float":
            raise self.error
        return self.float_value

    def __bool__(self):
        self.calls.append("bool")
        if self.fail == "bool":
            raise self.error
        return self.truth


def type_message(name, value):
    return f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})"


# ---------------------------------------------------------------------------
# The body


def test_documented_example_as_json():
    body = build("Hello", "qwen3.7-plus", 0.1, False)
    assert json.dumps(body, ensure_ascii=False) == (
        '{"model": "qwen3.7-plus", "messages": [{"role": "user", "content": "Hello"}],'
        ' "enable_thinking": false, "temperature": 0.1}'
    )


@pytest.mark.parametrize("prompt", ["", " ", "  多行\n文本\t ", "x" * 100_000, "\ud800"])
def test_body_shape_and_identity(prompt):
    model = "".join(["my", "-model"])  # an object of its own
    temperature = 0.7
    body = build(prompt, model, temperature, True)
    assert type(body) is dict
    assert list(body) == ["model", "messages", "enable_thinking", "temperature"]
    assert body["model"] is model
    messages = body["messages"]
    assert type(messages) is list and len(messages) == 1
    message = messages[0]
    assert type(message) is dict
    assert list(message.items()) == [("role", "user"), ("content", prompt)]
    assert message["content"] is prompt
    assert body["enable_thinking"] is True
    assert type(body["temperature"]) is float and body["temperature"] == temperature
    assert body["temperature"] is not temperature


def test_every_call_builds_new_objects():
    first, second = build(), build()
    assert first == second
    assert first is not second
    assert first["messages"] is not second["messages"]
    assert first["messages"][0] is not second["messages"][0]
    first["messages"][0]["content"] = "changed"
    first["messages"].append({})
    first["extra"] = 1
    assert second == build()


# ---------------------------------------------------------------------------
# temperature


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatSub(float):
    pass


class IntSub(int):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.1, 0.1),
        (1, 1.0),
        (True, 1.0),
        (False, 0.0),
        (-1.0, -1.0),
        (-3.0, -3.0),
        (2.5, 2.5),
        (math.inf, math.inf),
        (-math.inf, -math.inf),
        (2**53 + 1, float(2**53 + 1)),
        (-(2**70), float(-(2**70))),
        (IntSub(7), 7.0),
        (FloatSub(0.25), 0.25),
        (Index(3), 3.0),
        (Counting(float_value=-1.0), -1.0),
        (fractions.Fraction(1, 4), 0.25),
        (decimal.Decimal("0.5"), 0.5),
    ],
)
def test_temperature_float_conversion(value, expected):
    result = build(temperature=value)["temperature"]
    assert type(result) is float
    assert result == expected


def test_temperature_nan_passes_through():
    assert math.isnan(build(temperature=math.nan)["temperature"])


class FloatReturnsText:
    def __float__(self):
        return "0.5"


class IndexReturnsText:
    def __index__(self):
        return "3"


@pytest.mark.parametrize(
    "value, error",
    [
        ("0.7", TypeError),
        ("", TypeError),
        (b"1", TypeError),
        (bytearray(b"1"), TypeError),
        (None, TypeError),
        (object(), TypeError),
        ([0.5], TypeError),
        (1j, TypeError),
        (FloatReturnsText(), TypeError),
        (IndexReturnsText(), TypeError),
        (10**400, OverflowError),
        (Index(10**400), OverflowError),
    ],
)
def test_temperature_without_float_conversion(value, error):
    with pytest.raises(error):
        build(temperature=value)


@pytest.mark.parametrize("hook", ["__float__", "__index__"])
def test_temperature_hook_errors_propagate_unchanged(hook):
    error = ZeroDivisionError("from the hook")

    def raiser(self):
        raise error

    value = type("Hooked", (), {hook: raiser})()
    with pytest.raises(ZeroDivisionError) as info:
        build(temperature=value)
    assert info.value is error


# ---------------------------------------------------------------------------
# enable_thinking


class Sized:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (False, False),
        (None, False),
        (0, False),
        (0.0, False),
        ("", False),
        ([], False),
        ({}, False),
        ((), False),
        (Sized(0), False),
        (Counting(truth=False), False),
        (1, True),
        (-1, True),
        ("no", True),
        ("False", True),
        ([0], True),
        (Sized(3), True),
        (object(), True),
        (Counting(truth=True), True),
    ],
)
def test_enable_thinking_truth_value(value, expected):
    assert build(enable_thinking=value)["enable_thinking"] is expected


class BoolReturnsInt:
    def __bool__(self):
        return 1


@pytest.mark.parametrize(
    "value, error",
    [
        (BoolReturnsInt(), TypeError),
        (Sized(-1), ValueError),
        (Sized(2**70), OverflowError),
    ],
)
def test_enable_thinking_bad_truth_test(value, error):
    with pytest.raises(error):
        build(enable_thinking=value)


@pytest.mark.parametrize("hook", ["__bool__", "__len__"])
def test_truth_test_errors_propagate_unchanged(hook):
    error = LookupError("from the hook")

    def raiser(self):
        raise error

    value = type("Hooked", (), {hook: raiser})()
    with pytest.raises(LookupError) as info:
        build(enable_thinking=value)
    assert info.value is error


# ---------------------------------------------------------------------------
# prompt and model: exactly str


class LoudStr(str):
    def __repr__(self):
        raise Boom("repr must not be consulted")


@pytest.mark.parametrize("name", ["prompt", "model"])
@pytest.mark.parametrize("value", [None, 1, 1.5, b"text", ["text"], Boom("x")])
def test_not_a_str_is_rejected(name, value):
    with pytest.raises(TypeError) as info:
        build(**{name: value})
    assert str(info.value) == type_message(name, value)


@pytest.mark.parametrize("name", ["prompt", "model"])
@pytest.mark.parametrize("value", [MyStr("text"), LoudStr("text")])
def test_str_subclass_is_rejected_with_the_note(name, value):
    with pytest.raises(TypeError) as info:
        build(**{name: value})
    message = str(info.value)
    base = type_message(name, value)
    assert base.endswith(f"got {type(value).__name__})")  # heap type: bare class name
    assert message.startswith(base + NOTE_SEPARATOR)
    assert "subclass" in message[len(base):].lower()


def test_none_prompt_message():
    with pytest.raises(TypeError) as info:
        build(prompt=None)
    assert str(info.value) == "Argument 'prompt' has incorrect type (expected str, got NoneType)"


# ---------------------------------------------------------------------------
# Order of the steps


BAD = {
    "temperature": lambda: Counting(fail="float"),
    "enable_thinking": lambda: Counting(fail="bool"),
    "prompt": lambda: None,
    "model": lambda: MyStr("m"),
}
ORDER = ["temperature", "enable_thinking", "prompt", "model"]


@pytest.mark.parametrize(
    "bad",
    [combo for n in range(1, 5) for combo in itertools.combinations(ORDER, n)],
    ids="+".join,
)
def test_first_failing_step_wins(bad):
    kwargs = {name: BAD[name]() for name in bad}
    with pytest.raises((Boom, TypeError)) as info:
        build(**kwargs)
    first = bad[0]
    if first in ("temperature", "enable_thinking"):
        assert info.value is kwargs[first].error
        assert kwargs[first].calls == [{"temperature": "float", "enable_thinking": "bool"}[first]]
    else:
        assert type(info.value) is TypeError
        assert str(info.value).startswith(f"Argument '{first}' has incorrect type")
    # Steps after the failing one did not run.
    if first == "temperature" and "enable_thinking" in kwargs:
        assert kwargs["enable_thinking"].calls == []


def test_conversions_run_once_and_before_the_type_checks():
    temperature, flag = Counting(float_value=0.3), Counting(truth=False)
    with pytest.raises(TypeError):
        build(prompt=None, temperature=temperature, enable_thinking=flag)
    assert (temperature.calls, flag.calls) == (["float"], ["bool"])
    temperature, flag = Counting(float_value=0.3), Counting(truth=False)
    body = build(temperature=temperature, enable_thinking=flag)
    assert (body["temperature"], body["enable_thinking"]) == (0.3, False)
    assert (temperature.calls, flag.calls) == (["float"], ["bool"])


def test_binding_faults_come_before_any_conversion():
    temperature, flag = Counting(), Counting()
    with pytest.raises(TypeError):
        _build_chat_payload("p", "extra", model="m", temperature=temperature, enable_thinking=flag)
    with pytest.raises(TypeError):
        _build_chat_payload("p", temperature=temperature, enable_thinking=flag)
    assert temperature.calls == flag.calls == []


def test_reentrant_conversion():
    class Nested:
        def __float__(self):
            return build(temperature=0.25)["temperature"] * 2

        def __bool__(self):
            return build(enable_thinking=True)["enable_thinking"]

    body = build(temperature=Nested(), enable_thinking=Nested())
    assert (body["temperature"], body["enable_thinking"]) == (0.5, True)


# ---------------------------------------------------------------------------
# Memory


def test_success_and_error_paths_leave_memory_flat(assert_memory_flat):
    prompt, model = "Hello", "qwen3.7-plus"

    def calls():
        _build_chat_payload(prompt, model=model, temperature=0.1, enable_thinking=False)
        _build_chat_payload(prompt=prompt, model=model, temperature=2, enable_thinking=[1])
        for kwargs in (
            dict(temperature="0.7"),
            dict(temperature=10**400),
            dict(temperature=Counting(fail="float")),
            dict(enable_thinking=Counting(fail="bool")),
            dict(prompt=None),
            dict(model=MyStr("m")),
        ):
            try:
                build(**kwargs)
            except (TypeError, OverflowError, Boom):
                pass

    assert_memory_flat(calls, calls=2000)
