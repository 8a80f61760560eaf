"""The labelling job against a real server, with its quality figures.

Starts ``transformers serve`` with each chat model on a free port of
127.0.0.1 (tests/real_server/serving.py; the environment of
scripts/test-server.sh has what it needs), runs examples/batch_labels.py on
the 40 sample companies against it, and counts against the gold labels of
examples/companies.gold.json:

    structured  answers that are a JSON object (recovered or repaired ones too)
    legal       answers whose every label field is a legal label after correction
    right       answers whose industry, after correction, is the gold one
    size right  answers whose size, after correction, is the gold one
    raw legal   answers whose industry was a legal label before correction
    raw right   answers whose industry was the gold one before correction

for each searcher of the package (fuzzy, embedding, label), with and without
the allowed labels listed in the prompt. The model answers once per model
and prompt; the searchers then correct the same answers (the recipe asks
nothing for companies already in its answers file and labels them again).

With ``--before COMMIT`` (default 51b87d4, the recipe before real servers
were taken into account; ``--before ''`` leaves it out) the job is also run
with that commit's recipe, its request member ``enable_thinking`` (which
the server refuses) left out by a wrapper of the transport.

Every request body gets ``max_tokens`` (``--max-tokens``, 256; 0 for none)
through the same wrapper: the body the recipe builds has no token limit, and
the server then writes up to 1024 tokens, which the small models fill when
they fall into repeating themselves (with the labels listed, the 135M model
does for many companies), 20 to 60 s an answer. The label fields come first
in an answer, so the cap changes the time, not the labels.

    .venv-server/bin/python bench/bench_job.py [--models 135M 360M]
        [--searchers fuzzy embedding label] [--list-labels both|yes|no]
        [--before COMMIT] [--max-tokens 256] [--keep DIR]
"""

import argparse
import collections
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
EXAMPLES = REPO / "examples"
sys.path.insert(0, str(REPO / "tests" / "real_server"))

import serving  # noqa: E402

MODELS = {"135M": "HuggingFaceTB/SmolLM2-135M-Instruct",
          "360M": "HuggingFaceTB/SmolLM2-360M-Instruct"}
SEARCHERS = ("fuzzy", "embedding", "label")
QUALITY = re.compile(r"^Quality: (\d+) structured, (\d+) legal, (\d+) right of (\d+)$", re.M)

# Runs a recipe as __main__ with its transport wrapped: the members named in
# $BENCH_DROP left out of every body (what a user of the old recipe had to
# write by hand for a server that refuses enable_thinking) and, with
# $BENCH_MAX_TOKENS, a max_tokens member added.
RUNNER = """\
import os, runpy, sys
from vesk_llms.providers import chatport
drop = set(filter(None, os.environ.get("BENCH_DROP", "").split(",")))
cap = int(os.environ.get("BENCH_MAX_TOKENS") or 0)
transport = chatport.async_call_api
async def call_api(url, *, headers, payload):
    payload = {k: v for k, v in payload.items() if k not in drop}
    if cap:
        payload["max_tokens"] = cap
    return await transport(url, headers=headers, payload=payload)
chatport.async_call_api = call_api
script = sys.argv[1]
sys.argv = sys.argv[1:]
sys.path.insert(0, os.path.dirname(script))
runpy.run_path(script, run_name="__main__")
"""


def load_json(path):
    with open(path, encoding="utf-8") as src:
        return json.load(src)


def read_lines(path):
    with open(path, encoding="utf-8") as src:
        return [json.loads(line) for line in src if line.strip()]


def figures(labelled, answers, gold, labels):
    """The counts of the labelled records (after correction) and of the
    answers file (before it), against `gold`."""
    raw = {str(r["id"]): r for r in answers}
    count = collections.Counter()
    for record in labelled:
        answer = record["answer"]
        if record["kind"] in ("failed", "unstructured") or not isinstance(answer, dict):
            continue
        count["structured"] += 1
        count["legal"] += all(answer.get(name) in allowed for name, allowed in labels.items())
        count["right"] += answer.get("industry") == gold[record["id"]]["industry"]
        count["size right"] += answer.get("size") == gold[record["id"]]["size"]
        before = raw.get(record["id"], {}).get("answer")
        industry = before.get("industry") if isinstance(before, dict) else None
        count["raw legal"] += industry in labels["industry"]
        count["raw right"] += industry == gold[record["id"]]["industry"]
    count["of"] = len(gold)
    return count


def kinds(answers):
    return dict(collections.Counter(r["kind"] for r in answers))


def run(script, args, work, drop=(), max_tokens=0):
    """Runs the recipe `script` with `args` through RUNNER; returns its
    output and the time it took. A recipe that fails ends the benchmark."""
    runner = work / "runner.py"
    if not runner.exists():
        runner.write_text(RUNNER, "utf-8")
    env = dict(os.environ, BENCH_DROP=",".join(drop), BENCH_MAX_TOKENS=str(max_tokens or ""))
    command = [sys.executable, str(runner), str(script), *args]
    began = time.perf_counter()
    done = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - began
    with open(work / "bench.log", "a", encoding="utf-8") as out:
        out.write(f"$ {' '.join(command)}\n{done.stdout}{done.stderr}\n")
    if done.returncode != 0:
        sys.exit(f"{script} ended with status {done.returncode}:\n{done.stderr[-3000:]}")
    return done, elapsed


def before_recipe(commit, work):
    """examples/batch_labels.py of `commit`, with its folder, extracted
    into `work` once."""
    tree = work / f"before-{commit}"
    if not tree.exists():
        tree.mkdir()
        archive = subprocess.run(["git", "-C", str(REPO), "archive", commit, "examples"],
                                 check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(tree)], input=archive, check=True)
    return tree / "examples" / "batch_labels.py"


def bench_model(name, model, args, work, gold, labels, rows):
    with serving.serving(model, log_path=str(work / f"serve-{name}.log")) as server:
        print(f"# {model} served after {server.started_in:.1f} s", file=sys.stderr, flush=True)
        common = ["--url", server.url, "--model", model]
        if args.before:
            answers = work / f"before-{name}-answers.jsonl"
            labelled = work / f"before-{name}-labelled.jsonl"
            _, elapsed = run(before_recipe(args.before, work),
                             [*common, "--answers", str(answers), "--labelled", str(labelled)],
                             work, drop=("enable_thinking",), max_tokens=args.max_tokens)
            rows.append(dict(model=name, recipe=f"before ({args.before})", listed="no",
                             searcher="fuzzy (its own)", asked=elapsed,
                             kinds=kinds(read_lines(answers)),
                             **figures(read_lines(labelled), read_lines(answers), gold, labels)))
            print_row(rows[-1])
        for listed in args.list_labels:
            flag = "--list-labels" if listed else "--no-list-labels"
            prompt = "listed" if listed else "plain"
            answers = work / f"{name}-{prompt}-answers.jsonl"
            for searcher in args.searchers:
                labelled = work / f"{name}-{prompt}-{searcher}.jsonl"
                done, elapsed = run(EXAMPLES / "batch_labels.py",
                                    [*common, flag, "--searcher", searcher,
                                     "--gold", str(EXAMPLES / "companies.gold.json"),
                                     "--answers", str(answers), "--labelled", str(labelled)],
                                    work, max_tokens=args.max_tokens)
                counted = figures(read_lines(labelled), read_lines(answers), gold, labels)
                said = QUALITY.findall(done.stdout)
                mismatch = bool(said) and tuple(map(int, said[0])) != (
                    counted["structured"], counted["legal"], counted["right"], counted["of"])
                rows.append(dict(model=name, recipe="now", listed="yes" if listed else "no",
                                 searcher=searcher, asked=elapsed,
                                 kinds=kinds(read_lines(answers)), mismatch=mismatch, **counted))
                print_row(rows[-1])


COLUMNS = ("model", "recipe", "listed", "searcher", "structured", "legal", "right",
           "size right", "raw legal", "raw right", "asked")


def cell(row, column):
    value = row.get(column, 0)
    if column == "asked":
        return f"{value:.0f} s"
    return str(value)


def print_row(row):
    print(" | ".join(f"{c}={cell(row, c)}" for c in COLUMNS) + f" | kinds={row['kinds']}"
          + (" | the recipe's Quality line differs" if row.get("mismatch") else ""),
          file=sys.stderr, flush=True)


def table(rows):
    head = ["model", "recipe", "labels in prompt", "searcher", "structured", "legal", "right",
            "size right", "raw legal", "raw right", "time (asking or relabelling)"]
    lines = ["| " + " | ".join(head) + " |", "|" + " --- |" * len(head)]
    for row in rows:
        lines.append("| " + " | ".join(cell(row, c) for c in COLUMNS) + " |")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", nargs="+", default=list(MODELS), choices=MODELS)
    parser.add_argument("--searchers", nargs="+", default=list(SEARCHERS), choices=SEARCHERS)
    parser.add_argument("--list-labels", default="both", choices=("both", "yes", "no"))
    parser.add_argument("--before", default="51b87d4",
                        help="commit whose recipe is measured too ('' for none)")
    parser.add_argument("--max-tokens", type=int, default=256,
                        help="max_tokens added to every request body (0: none, the "
                             "server's own limit)")
    parser.add_argument("--keep", help="folder for the answers, labelled files and logs "
                                       "(default: a temporary one, removed)")
    args = parser.parse_args(argv)
    # a SIGTERM ends the run through the finally blocks, which stop the server
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args.list_labels = {"both": (False, True), "yes": (True,), "no": (False,)}[args.list_labels]
    gold = load_json(EXAMPLES / "companies.gold.json")
    labels = load_json(EXAMPLES / "labels.json")
    rows = []
    with tempfile.TemporaryDirectory() as temporary:
        work = Path(args.keep or temporary)
        work.mkdir(parents=True, exist_ok=True)
        for name in args.models:
            bench_model(name, MODELS[name], args, work, gold, labels, rows)
    print(table(rows))
    print(f"\nOf {len(gold)} sample companies; max_tokens {args.max_tokens or 'none'}; the "
          "first time of a model and prompt is the time asking, the others relabel the same "
          "answers.")


if __name__ == "__main__":
    main()
