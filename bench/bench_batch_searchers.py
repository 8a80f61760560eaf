"""The batch recipe against the stand-in, its labels corrected by
FuzzySearcher and by LabelSearcher, side by side: requests a second of the
whole job (the chats, then the labelled file), and what LabelSearcher keeps
of FuzzySearcher's figure.

The stand-in is served from a process of its own (examples/standin.py, no
delay, a few misspelt labels and a share of the industries in other words:
"Banking", "Health care services"...), so the two sides share no CPU with
it. Each round runs the job once per searcher, in turns (bench/timing.py);
each figure is the median of the rounds. The searchers are made before the
timing, as the recipe makes them before its first request (the embedding
model's load time is printed apart), and LabelSearcher's cache is cleared
before each of its runs, so that every run embeds the labels it meets anew.

    python bench/bench_batch_searchers.py [--prompts 5000] [--rounds 5]
        [--concurrency 8] [--own-words-rate 0.2]
"""

import argparse
import asyncio
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from timing import compare

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
import batch_labels  # noqa: E402
import corrections  # noqa: E402
import job_files  # noqa: E402


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start_standin(own_words_rate):
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "standin.py"), "--port", str(port), "--seed", "1",
         "--own-words-rate", str(own_words_rate)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, f"http://127.0.0.1:{port}/v1/chat/completions"
        except OSError:
            time.sleep(0.1)
    server.kill()
    sys.exit("the stand-in did not start")


def companies(count):
    """`count` prompts: the sample companies over and over, each one a
    branch of its own (a prompt of its own)."""
    with open(EXAMPLES / "companies.txt", encoding="utf-8") as src:
        sample = [line.strip() for line in src if line.strip()]
    return [(str(n), f"{sample[n % len(sample)]}, branch {n}") for n in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prompts", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--own-words-rate", type=float, default=0.2)
    args = parser.parse_args()

    labels = job_files.LABELS
    started = time.perf_counter()
    searchers = {"fuzzy": corrections.make_searchers(labels, "fuzzy")}
    fuzzy_made = time.perf_counter() - started
    started = time.perf_counter()
    searchers["label"] = corrections.make_searchers(labels, "label")
    label_made = time.perf_counter() - started
    items = companies(args.prompts)
    server, url = start_standin(args.own_words_rate)
    work = tempfile.mkdtemp(prefix="bench-batch-")
    runs = iter(range(10 ** 9))
    corrected = {}

    def job(kind):
        def sample():
            for searcher in searchers[kind].values():
                if hasattr(searcher, "cache_clear"):
                    searcher.cache_clear()
            run = next(runs)
            answers = os.path.join(work, f"answers-{run}.jsonl")
            labelled = os.path.join(work, f"labelled-{run}.jsonl")
            with open(os.devnull, "w") as devnull:
                began = time.perf_counter()
                summary = asyncio.run(batch_labels.label_batch(
                    items, answers, concurrency=args.concurrency, progress_file=devnull,
                    log=devnull, llm_url=url, model_name="bench"))
                records = corrections.write_labelled(items, answers, labelled, labels,
                                                      searchers[kind])
                elapsed = time.perf_counter() - began
            corrected[kind] = sum(r["answer"].get("industry") in labels["industry"]
                                  for r in records if r["kind"] in job_files.STRUCTURED)
            os.remove(answers)
            os.remove(labelled)
            return summary.requests / elapsed

        return sample

    try:
        rates = compare({"FuzzySearcher": job("fuzzy"), "LabelSearcher": job("label")},
                        rounds=args.rounds,
                        on_sample=lambda r, name, value: print(
                            f"  round {r + 1}: {name:<14} {value:7.0f} requests/s",
                            file=sys.stderr))
    finally:
        server.terminate()
        server.wait(timeout=10)
        os.rmdir(work)

    print(f"{args.prompts} prompts, {args.concurrency} at a time, against the stand-in in its "
          f"own process ({args.own_words_rate:.0%} of the industries in other words); "
          f"medians of {args.rounds} interleaved rounds")
    print(f"searchers made in: FuzzySearcher {fuzzy_made * 1000:.0f} ms, "
          f"LabelSearcher {label_made * 1000:.0f} ms (its embedding model loaded)")
    for name, rate in rates.items():
        print(f"{name:<14} {rate:7.0f} requests/s (chats and labelled file)")
    ratio = rates["LabelSearcher"] / rates["FuzzySearcher"]
    print(f"LabelSearcher keeps {ratio:.2f} of FuzzySearcher's requests/s (the aim: 0.8 or more)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
