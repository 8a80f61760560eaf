"""Time of find_structured against the size of the answer, side by side with
other ways of finding the JSON object in a model's answer:

  raw_decode loop  json.JSONDecoder(strict=False).raw_decode tried at each
                   "{" and "[" in turn, the first value that reads wins (no
                   repair of a value cut short);
  jiter loop       jiter.from_json(partial_mode="trailing-strings") tried the
                   same way on the UTF-8 bytes (it reads a value cut short and
                   ignores what follows a value);
  json-repair      json_repair.repair_json(text, return_objects=True) on the
                   whole text;
  LangChain        langchain_core's parse_json_markdown (its JSON output
                   parser's reader: the whole text, else the first fenced
                   block, with its partial-JSON closing).

The libraries are those of the `bench` extra; a missing one is left out.

    .venv/bin/python bench/bench_answers.py [--rounds 7] [--limit 5]

Each cell is the median time of one call over the rounds, the candidates in
turns (bench/timing.py), and whether the value was the right one (ok), a
wrong one (WRONG) or none (none). A candidate whose first call takes more
than --limit seconds is not timed again on that text nor on larger ones of
its kind.
"""
import argparse
import json
import random
import time

from timing import compare, timed
from vesk_llms.answers import find_structured

COMPANY = {"name": "Quayside Capital", "industry": "Finance", "size": "medium"}

# Prose of the kind answers and prompts hold: placeholders, sets in braces,
# bracketed notes, a quoted brace; nothing in it reads as JSON.
WORDS = ("the company {name} works in {industry} and has {size} staff; sizes are "
         "{small, medium, large} [see the table] and the template {\"field\" here} "
         "is filled per line [citation needed]. ").split(" ")


def prose(size, seed=7):
    rng = random.Random(seed)
    out, length = [], 0
    while length < size:
        word = rng.choice(WORDS)
        out.append(word)
        length += len(word) + 1
    return " ".join(out)[:size]


def cases():
    """(kind, size label, text, the right value)."""
    obj = json.dumps(COMPANY)
    yield "normal answer", "", "Here is the JSON:\n```json\n" + json.dumps(COMPANY, indent=2) + "\n```", COMPANY
    yield "prose around it", "", ("Here is a JSON object with the keys name, industry and size: " + obj
                                  + " This JSON object describes the company."), COMPANY
    yield "cut before its }", "", '{"name":"QuaysideCapital","industry":"Finance","size":"medium"', {
        "name": "QuaysideCapital", "industry": "Finance", "size": "medium"}
    for size in (10_000, 100_000, 1_000_000):
        label = f"{size // 1000} KB"
        text = prose(size)
        yield "prose with braces, object at the end", label, text + " Answer: " + obj, COMPANY
        yield "prose with braces, cut object at the end", label, text + " Answer: " + obj[:-3], dict(
            COMPANY, size="mediu")
        yield "prose with braces, no object", label, text, None


def candidates():
    """name -> function(text) -> the value found or None."""
    found = {}

    def ours(text):
        result = find_structured(text)
        return None if result is None else result.value

    found["find_structured"] = ours
    decoder = json.JSONDecoder(strict=False)

    def raw_decode_loop(text):
        i = 0
        while True:
            starts = [k for k in (text.find("{", i), text.find("[", i)) if k >= 0]
            if not starts:
                return None
            i = min(starts)
            try:
                return decoder.raw_decode(text, i)[0]
            except ValueError:
                i += 1

    found["raw_decode loop"] = raw_decode_loop
    try:
        import jiter
    except ImportError:
        pass
    else:
        def jiter_loop(text):
            data = text.encode("utf-8", "surrogatepass")
            i = 0
            while True:
                starts = [k for k in (data.find(b"{", i), data.find(b"[", i)) if k >= 0]
                if not starts:
                    return None
                i = min(starts)
                try:
                    return jiter.from_json(data[i:], partial_mode="trailing-strings")
                except ValueError:
                    i += 1

        found["jiter loop"] = jiter_loop
    try:
        import json_repair
    except ImportError:
        pass
    else:
        def repair(text):
            value = json_repair.repair_json(text, return_objects=True)
            return value if value != "" else None

        found["json-repair"] = repair
    try:
        from langchain_core.utils.json import parse_json_markdown
    except ImportError:
        pass
    else:
        def langchain(text):
            try:
                return parse_json_markdown(text)
            except ValueError:
                return None

        found["LangChain"] = langchain
    return found


def verdict(value, right):
    if value is None:
        return "ok" if right is None else "none"
    return "ok" if value == right else "WRONG"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--limit", type=float, default=5.0, help="seconds a first call may take")
    args = parser.parse_args()
    funcs = candidates()
    names = list(funcs)
    print("| answer | size | " + " | ".join(names) + " |")
    print("|---|---|" + "---|" * len(names))
    too_slow = set()  # (candidate, kind) given up on
    for kind, label, text, right in cases():
        cells = {}
        samplers = {}
        for name, func in funcs.items():
            if (name, kind) in too_slow:
                cells[name] = "not run"
                continue
            start = time.perf_counter()
            try:
                value = func(text)
            except Exception as error:  # a library that raises on this text
                cells[name] = f"raises {type(error).__name__}"
                continue
            first = time.perf_counter() - start
            cells[name] = verdict(value, right)
            if first > args.limit:
                too_slow.add((name, kind))
                cells[name] = f"{first:.1f} s (once), {cells[name]}"
                continue
            number = max(1, min(2000, int(0.05 / max(first, 1e-7))))
            samplers[name] = timed(lambda f=func: f(text), number)
        times = compare(samplers, rounds=args.rounds)
        for name, seconds in times.items():
            cells[name] = f"{format_time(seconds)} {cells[name]}"
        print(f"| {kind} | {label or str(len(text)) + ' B'} | " + " | ".join(cells[n] for n in names) + " |",
              flush=True)


def format_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} us"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


if __name__ == "__main__":
    main()
