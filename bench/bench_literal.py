"""Speed of llm_postprocess on structured answers: this build side by side
with an earlier build of chatport (what the function cost before) and with
the plain-Python twin (bench/twins.py), in one process; then, on fenced JSON
objects, beside the fastest parsers of JSON text into Python objects
(orjson.loads, msgspec.json.decode: the bench extra) and the host's
ast.literal_eval, each of those given the text already cleaned.

    PYTHONPATH=build/lib.linux-x86_64-cpython-310 python bench/bench_literal.py \
        [--baseline /path/to/an/earlier/chatport.cpython-310-x86_64-linux-gnu.so] \
        [--fastest-only] [--cpu N]

--cpu N pins the process to core N (as taskset does), --fastest-only runs
only the table against the fastest parsers.

Each figure is the median of several timed runs, the candidates in turns
(bench/timing.py).
"""
import argparse
import importlib.util
import json
import os

from timing import compare, timed
import twins
from vesk_llms.providers import chatport

ROUNDS = 9


def load_build(path):
    """The chatport module of another build, under a name of its own."""
    spec = importlib.util.spec_from_file_location("vesk_baseline.chatport", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


ANSWER = ('{"name": "Acme Robotics", "industry": "Industrial automation", "score": 0.93, '
          '"tags": ["a", "b"]}')


def fenced_json(size):
    """A fenced JSON object of about `size` characters: nested lists of
    strings and numbers."""
    people = []
    obj = {"company": "Acme Robotics", "founded": 1998, "people": people}
    while len(json.dumps(obj, indent=2)) < size - 120:
        n = len(people)
        people.append({"name": f"Person {n}", "skills": ["python", "c++", "sql"],
                       "scores": [0.5 + n, 12, 3.25], "level": n % 4})
    return "```json\n" + json.dumps(obj, indent=2) + "\n```"


def with_words(text):
    """The text with JSON's true and null among its values."""
    return text.replace('"tags"', '"ok": true, "note": null, "tags"', 1).replace(
        '"founded"', '"listed": true, "parent": null, "founded"', 1)


CASES = [
    # label, text, target speed-up over the earlier build
    ("100-char structured answer", ANSWER, 10),
    ("1 KB fenced JSON object", fenced_json(1024), 10),
    ("the 100-char answer with true/null (JSON decoder)", with_words(ANSWER), 1),
    ("the 1 KB object with true/null (JSON decoder)", with_words(fenced_json(1024)), 1),
    ("prose, no literal", "Here is what I found: the company makes robots.\n" * 3, None),
]


SMALL = {"name": "Acme Robotics", "industry": "automation", "score": 0.93, "ok": 1}

# The shape models write most: a JSON object printed with indent=2 inside
# ```json fences; then the same object on one line.
ANCHOR_CASES = [
    ("100 B fenced, indented", "```json\n" + json.dumps(SMALL, indent=2) + "\n```"),
    ("1.4 KB fenced, indented", fenced_json(1400)),
    ("100 KB fenced, indented", fenced_json(100_000)),
    ("100 B fenced, one line", "```json\n" + ANSWER + "\n```"),
    ("130 KB fenced, indented", fenced_json(130_000)),
]


def against_the_fastest(baseline=None):
    """llm_postprocess (cleaning included) against the fastest parsers, and
    the earlier build's beside it when there is one."""
    import ast

    try:
        import msgspec
        import orjson
    except ImportError:
        print("(orjson and msgspec not installed: pip install '.[bench]')")
        return
    print(f"\n{'case':<24} {'now':>10} {'orjson':>10} {'msgspec':>10} {'literal_eval':>12}"
          "  now/orjson  now/msgspec" + ("  before/orjson" if baseline else ""))
    for label, text in ANCHOR_CASES:
        cleaned = twins.chained_replace(text)
        now = chatport.llm_postprocess(text)
        assert now == orjson.loads(cleaned) == msgspec.json.decode(cleaned), label
        number = max(20, 200_000 // len(text))
        samplers = {
            "now": timed("f(t)", number, f=chatport.llm_postprocess, t=text),
            "orjson": timed("f(t)", number, f=orjson.loads, t=cleaned),
            "msgspec": timed("f(t)", number, f=msgspec.json.decode, t=cleaned),
            "host": timed("f(t)", max(5, number // 20), f=ast.literal_eval, t=cleaned),
        }
        if baseline is not None:
            assert baseline.llm_postprocess(text) == now, label
            samplers["before"] = timed("f(t)", number, f=baseline.llm_postprocess, t=text)
        times = compare(samplers, ROUNDS)
        line = (f"{label:<24} {times['now'] * 1e6:8.2f}us {times['orjson'] * 1e6:8.2f}us "
                f"{times['msgspec'] * 1e6:8.2f}us {times['host'] * 1e6:10.2f}us "
                f"  {times['now'] / times['orjson']:8.2f}x  {times['now'] / times['msgspec']:9.2f}x")
        if baseline is not None:
            line += f"  {times['before'] / times['orjson']:12.2f}x"
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="an earlier build's chatport shared library")
    parser.add_argument("--fastest-only", action="store_true",
                        help="only llm_postprocess against the fastest parsers")
    parser.add_argument("--cpu", type=int, help="the one core to run on")
    args = parser.parse_args()
    baseline = load_build(args.baseline) if args.baseline else None
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    if args.fastest_only:
        against_the_fastest(baseline)
        return

    print(f"{'case':<52} {'now':>10} {'before':>10} {'python':>10}  speed-up")
    for label, text, target in CASES:
        now = chatport.llm_postprocess(text)
        assert now == twins.llm_postprocess(text), label
        samplers = {"now": timed("f(t)", 2000, f=chatport.llm_postprocess, t=text),
                    "python": timed("f(t)", 2000, f=twins.llm_postprocess, t=text)}
        if baseline is not None:
            assert baseline.llm_postprocess(text) == now, label
            samplers["before"] = timed("f(t)", 2000, f=baseline.llm_postprocess, t=text)
        times = compare(samplers, ROUNDS)
        before = times.get("before")
        line = (f"{label:<52} {times['now'] * 1e6:8.2f}us "
                f"{before * 1e6 if before else float('nan'):8.2f}us {times['python'] * 1e6:8.2f}us")
        line += f"  {times['python'] / times['now']:6.2f}x python"
        if before:
            line += f"  {before / times['now']:6.2f}x before"
            if target:
                line += f" (target >= {target}x)"
        print(line)
    against_the_fastest(baseline)


if __name__ == "__main__":
    main()
