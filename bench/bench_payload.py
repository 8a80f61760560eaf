"""Times _build_chat_payload against a plain-Python function that does the
same conversions, the same exact-type checks with the same messages and
builds the same dict. Both run side by side in this process; the script
prints the time per call of each and the speed-up.

It also times the bare dict display that builds the same body: the
allocation, filling and freeing of the two dicts, the list and the float,
which both functions pay alike and which bounds what the native side can
gain.

    python bench/bench_payload.py [--rounds N] [--number N]
"""
import argparse
import statistics
import sys
import timeit

from vesk_llms.providers import chatport

_NOTE = "Subclasses of built-in types are rejected here; pass an instance of the exact type"


def _type_error(name, value):
    message = "Argument '%s' has incorrect type (expected str, got %s)" % (
        name,
        type(value).__name__,
    )
    if isinstance(value, str):
        message += ". " + _NOTE
    return TypeError(message)


def _to_float(value):
    # float() would parse text; the native conversion does not.
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError("must be real number, not %s" % type(value).__name__)
    return float(value)


def py_build_chat_payload(prompt, *, model, temperature, enable_thinking):
    if type(temperature) is not float:
        temperature = _to_float(temperature)
    enable_thinking = True if enable_thinking else False
    if type(prompt) is not str:
        raise _type_error("prompt", prompt)
    if type(model) is not str:
        raise _type_error("model", model)
    return {
        "model": model,
        "messages": [{"role": "user", "content": prompt}],
        "enable_thinking": enable_thinking,
        "temperature": temperature,
    }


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


def per_call(stmt, env, number, rounds):
    times = timeit.Timer(stmt, globals=env).repeat(repeat=rounds, number=number)
    return min(times) / number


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
        # Interleave the two so that drift in the machine's speed hits both.
        best = {native: [], py_build_chat_payload: []}
        for _ in range(opts.rounds):
            for fn in best:
                best[fn].append(per_call(stmt, {"f": fn}, opts.number, 1))
        n, p = min(best[native]), min(best[py_build_chat_payload])
        ratios.append(p / n)
        print("%-14s %10.1f %10.1f %7.2fx" % (name, n * 1e9, p * 1e9, p / n))
    print("geometric mean speed-up: %.2fx" % statistics.geometric_mean(ratios))

    env = {"m": "qwen3.7-plus", "p": "Hello", "t": 0.1, "e": False}
    display = (
        "{'model': m, 'messages': [{'role': 'user', 'content': p}],"
        " 'enable_thinking': e, 'temperature': t}"
    )
    floor = per_call(display, env, opts.number, opts.rounds)
    print("dict display alone (shared by both): %.1f ns" % (floor * 1e9))


if __name__ == "__main__":
    main()
