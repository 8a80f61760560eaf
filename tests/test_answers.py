"""find_structured: the structured value in a model's answer.

The answers below are shaped like those small chat models give: the object
alone, wrapped in prose, fenced, cut off before its end.
"""
import json
import math
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from property_counts import examples
from vesk_llms import answers
from vesk_llms.answers import Found, find_structured

COMPANY = {"name": "Quayside Capital", "industry": "Finance", "size": "medium"}
COMPANY_JSON = json.dumps(COMPANY)

ANSWERS = [
    pytest.param(COMPANY_JSON, Found(COMPANY, False, "inline"), id="object alone"),
    pytest.param(
        "Here is a JSON object with the keys name, industry and size: " + COMPANY_JSON
        + " This JSON object is valid and describes the company.",
        Found(COMPANY, False, "inline"), id="prose around it"),
    pytest.param(
        '{"name":"QuaysideCapital","industry":"Pensionschemes","size":"210staff"',
        Found({"name": "QuaysideCapital", "industry": "Pensionschemes", "size": "210staff"}, True, "inline"),
        id="closing brace missing"),
    pytest.param("Sure!\n```json\n" + json.dumps(COMPANY, indent=2) + "\n```\nAnything else?",
                 Found(COMPANY, False, "fenced"), id="fenced json"),
    pytest.param("```JSON\n" + COMPANY_JSON + "\n```", Found(COMPANY, False, "fenced"), id="tag in capitals"),
    pytest.param("```\n[1, 2, 3]\n```", Found([1, 2, 3], False, "fenced"), id="bare fence, array"),
    pytest.param("```json " + COMPANY_JSON + "```", Found(COMPANY, False, "fenced"), id="fence on one line"),
    pytest.param("```json\n" + COMPANY_JSON[:-3], Found(dict(COMPANY, size="mediu"), True, "fenced"),
                 id="fence left open, value cut"),
    pytest.param("```json\n" + COMPANY_JSON[:-1] + "\n```", Found(COMPANY, True, "fenced"),
                 id="fence closed, brace missing"),
    pytest.param("For example {\"name\": \"ACME\"}.\n```json\n" + COMPANY_JSON + "\n```",
                 Found(COMPANY, False, "fenced"), id="a fence before any inline object"),
    pytest.param("```text\n" + COMPANY_JSON + "\n```", Found(COMPANY, False, "inline"),
                 id="another tag: found in the text"),
    pytest.param('{"fence": "```", "list": ["```json", []]}',
                 Found({"fence": "```", "list": ["```json", []]}, False, "inline"),
                 id="backticks inside strings open no fence"),
    pytest.param('```json\n{"code": "```"}\n```', Found({"code": "```"}, False, "fenced"),
                 id="backticks inside a fenced string close nothing"),
    pytest.param("```python\n{'name': 'Quayside Capital', 'listed': True, 'parent': None, 'codes': (1, 2)}\n```",
                 Found({"name": "Quayside Capital", "listed": True, "parent": None, "codes": (1, 2)}, False, "fenced"),
                 id="python literal"),
    pytest.param("```python\nresult = {\n    'name': 'Quayside',  # the short name\n    'staff': -210,\n}\n```",
                 Found({"name": "Quayside", "staff": -210}, False, "fenced"),
                 id="python assignment, comment, trailing comma"),
    pytest.param("```python\n{\"ok\": true, \"v\": null}\n```", Found({"ok": True, "v": None}, False, "fenced"),
                 id="json in a python block"),
    pytest.param("```json\n{'name': 'Quayside Capital'}\n```", Found({"name": "Quayside Capital"}, False, "fenced"),
                 id="python literal in a json block"),
    pytest.param('```python\n{"a": {"b": 1}, "c": true}\n```', Found({"a": {"b": 1}, "c": True}, False, "fenced"),
                 id="json in a python block, nested"),
    pytest.param("```json\n{'a': {\"b\": 1}}\n```", Found({"a": {"b": 1}}, False, "fenced"),
                 id="python literal in a json block, json nested"),
    pytest.param("Fill in {name} and {company}; sizes are {small|medium|large}. " + COMPANY_JSON,
                 Found(COMPANY, False, "inline"), id="placeholders before it"),
    pytest.param('{"a": 1} and then {"b": 2}', Found({"a": 1}, False, "inline"), id="two objects, first wins"),
    pytest.param('[{"name": "A", "tags": ["x", "y"]}, {"name": "B", "tags": []}]',
                 Found([{"name": "A", "tags": ["x", "y"]}, {"name": "B", "tags": []}], False, "inline"),
                 id="array of objects"),
    pytest.param('{"company": {"name": "Q", "staff": {"count": 210, "unit": "people"}}, "ok": true}',
                 Found({"company": {"name": "Q", "staff": {"count": 210, "unit": "people"}}, "ok": True},
                       False, "inline"), id="nested"),
    pytest.param('I typed {" by mistake; the answer is {"name": "Q"}', Found({"name": "Q"}, False, "inline"),
                 id="start inside a string of a failed read"),
    pytest.param('The list [see below] and {"x" y} are not JSON. {"name": "Q"}', Found({"name": "Q"}, False, "inline"),
                 id="failed starts before it"),
    pytest.param('{"note": "multi\nline", "tab": "a\tb"}', Found({"note": "multi\nline", "tab": "a\tb"}, False, "inline"),
                 id="raw control characters in strings"),
    pytest.param("I cannot determine the company's industry.", None, id="no JSON"),
    pytest.param("Use {name} here and {size} there.", None, id="placeholders only"),
    pytest.param("```json\n{'a': 1 + 2}\n```", None, id="expression in a fence"),
    pytest.param("```python\n{'a': __import__('os').getcwd()}\n```", None, id="a call is not evaluated"),
    pytest.param("```python\n{1, 2}\n```", None, id="a set is not a value"),
    pytest.param("Sure, here it is: {", None, id="cut after the opening brace"),
    pytest.param('{"na', None, id="cut in the first key"),
    pytest.param("", None, id="empty"),
]


@pytest.mark.parametrize("text, expected", ANSWERS)
def test_answers(text, expected):
    assert find_structured(text) == expected


# Where the text stops, and what the value closes to: a dangling key,
# colon, comma or partial word dropped, an open string closed, a number cut
# back to its longest valid form.
CUTS = [
    ('{"a": "x", "b', {"a": "x"}),
    ('{"a": "x", "b"', {"a": "x"}),
    ('{"a": "x", "b":', {"a": "x"}),
    ('{"a": "x", "b": ', {"a": "x"}),
    ('{"a": "x",', {"a": "x"}),
    ('{"a": "x', {"a": "x"}),
    ('{"a": "x\\', {"a": "x"}),
    ('{"a": "x\\u00', {"a": "x"}),
    ('{"a": "x\\u00e9', {"a": "x\u00e9"}),
    ('{"a": "x", "b": 12', {"a": "x", "b": 12}),
    ('{"a": "x", "b": 1.', {"a": "x", "b": 1}),
    ('{"a": "x", "b": 1.5e', {"a": "x", "b": 1.5}),
    ('{"a": "x", "b": -', {"a": "x"}),
    ('{"a": "x", "b": tr', {"a": "x"}),
    ('{"a": "x", "b": nul', {"a": "x"}),
    ('{"a": "x", "b": [1, {"c": "d', {"a": "x", "b": [1, {"c": "d"}]}),
    ('{"a": "x", "b": [1, {', {"a": "x", "b": [1, {}]}),
    ('{"a": "x", "b": {"c":', {"a": "x", "b": {}}),
    ('[1, 2', [1, 2]),
    ('[1, 2,', [1, 2]),
    ('[[1], [2', [[1], [2]]),
    ('["a", "b\n', ["a", "b\n"]),
]


@pytest.mark.parametrize("text, value", CUTS, ids=[text for text, _ in CUTS])
def test_a_value_cut_short_is_closed(text, value):
    assert find_structured("Answer: " + text) == Found(value, True, "inline")


def test_spaces_and_unicode_inside_strings_stay():
    text = 'Result {"name": "ACME  Savings & Loans ", "city": "Z\u00fcrich \ud83d\ude00", "e": "\\ud83d\\ude00"}'
    assert find_structured(text).value == {
        "name": "ACME  Savings & Loans ", "city": "Z\u00fcrich \ud83d\ude00", "e": "\U0001f600"}


@pytest.mark.parametrize("literal, value", [
    (r"'a\'b\n\x41\u00e9\N{BULLET}\q'", "a'b\nA\u00e9\u2022\\q"),
    (r"r'a\n\d'", r"a\n\d"),
    ("'''two\nlines'''", "two\nlines"),
    ("'con' \\\n", "con"),
    ("0x1F", 31),
    ("1_000", 1000),
    ("- 2.5", -2.5),
    ("(1,)", (1,)),
    ("(1)", 1),
    ("()", ()),
])
def test_python_literals(literal, value):
    found = find_structured(f"```python\n[{literal}]\n```")
    assert found == Found([value], False, "fenced")


@pytest.mark.parametrize("text", [
    "```python\n['\\x4']\n```",  # an escape cut short
    "```python\n['\\N{NO SUCH NAME}']\n```",
    "```python\n[012]\n```",
    "```python\n[1j]\n```",
    "```python\n[b'x']\n```",
    "```python\n[f'{x}']\n```",
    "```python\n{'a': 1\n```",  # a Python literal is not repaired
])
def test_python_forms_not_read(text):
    assert find_structured(text) is None


def test_depth_limit():
    assert find_structured("[" * 256 + "]" * 256).value is not None
    too_deep = "[" * 257 + "]" * 257
    assert find_structured(too_deep) is None
    # skipped as a whole: nothing inside it is taken, what follows is
    assert find_structured(too_deep + ' {"a": 1}') == Found({"a": 1}, False, "inline")
    assert find_structured("[" * 100_000 + ' {"a": 1}') is None


SMALL_STACK = """
import json, sys, threading
from vesk_llms.answers import find_structured

texts = [
    "[" * 990 + "]" * 990 + ' {"a": 1}',
    "[" * 256 + "]" * 256,
    '{"a":' * 200 + "1" + "}" * 200,
    '{"a":' * 200 + "1",
    json.dumps([[[i] for i in range(300)]]),
    "```python\\n" + "[(" * 128 + ")]" * 128 + "\\n```",
]
kinds = []
threading.stack_size(32 * 1024)
thread = threading.Thread(target=lambda: kinds.extend(
    type(find_structured(text).value).__name__ for text in texts))
thread.start()
thread.join()
print(" ".join(kinds))
"""


def test_deep_values_in_a_thread_of_the_smallest_stack(tmp_path):
    # the C decoder recurses on the C stack: deep text goes to the reader
    # (run from an empty folder: the installed module, not the source tree's)
    proc = subprocess.run([sys.executable, "-c", SMALL_STACK], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["dict", "list", "dict", "dict", "list", "list"]


def test_an_integer_too_long_is_not_read():
    assert find_structured('{"a": ' + "9" * 5000 + '} {"b": 2}') == Found({"b": 2}, False, "inline")
    assert find_structured('{"a": ' + "9" * 4300 + "}").value["a"] == int("9" * 4300)


def test_json_number_words():
    value = find_structured('{"a": NaN, "b": -Infinity}').value
    assert math.isnan(value["a"]) and value["b"] == -math.inf


def test_not_a_str():
    with pytest.raises(TypeError):
        find_structured(b'{"a": 1}')
    with pytest.raises(TypeError):
        find_structured(None)

    class Text(str):
        def find(self, *args):
            raise AssertionError("the subclass's methods are not used")

    assert find_structured(Text('x {"a": 1}')) == Found({"a": 1}, False, "inline")


# -- properties --------------------------------------------------------------

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=8), inner, max_size=4),
    max_leaves=20,
)
containers = st.one_of(st.lists(json_values, max_size=4), st.dictionaries(st.text(max_size=8), json_values, max_size=4))
prose = st.text(st.characters(blacklist_characters="{[`"), max_size=40)


@settings(max_examples=examples(400), deadline=None)
@given(value=containers, before=prose, after=prose, indent=st.sampled_from([None, 2]), ascii=st.booleans())
def test_a_complete_value_in_prose_is_read_as_json_reads_it(value, before, after, indent, ascii):
    text = json.dumps(value, indent=indent, ensure_ascii=ascii)
    assert find_structured(before + text + after) == Found(value, False, "inline")


def consistent(partial, full):
    """Whether `partial` is what a prefix of the JSON text of `full` reads."""
    if isinstance(full, (dict, list)):
        if type(partial) is not type(full):
            return False
        keys = list(full) if isinstance(full, dict) else range(len(full))
        got = list(partial) if isinstance(partial, dict) else range(len(partial))
        if list(got) != list(keys)[:len(got)]:
            return False
        return all(partial[k] == full[k] for k in list(got)[:-1]) and (
            not got or consistent(partial[list(got)[-1]], full[list(got)[-1]]))
    if isinstance(full, str):
        return isinstance(partial, str) and full.startswith(partial)
    if isinstance(full, int) and not isinstance(full, bool):
        return type(partial) is int and str(full).startswith(str(partial))
    return partial == full


@settings(max_examples=examples(200), deadline=None)
@given(value=containers.filter(bool), ascii=st.booleans())
def test_every_cut_of_a_value_reads_as_part_of_it(value, ascii):
    text = json.dumps(value, ensure_ascii=ascii)
    for cut in range(1, len(text)):
        found = find_structured(text[:cut])
        if found is not None:
            assert found.repaired and found.source == "inline"
            assert consistent(found.value, value), (text[:cut], found.value)
    assert find_structured(text) == Found(value, False, "inline")


# Texts of the pieces answers are made of, so that random texts reach far
# into the reader rather than failing at their first character.
pieces = st.sampled_from([
    "{", "}", "[", "]", "(", ")", '"', "'", "'''", ":", ",", " ", "\n", "\\", "\\u12", "1", "-", ".5", "e",
    "true", "tru", "None", "#", "```", "```json\n", "```python\n", '"key"', "'k'", "\x00", "\ud800", "x",
    "9" * 50,
])
answer_like = st.lists(pieces, max_size=60).map("".join) | st.text(st.characters(blacklist_categories=()))


json_pieces = st.lists(st.sampled_from([
    "{", "}", "[", "]", '"', ":", ",", " ", "\n", "\\", "1", "-", "2.5", "e", "true", "tru", "null", "Infinity",
    '"k"', '"k": ', '"v"', "{}", "[]", '{"a": 1}', "[1, 2]", "x", "{name}",
]), max_size=40).map("".join)


def depth(value):
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, list):
        return 1 + max(map(depth, value), default=0)
    return 0


def first_value_read_from_each_start(text):
    """The reference: each "{" and "[" in turn, read by the host's decoder,
    else by the module's reader for a value the text ends inside."""
    decoder = json.JSONDecoder(strict=False)
    skip_to = 0
    for p, c in enumerate(text):
        if c not in "{[" or p < skip_to:
            continue
        try:
            value, end = decoder.raw_decode(text, p)
        except ValueError:
            kind, value, end, _ = answers._read(text, p, False)
            if kind == "open":
                return (value, True) if value else None
            if kind == "deep":
                skip_to = end
        else:
            if depth(value) <= 256:
                return value, False
            skip_to = end
    return None


@settings(max_examples=examples(1500), deadline=None)
@given(json_pieces)
def test_the_search_finds_the_first_value_read_from_any_start(text):
    found = find_structured(text)
    expected = first_value_read_from_each_start(text)
    assert found == (None if expected is None else Found(*expected, "inline"))


@settings(max_examples=examples(1500), deadline=None)
@given(answer_like)
def test_never_raises_and_returns_a_container(text):
    found = find_structured(text)
    if found is not None:
        assert isinstance(found.value, (dict, list))
        assert found.source in ("fenced", "inline") and isinstance(found.repaired, bool)


@pytest.mark.parametrize("text", [
    "{" * 1_000_000,
    "[" * 1_000_000,
    '{"a": ' * 200_000,
    '{"' * 300_000,
    "```python\n" + "(" * 100_000,
    "```python\n[" + "-" * 100_000 + "1]",
    "```python\n['''" + "x" * 100_000,
    "\x00{\ud800[\udfff\x00" * 1000,
    '{"a": 1e999999, "b": ' + "1" * 1_000_000,
], ids=["braces", "brackets", "keys", "quotes", "parens", "signs", "open triple quote", "nul and surrogates",
        "huge numbers"])
def test_hostile_texts(text):
    found = find_structured(text)
    assert found is None or isinstance(found.value, (dict, list))


# -- linear work -------------------------------------------------------------

@pytest.fixture
def work(monkeypatch):
    """Counts the characters the readers go through: the reader's span from
    each start it is called at, and the length of each piece the C decoder
    is given."""
    spent = []
    read, decoder = answers._read, answers._decoder

    def counting_read(s, p, *args):
        result = read(s, p, *args)
        spent.append(result[2] - p)
        return result

    class CountingDecoder:
        def raw_decode(self, piece, *args):
            spent.append(len(piece))
            return decoder.raw_decode(piece, *args)

    monkeypatch.setattr(answers, "_read", counting_read)
    monkeypatch.setattr(answers, "_decoder", CountingDecoder())
    return spent


# Texts where reading again from every "{" or "[" goes through most of the
# rest of the text each time: starts nested in a long value that fails only
# at its end, or that the C decoder reads far into.
ADVERSARIAL = {
    "open brackets, then a long string": "[" * 2000 + '"' + "x" * 200_000 + '" x',
    "keys": '{"a": ' * 20_000 + "x",
    "long list": "[1, " * 50_000 + "x",
    "nested lists": ("[" + "0, " * 50) * 200 + "x",
    "short arrays that fail at their end": "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, x] " * 10_000,
    "objects in a failing array": "[" + '{"k": "' + "v" * 100 + '"}, ' * 2000 + "x",
    "quotes": '{"' * 50_000 + "x",
    "strings with braces": ('["{' + "y" * 100 + '", ') * 1000 + "x",
    "prose": "The {name} of {company} is [unknown], {\"x\" y}, {\"x\": y} and [1 x] " * 20_000,
    "python": "```python\n" + "[(1, {'a': [" * 2000 + "x\n```",
}


@pytest.mark.parametrize("text", ADVERSARIAL.values(), ids=ADVERSARIAL.keys())
def test_work_is_linear_in_the_text(work, text):
    find_structured(text)
    assert work, "the counters saw no read"
    assert sum(work) <= 8 * len(text)


# -- typing ------------------------------------------------------------------

TYPED = '''\
from vesk_llms.answers import Found, find_structured


def use(text: str) -> str:
    found = find_structured(text)
    find_structured(b"{}")  # E
    found.value  # E
    if found is None:
        return ""
    repaired: bool = found.repaired
    value, repaired, source = found
    wrong: int = found.source  # E
    again: Found = Found({"a": 1}, False, "inline")
    return source
'''


def test_typed_use_passes_mypy_strict(tmp_path):
    from test_stubs import needs_mypy, run_mypy

    needs_mypy()
    (tmp_path / "typed.py").write_text(TYPED, encoding="utf-8")
    (tmp_path / "mypy.ini").write_text("[mypy]\n", encoding="utf-8")
    proc, errors = run_mypy([tmp_path / "typed.py"], tmp_path, tmp_path / "cache", tmp_path / "mypy.ini")
    marked = {n for n, line in enumerate(TYPED.splitlines(), 1) if line.endswith("# E")}
    assert set(errors.get("typed.py", {})) == marked, proc.stdout
