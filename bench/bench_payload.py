"""Times _build_chat_payload against its plain-Python twin (bench/twins.py),
which does the same conversions, the same exact-type checks with the same
messages and builds the same dict. Both run side by side in this process,
in turns (bench/timing.py); the script prints the median time per call of
each and the speed-up.

It also times the bare dict display that builds the same body: the
allocation, filling and freeing of the two dicts, the list and the float,
which both functions pay alike and which bounds what the native side can
gain.

    python bench/bench_payload.py [--rounds N] [--number N]
"""
import argparse
import statistics
import sys

from timing import compare, timed
from twins import _build_chat_payload as py_build_chat_payload
from vesk_llms.providers import chatport


# name: the call's argument list, as application code writes it
CASES = {
    "float, bool": "'Hello', model='qwen3.7-plus', temperature=0.1, enable_thinking=False",
    "int, list": "'Hello', model='qwen3.7-plus', temperature=1, enable_thinking=[1]",
    "all keywords": "prompt='Hello', model='m', temperature=0.7, enable_thinking=True",
    "prompt None": "None, model='m', temperature=0.7, enable_thinking=True",
}


def call_statement(args):
    # A literal call, compiled into the timed loop.
    if args.startswith("None"):
        return "try:\n    f(%s)\nexcept TypeError:\n    pass" % args
    return "f(%s)" % args


def check_same(native, python):
    for args in CASES.values():
        results = []
        for fn in (native, python):
            try:
                results.append(eval("f(%s)" % args, {"f": fn}))
            except TypeError as exc:
                results.append(str(exc))
        a, b = results
        if a != b or list(a) != list(b):
            sys.exit("results differ for %s: %r != %r" % (args, a, b))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=200_000)
    opts = parser.parse_args()

    native = chatport._build_chat_payload
    check_same(native, py_build_chat_payload)
    print("%-14s %10s %10s %8s" % ("case", "native ns", "python ns", "speed-up"))
    ratios = []
    for name, args in CASES.items():
        stmt = call_statement(args)
        times = compare({"native": timed(stmt, opts.number, f=native),
                         "python": timed(stmt, opts.number, f=py_build_chat_payload)},
                        opts.rounds)
        n, p = times["native"], times["python"]
        ratios.append(p / n)
        print("%-14s %10.1f %10.1f %7.2fx" % (name, n * 1e9, p * 1e9, p / n))
    print("geometric mean speed-up: %.2fx" % statistics.geometric_mean(ratios))

    env = {"m": "qwen3.7-plus", "p": "Hello", "t": 0.1, "e": False}
    display = (
        "{'model': m, 'messages': [{'role': 'user', 'content': p}],"
        " 'enable_thinking': e, 'temperature': t}"
    )
    floor = compare({"display": timed(display, opts.number, **env)}, opts.rounds)["display"]
    print("dict display alone (shared by both): %.1f ns" % (floor * 1e9))


if __name__ == "__main__":
    main()
