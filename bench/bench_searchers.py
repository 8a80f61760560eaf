"""The label searchers on labels that models give: how often each is right,
how fast it answers, what it costs to build and to hold.

bench/data/label_queries.json holds the legal industries and, in groups
(misspellings, case and spacing, synonyms, narrower terms, abbreviations,
labels in Chinese), labels a model gave with the industry each one means.
Every searcher and model is measured in a process of its own, so that its
memory figure is its own:

- right: queries whose first match is the industry meant, per group;
- build: seconds to make the searcher over the industries, the model already
  downloaded (loading the model and embedding the labels);
- query: median time of one query, cold (embedded: the cache emptied before
  each round over the set) and cached (the same query again), over
  interleaved rounds;
- memory: growth of the process's resident set from before the runtime is
  imported to after the searcher is built;
- download: bytes of the model files the searcher fetches;
- install: bytes the runtime's packages take installed (all the packages
  their requirements pull in, as installed here).

    python bench/bench_searchers.py                 # all configurations
    python bench/bench_searchers.py --only fuzzy label-minilm
    python bench/bench_searchers.py --json out.json

A configuration whose runtime is not installed (sentence-transformers for
the multilingual model) is listed as skipped. Run it from the repository
root with the package installed, or with the source tree on PYTHONPATH
(the searchers are pure Python).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data" / "label_queries.json"

MINILM = "Xenova/all-MiniLM-L6-v2"
MULTILINGUAL = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"

# name -> (searcher class, model, backend, onnx file)
CONFIGS = {
    "fuzzy": ("FuzzySearcher", None, None, None),
    "embedding-minilm": ("EmbeddingSearcher", MINILM, None, None),
    "label-minilm": ("LabelSearcher", MINILM, None, None),
    "embedding-minilm-int8": ("EmbeddingSearcher", MINILM, "onnx", "onnx/model_quantized.onnx"),
    "label-minilm-int8": ("LabelSearcher", MINILM, "onnx", "onnx/model_quantized.onnx"),
    "embedding-minilm-st": ("EmbeddingSearcher", "sentence-transformers/all-MiniLM-L6-v2",
                            "sentence-transformers", None),
    "embedding-multilingual": ("EmbeddingSearcher", MULTILINGUAL, None, None),
    "label-multilingual": ("LabelSearcher", MULTILINGUAL, None, None),
    "embedding-e5-small": ("EmbeddingSearcher", "intfloat/e5-small-v2", None, None),
}

RUNTIME = {
    "onnx": ["onnxruntime", "tokenizers", "huggingface_hub", "numpy", "rapidfuzz"],
    "sentence-transformers": ["sentence-transformers", "rapidfuzz"],
    None: ["rapidfuzz"],
}

ONNX_SIDE_FILES = ("tokenizer.json", "tokenizer_config.json", "special_tokens_map.json",
                   "config.json", "sentence_bert_config.json", "1_Pooling/config.json")


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def installed_size(roots: list[str]) -> int:
    """Bytes of the installed distributions `roots` and all they require."""
    import importlib.metadata as md

    try:
        from packaging.requirements import Requirement
    except ImportError:  # pragma: no cover
        Requirement = None
    seen: set[str] = set()
    todo = list(roots)
    total = 0
    while todo:
        name = todo.pop().lower().replace("_", "-")
        if name in seen:
            continue
        seen.add(name)
        try:
            dist = md.distribution(name)
        except md.PackageNotFoundError:
            continue
        for f in dist.files or ():
            try:
                total += os.path.getsize(f.locate())
            except OSError:
                pass
        for spec in dist.requires or ():
            if Requirement is None:
                continue
            req = Requirement(spec)
            if req.marker is not None and not req.marker.evaluate({"extra": ""}):
                continue
            todo.append(req.name)
    return total


def download_size(model: str, backend: str, onnx_file: str | None) -> int:
    from huggingface_hub import try_to_load_from_cache

    folder = Path(try_to_load_from_cache(model, "config.json")).parent
    if backend == "onnx":
        names = [onnx_file or "onnx/model.onnx", *ONNX_SIDE_FILES]
        files = [folder / n for n in names if (folder / n).exists()]
    else:
        files = [p for p in folder.rglob("*") if p.is_file() and p.name != "README.md"]
    return sum(os.path.getsize(p.resolve()) for p in files)


def run_one(name: str, rounds: int) -> dict:
    """Measures one configuration in this process."""
    kind, model, backend, onnx_file = CONFIGS[name]
    data = json.loads(DATA.read_text(encoding="utf-8"))
    labels = data["industries"]
    before = rss()
    from vesk_llms import searchers

    cls = getattr(searchers, kind)
    if model is None:
        make = lambda: cls(labels)  # noqa: E731
    else:
        kwargs = {"onnx_file": onnx_file} if onnx_file else {}
        # the first build fetches the model; the timed one reads it from disk
        make = lambda: cls(labels, model, backend, **kwargs)  # noqa: E731
        make()
    start = time.perf_counter()
    searcher = make()
    build = time.perf_counter() - start
    memory = rss() - before

    right = {group: sum(searcher.similarity_search(text)[0].page_content == gold
                        for text, gold in queries.items())
             for group, queries in data["groups"].items()}
    totals = {group: len(queries) for group, queries in data["groups"].items()}
    texts = [t for queries in data["groups"].values() for t in queries]

    cold, cached = [], []
    clear = getattr(searcher, "cache_clear", lambda: None)
    for _ in range(rounds):
        clear()
        for text in texts:
            start = time.perf_counter()
            searcher.similarity_search(text)
            cold.append(time.perf_counter() - start)
        for text in texts:
            start = time.perf_counter()
            searcher.similarity_search(text)
            cached.append(time.perf_counter() - start)
    resolved = getattr(searcher, "backend", None)
    return {
        "name": name, "searcher": kind, "model": model, "backend": resolved, "onnx_file": onnx_file,
        "right": right, "total": totals,
        "build_s": build, "query_cold_s": statistics.median(cold),
        "query_cached_s": statistics.median(cached), "memory_bytes": memory,
        "download_bytes": download_size(model, resolved, onnx_file) if model else 0,
        "install_bytes": installed_size(RUNTIME[resolved]),
    }


def measure(name: str, rounds: int) -> dict:
    """Runs one configuration in a fresh interpreter."""
    # One thread each, as the ONNX searchers run: the figures compare the
    # models, not how many idle cores the machine has.
    env = dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    proc = subprocess.run(
        [sys.executable, __file__, "--child", name, "--rounds", str(rounds)],
        capture_output=True, text=True, env=env,
    )
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["failed"])[-1]
        return {"name": name, "skipped": last}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def mb(n: int) -> str:
    return f"{n / 1e6:.0f} MB" if n >= 1e6 else f"{n / 1e3:.0f} kB" if n else "0"


def ms(s: float) -> str:
    return f"{s * 1e3:.3f}" if s < 1e-3 else f"{s * 1e3:.2f}" if s < 0.1 else f"{s * 1e3:.0f}"


SHORT = {"misspellings": "missp.", "case and spacing": "case/sp.", "synonyms": "syn.",
         "narrower terms": "narrower", "abbreviations": "abbr.", "Chinese": "Chinese"}


def table(results: list[dict]) -> str:
    done = [r for r in results if "skipped" not in r]
    groups = list(done[0]["total"]) if done else []
    head = (["searcher", "model (backend)"] + [f"{SHORT.get(g, g)} /{done[0]['total'][g]}" for g in groups]
            + [f"all /{sum(done[0]['total'].values())}" if done else "all",
               "query ms", "cached ms", "build s", "memory", "download", "install"])
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in done:
        model = "-" if r["model"] is None else f"{r['model']} ({r['backend']})"
        if r.get("onnx_file"):
            model += f" {r['onnx_file']}"
        lines.append("| " + " | ".join(
            [r["searcher"], model] + [str(r["right"][g]) for g in groups]
            + [str(sum(r["right"].values())), ms(r["query_cold_s"]), ms(r["query_cached_s"]),
               f"{r['build_s']:.2f}", mb(r["memory_bytes"]), mb(r["download_bytes"]),
               mb(r["install_bytes"])]) + " |")
    for r in results:
        if "skipped" in r:
            lines.append(f"\n{r['name']}: skipped ({r['skipped']})")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="+", choices=sorted(CONFIGS), help="configurations to run")
    parser.add_argument("--rounds", type=int, default=5, help="rounds over the set for the timings")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_one(args.child, args.rounds)))
        return
    results = []
    for name in args.only or CONFIGS:
        result = measure(name, args.rounds)
        print(f"{name}: " + ("skipped: " + result["skipped"] if "skipped" in result else
                            f"{sum(result['right'].values())} right"), file=sys.stderr)
        results.append(result)
    print(table(results))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
