"""Finding the structured value that a model's answer carries.

`find_structured(text)` looks for a JSON object or array in the raw text of an
answer (spaces inside strings stay as they are): in a fenced code block
first, else anywhere in the text. A value the answer leaves open at its end
is closed; the result says so.
"""

from __future__ import annotations

import json
import re
import unicodedata
from collections.abc import Callable, Container, Iterator
from itertools import accumulate
from typing import Any, NamedTuple

__all__ = ["Found", "find_structured"]


class Found(NamedTuple):
    """A structured value found in an answer.

    value:    the dict or list read from the answer.
    repaired: True when the answer left the value open at its end and it was
              closed to be read.
    source:   "fenced" when it was read from a fenced code block, "inline"
              when from the text itself.
    """

    value: Any
    repaired: bool
    source: str


# Containers nested deeper than this are not read: such a value is skipped
# as a whole, and the search goes on after it.
_MAX_DEPTH = 256
# Text nested deeper than this is not given to the C decoder, which recurses
# on the C stack once a level: a thread of the smallest stack threading
# allows (32 KiB) takes that much. The module's reader reads deeper values
# up to _MAX_DEPTH.
_C_DEPTH = 100
# Integers with more digits than this are not read (CPython's own default
# limit for int(str); converting longer ones takes time quadratic in their
# length once that limit is lifted).
_MAX_INT_DIGITS = 4300


def _parse_int(digits: str) -> int:
    if len(digits) > _MAX_INT_DIGITS + 1:
        raise ValueError("integer too long")
    return int(digits)


# The C decoder, control characters allowed inside strings (models write raw
# line feeds there).
_decoder = json.JSONDecoder(strict=False, parse_int=_parse_int)
# (str, index after the opening quote, strict) -> (decoded, index after the
# closing quote); the C one where there is one
_scanstring: Callable[[str, int, bool], tuple[str, int]] = getattr(json.decoder, "scanstring")

# Where a JSON object or array can start: "{" before "}" or before a key
# string and its colon, "[" before "]", a value other than a string, or a
# string and what may follow it there; either may also be followed by the
# end of the text. A string's scan ends at the first quote that no backslash
# escapes, so the scans of two starts never overlap. A Python literal may
# start at any "{" or "[".
_JSON_START = re.compile(
    r'\{(?=[ \t\n\r]*(?:\}|\Z|"[^"\\]*(?:\\.[^"\\]*)*(?:"[ \t\n\r]*(?::|\Z)|\\?\Z)))'
    r'|\[(?=[ \t\n\r]*(?:[-\[\]{0-9tfnNI]|\Z|"[^"\\]*(?:\\.[^"\\]*)*(?:"[ \t\n\r]*(?:[,\]]|\Z)|\\?\Z)))',
    re.S,
)
_PY_START = re.compile(r"[\[{]")
_JSON_WS = re.compile(r"[ \t\n\r]*")
# A string's body up to (not including) its closing quote; stops short at a
# backslash that starts no valid escape.
_JSON_STR_BODY = re.compile(r'[^"\\]*(?:\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4})[^"\\]*)*')
_JSON_ESC_PREFIX = re.compile(r"\\(?:u[0-9a-fA-F]{0,3})?")
_JSON_NUM = re.compile(r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?")
_JSON_NUM_PREFIX = re.compile(r"-?(?:0|[1-9][0-9]*)?(?:\.[0-9]*)?(?:[eE][-+]?[0-9]*)?")
# first character -> the word and its value ("-Infinity" is read with the
# numbers)
_JSON_LITERALS: dict[str, tuple[str, Any]] = {
    "t": ("true", True), "f": ("false", False), "n": ("null", None),
    "N": ("NaN", float("nan")), "I": ("Infinity", float("inf")),
}
# What the nesting of text is measured with: a string, closed or open to
# the end; what is not a bracket; a bracket's step.
_STRING_SPAN = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*(?:"|\\?\Z)', re.S)
_NOT_BRACKET = re.compile(r"[^\[\]{}]+")
_BRACKET_STEP = {"[": 1, "{": 1, "]": -1, "}": -1}
# What a too deeply nested value is skimmed with: strings, runs of openers,
# runs of closers.
_SKIM = re.compile(r'"|[\[{]+|[\]}]+')
_SKIM_STR = re.compile(r'[^"\\]*(?:\\.[^"\\]*)*"', re.S)

# Python literals
_PY_WS = re.compile(r"(?:[ \t\f\r\n]+|#[^\r\n]*|\\\r?\n)*")
_PY_STR = re.compile(
    r"""([rRuU]?)(?:'''([^'\\]*(?:(?:\\.|'(?!''))[^'\\]*)*)'''"""
    r'''|"""([^"\\]*(?:(?:\\.|"(?!""))[^"\\]*)*)"""'''
    r"""|'([^'\\\n]*(?:\\.[^'\\\n]*)*)'"""
    r'''|"([^"\\\n]*(?:\\.[^"\\\n]*)*)")''',
    re.S,
)
_PY_ESC = re.compile(
    r"\\(?:([\\'\"abfnrtv\n])|([0-7]{1,3})|x([0-9a-fA-F]{2})|u([0-9a-fA-F]{4})"
    r"|U([0-9a-fA-F]{8})|N\{([^}\n]*)\}|(.))",
    re.S,
)
_PY_SIMPLE_ESC = {
    "\\": "\\", "'": "'", '"': '"', "a": "\a", "b": "\b", "f": "\f",
    "n": "\n", "r": "\r", "t": "\t", "v": "\v", "\n": "",
}
_PY_NUM = re.compile(
    r"0[xX](?:_?[0-9a-fA-F])+|0[oO](?:_?[0-7])+|0[bB](?:_?[01])+"
    r"|(?:[0-9](?:_?[0-9])*(?:\.(?:[0-9](?:_?[0-9])*)?)?|\.[0-9](?:_?[0-9])*)"
    r"(?:[eE][-+]?[0-9](?:_?[0-9])*)?"
)
_PY_NAME = re.compile(r"\w+")
_PY_NAMES = {"True": True, "False": False, "None": None}

# Fences open and close at the start of a line, as Markdown has them: three
# backticks elsewhere (inside a JSON string, say) are text.
_FENCE = re.compile(r"^[ \t]*```[ \t]*([A-Za-z0-9_+.-]*)", re.MULTILINE)
_CLOSE = re.compile(r"^[ \t]*```", re.MULTILINE)
_JSON_TAGS = frozenset({"", "json", "jsonc", "json5", "javascript", "js"})
_PY_TAGS = frozenset({"python", "py", "python3"})

# Reader states: what the reader expects next.
_KEY_OR_CLOSE = 0  # after "{"
_KEY = 1  # after "," in an object
_COLON = 2
_VALUE_OR_CLOSE = 3  # after "["
_VALUE = 4  # after ":" or "," in an array
_NEXT = 5  # after a value: "," or the closer

_CLOSERS = {"{": "}", "[": "]", "(": ")"}


class _Fail(Exception):
    """The reader met something it cannot read at `pos`."""

    def __init__(self, pos: int) -> None:
        self.pos = pos


def _py_unescape(body: str) -> str:
    def one(m: re.Match[str]) -> str:
        simple, octal, x, u, big_u, name, other = m.groups()
        if simple is not None:
            return _PY_SIMPLE_ESC[simple]
        if octal is not None:
            return chr(int(octal, 8))
        code = x or u or big_u
        if code is not None:
            return chr(int(code, 16))  # ValueError past U+10FFFF
        if name is not None:
            return unicodedata.lookup(name)  # KeyError for an unknown name
        if other in "xuUN":
            raise ValueError("truncated escape")
        return "\\" + other  # Python keeps an unknown escape as it stands

    return _PY_ESC.sub(one, body) if "\\" in body else body


def _read_py_scalar(s: str, i: int) -> tuple[Any, int]:
    """The Python scalar literal at s[i] and the index after it."""
    c = s[i]
    m = _PY_STR.match(s, i)
    if m is not None:
        prefix = m.group(1)
        body = next(g for g in m.groups()[1:] if g is not None)
        if prefix in ("r", "R"):
            return body, m.end()
        try:
            return _py_unescape(body), m.end()
        except (ValueError, KeyError):
            raise _Fail(i) from None
    sign = 1
    j = i
    if c in "+-":
        sign = -1 if c == "-" else 1
        j = _PY_WS.match(s, i + 1).end()  # type: ignore[union-attr]
    m = _PY_NUM.match(s, j)
    if m is not None and m.end() > j:
        end = m.end()
        if end < len(s) and (s[end].isalnum() or s[end] == "_"):
            raise _Fail(end)  # 1j, 1abc, 0x1g
        token = m.group()
        try:
            if token[:2].lower() not in ("0x", "0o", "0b") and ("." in token or "e" in token.lower()):
                number: Any = float(token)
            elif len(token) > _MAX_INT_DIGITS:
                raise ValueError("integer too long")
            else:
                number = int(token, 0)
        except ValueError:
            raise _Fail(j) from None
        return sign * number, end
    if j == i:
        n = _PY_NAME.match(s, i)
        if n is not None and n.group() in _PY_NAMES:
            return _PY_NAMES[n.group()], n.end()
    raise _Fail(j)


def _read(s: str, p: int, python: bool, budget: int = -1) -> tuple[str, Any, int, list[int]]:
    """Reads the container that starts at s[p] (a "{" or "[").

    Returns one of
      ("done", value, end, closed)  a complete value ending before s[end];
      ("open", value, len(s), [])   the text ended inside the value (JSON only),
                                    the value closed as far as it was read;
      ("fail", None, pos, starts)   s[pos] cannot be read here; starts are the
                                    containers still open there (JSON) or
                                    those that closed before it (Python);
      ("deep", None, end, [])       nested deeper than _MAX_DEPTH; the
                                    value, skimmed, ends before s[end];
      ("long", None, pos, [])       nothing of that known after `budget`
                                    steps (a negative budget: no limit).
    """
    n = len(s)
    ws = _PY_WS if python else _JSON_WS
    # frames: [closer, container, start, pending key, whether a comma was seen]
    stack: list[list[Any]] = []
    closed: list[int] = []
    state = _VALUE
    i = p
    try:
        while True:
            i = ws.match(s, i).end()  # type: ignore[union-attr]
            if i >= n:
                break
            if budget == 0:
                return "long", None, i, []
            budget -= 1
            c = s[i]
            if state == _NEXT or (state in (_KEY_OR_CLOSE, _VALUE_OR_CLOSE) and c in ")]}"):
                frame = stack[-1]
                if c == ",":
                    frame[4] = True
                    i += 1
                    if frame[0] == "}":
                        state = _KEY_OR_CLOSE if python else _KEY
                    else:
                        state = _VALUE_OR_CLOSE if python else _VALUE
                    continue
                if c != frame[0]:
                    raise _Fail(i)
                i += 1
                stack.pop()
                value = frame[1]
                if c == ")":
                    if not frame[4] and len(value) == 1:
                        value = value[0]
                    else:
                        value = tuple(value)
                if python:
                    closed.append(frame[2])
                if not stack:
                    return "done", value, i, closed
                _attach(stack[-1], value)
                state = _NEXT
                continue
            if state == _COLON:
                if c != ":":
                    raise _Fail(i)
                i += 1
                state = _VALUE
                continue
            if state in (_KEY_OR_CLOSE, _KEY) and not python:
                if c != '"':
                    raise _Fail(i)
                # the key string: read below, as a value
            # a value (a key in an object)
            if c in "{[" or (python and c == "("):
                if state in (_KEY_OR_CLOSE, _KEY):
                    raise _Fail(i)  # a container as a key
                if len(stack) >= _MAX_DEPTH:
                    if python:
                        raise _Fail(n)
                    return "deep", None, _skim(s, i, len(stack)), []
                stack.append([_CLOSERS[c], {} if c == "{" else [], i, None, False])
                state = _KEY_OR_CLOSE if c == "{" else _VALUE_OR_CLOSE
                i += 1
                continue
            if python:
                value, i = _read_py_scalar(s, i)
            else:
                value, i = _read_json_scalar(s, i)
                if i > n:  # the text ended inside this scalar
                    if value is not _NOTHING and state in (_VALUE, _VALUE_OR_CLOSE):
                        _attach(stack[-1], value)
                    state = _COLON  # a dangling key is dropped below
                    i = n
                    break
            frame = stack[-1]
            if frame[0] == "}" and state in (_KEY_OR_CLOSE, _KEY):
                try:
                    hash(value)
                except TypeError:
                    raise _Fail(i) from None
                frame[3] = value
                state = _COLON
            else:
                _attach(frame, value)
                state = _NEXT
    except _Fail as failure:
        if python:
            return "fail", None, failure.pos, closed
        return "fail", None, failure.pos, [frame[2] for frame in stack]
    # the text ended inside the value
    if python:
        return "fail", None, n, closed
    value = None
    while stack:
        frame = stack.pop()
        value = frame[1]
        if stack:
            _attach(stack[-1], value)
    return "open", value, n, []


class _Nothing:
    pass


_NOTHING: Any = _Nothing()


def _attach(frame: list[Any], value: Any) -> None:
    """Puts a value read into the container of `frame`: under its pending
    key in an object, at the end of an array or tuple."""
    if frame[0] == "}":
        frame[1][frame[3]] = value
    else:
        frame[1].append(value)


def _read_json_scalar(s: str, i: int) -> tuple[Any, int]:
    """The JSON string, number or literal at s[i] and the index after it.

    When the text ends inside it, the index is len(s) + 1 and the value is
    what a closed form of it reads as (an open string closed, a number cut
    back to its longest valid form), or _NOTHING when none reads.
    """
    n = len(s)
    c = s[i]
    if c == '"':
        j = _JSON_STR_BODY.match(s, i + 1).end()  # type: ignore[union-attr]
        if j < n and s[j] == '"':
            return _scanstring(s, i + 1, False)[0], j + 1
        if j < n and not _JSON_ESC_PREFIX.fullmatch(s, j):
            raise _Fail(j)  # an escape that is not one
        # the text ends in the string (or in an escape at its end); a high
        # surrogate at the end lost its other half
        partial = _scanstring(s[i:j] + '"', 1, False)[0]
        if partial and "\ud800" <= partial[-1] <= "\udbff":
            partial = partial[:-1]
        return partial, n + 1
    if c == "-" or "0" <= c <= "9":
        m = _JSON_NUM.match(s, i)
        whole = _JSON_NUM_PREFIX.match(s, i).end()  # type: ignore[union-attr]
        if whole == n and (m is None or m.end() < n):
            # the text ends in the number: what reads of it
            if m is None:
                return _NOTHING, n + 1
            return _json_number(m.group(), i), n + 1
        if m is not None:
            return _json_number(m.group(), i), m.end()
        if s.startswith("-Infinity", i):
            return float("-inf"), i + 9
        if "-Infinity".startswith(s[i:]):
            return _NOTHING, n + 1
        raise _Fail(i)
    literal = _JSON_LITERALS.get(c)
    if literal is not None:
        word, value = literal
        if s.startswith(word, i):
            return value, i + len(word)
        if n - i < len(word) and word.startswith(s[i:]):
            return _NOTHING, n + 1
    raise _Fail(i)


def _json_number(token: str, i: int) -> Any:
    if "." in token or "e" in token or "E" in token:
        return float(token)
    try:
        return _parse_int(token)
    except ValueError:
        raise _Fail(i) from None


def _skim(s: str, i: int, depth: int) -> int:
    """The end of the container that holds s[i], read only for its brackets
    and strings (depth: how many containers s[i] is inside); len(s) when the
    text ends first."""
    n = len(s)
    while True:
        m = _SKIM.search(s, i)
        if m is None:
            return n
        token = m.group()
        i = m.end()
        if token == '"':
            m = _SKIM_STR.match(s, i)
            if m is None:
                return n
            i = m.end()
        elif token[0] in "[{":
            depth += len(token)
        else:
            depth -= len(token)
            if depth <= 0:
                return i + depth  # the closer that ended the outermost one


def _nesting(piece: str) -> int:
    """How deeply the brackets of JSON text nest, strings left out (at least
    as deeply as they do: the content of a string open at the end counts)."""
    brackets = _NOT_BRACKET.sub("", _STRING_SPAN.sub("", piece))
    return max(accumulate(map(_BRACKET_STEP.__getitem__, brackets)), default=0)


def _decode_complete(s: str, p: int, seen: int) -> tuple[Any, int] | None:
    """The complete JSON value at s[p] and the index after it, by the C
    decoder; None when none reads there. The value is known to go on up to
    s[seen] at least.

    The decoder is given growing slices of the text rather than the text
    itself: the error it raises costs time in the position of the error, and
    the slices keep that position, and the slicing, within what is read.
    """
    n = len(s)
    width = 64 + 2 * (seen - p)
    while True:
        piece = s[p:p + width]
        if piece.count("{") + piece.count("[") > _C_DEPTH and _nesting(piece) > _C_DEPTH:
            return None  # left to the reader, which needs no stack for it
        try:
            value, end = _decoder.raw_decode(piece)
        except json.JSONDecodeError as error:
            if p + width >= n:
                return None
            # an error the cut can have caused: a string, word, number or
            # escape cut short; read on with more of the text
            if error.pos < width - 12 and not error.msg.startswith("Unterminated string"):
                return None
            width *= 4
        except (ValueError, RecursionError):
            return None  # an integer too long; a value too deep for what is
            # left of the recursion limit
        else:
            return value, p + end


def _search(s: str, python: bool) -> tuple[Any, bool, int] | None:
    """The first object or array in s: (value, repaired, where it starts),
    or None."""
    # Starts known to fail: a container still open where a read through it
    # failed fails there too, read from its own start.
    dead: set[int] = set()
    skip_to = 0  # no start before this one is read, save those in `allowed`
    allowed: Container[int] = ()
    first = True
    for m in (_PY_START if python else _JSON_START).finditer(s):
        p = m.start()
        if p in dead or (p < skip_to and p not in allowed):
            continue
        # Most starts in prose fail within a few steps, and those are read
        # here alone; a longer value goes to the C decoder, then, if that
        # finds none complete, to the reader again, for what it is. The
        # first start, most often that of the answer's one value, goes to
        # the decoder at once.
        if python:
            kind, value, pos, starts = _read(s, p, python)
        elif first:
            kind, pos, first = "long", p, False
        else:
            kind, value, pos, starts = _read(s, p, python, 8)
        if kind == "long":
            complete = _decode_complete(s, p, pos)
            if complete is not None:
                return complete[0], False, p
            kind, value, pos, starts = _read(s, p, python)
        if kind == "done":
            return value, False, p
        if kind == "open":
            # the text ends inside this value; one with nothing read in it
            # ("{" at the very end, a first key cut short) is no value, and
            # every later start lies inside it
            return (value, True, p) if value else None
        if kind == "deep":
            skip_to, allowed = pos, ()
        elif python:
            skip_to, allowed = pos, set(starts)
        else:
            dead.update(starts)
    return None


def _fenced_blocks(text: str) -> Iterator[tuple[str, str]]:
    """(tag, content) of each fenced block; the last one may be left open."""
    i = 0
    while True:
        m = _FENCE.search(text, i)
        if m is None:
            return
        start = m.end()
        close = _CLOSE.search(text, start)
        end = len(text) if close is None else close.start()
        yield m.group(1).lower(), text[start:end]
        if close is None:
            return
        i = close.end()


def find_structured(text: str) -> Found | None:
    """The structured value (a dict or a list) that a model's answer carries.

    Looks first in the fenced code blocks tagged json, python or nothing
    (```json, ```python, ```, and the like), in order; the first block that
    holds an object or array gives it. A block's value is read as JSON or as
    a Python literal (single quotes, True, False, None, tuples; read by this
    module, never evaluated), whichever starts first; from the same start,
    a python block's as a Python literal, another's as JSON. Blocks with
    other tags (```bash, ```text) count as text. Without such a block, the first JSON object or array anywhere
    in the text is taken, so prose before and after it and braces that start
    nothing ("{name}") do not matter. Text is read as the answer gives it:
    spaces inside strings stay.

    "First" means the earliest "{" or "[" from which a value reads. A value
    that the text (or its open fenced block) ends inside is closed: an open
    string is closed, a number cut back to its longest valid form, a
    dangling key, colon, comma or partial word dropped, the open brackets
    closed; Found.repaired is then True. A value closed with nothing read
    in it (the text ends at "{" or in the first key) counts as none, and so
    does anything after its start.
    Containers nested more than 256 deep and integers of more than 4300
    digits are not read.

    Returns Found(value, repaired, source) with source "fenced" or
    "inline", or None when the answer carries no such value. Never raises
    for a str (subclasses included); anything else raises TypeError. Time
    and memory are linear in the length of the text.
    """
    if not isinstance(text, str):
        raise TypeError(f"find_structured() takes a str, not {type(text).__name__}")
    text = str.__str__(text)  # a subclass's own methods play no part
    for tag, content in _fenced_blocks(text):
        if tag in _PY_TAGS:
            order = (True, False)
        elif tag in _JSON_TAGS:
            order = (False, True)
        else:
            continue
        earliest = _PY_START.search(content)
        if earliest is None:
            continue
        # the value that starts first, whichever way it is read; the way
        # the tag names when both read from the same start
        best = None
        for python in order:
            found = _search(content, python)
            if found is not None and (best is None or found[2] < best[2]):
                best = found
                if found[2] == earliest.start():
                    break
        if best is not None:
            return Found(best[0], best[1], "fenced")
    found = _search(text, False)
    if found is not None:
        return Found(found[0], found[1], "inline")
    return None
