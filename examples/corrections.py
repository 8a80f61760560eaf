"""Label correction of the batch recipes: the searchers over each field's
allowed labels (vesk_llms.searchers), each structured answer's label fields
corrected into the labelled file, and the Quality line against gold labels.
"""

import contextlib
import importlib.util
import json
import os
import sys

from vesk_llms.postprocessing.tagsmith import normalize_result_labels
from job_files import LABELS, STRUCTURED, load_answers


def search_extra_installed():
    """Whether an embedding runtime for LabelSearcher is installed (the
    `search` or `search-st` extra)."""
    light = all(importlib.util.find_spec(name) is not None
                for name in ("onnxruntime", "tokenizers", "huggingface_hub", "numpy"))
    return light or importlib.util.find_spec("sentence_transformers") is not None


def build_searchers(labels, kind=None, model=None, note=None):
    """(the kind used, {field: searcher} over each field's allowed labels).
    `kind` is one of job_files.SEARCHERS; None takes "label" when its extra is
    installed, else "fuzzy", and "fuzzy" too, said in one line to `note`,
    when the embedding model cannot be loaded. A model that cannot be loaded
    for a `kind` asked for raises the searchers' SearcherModelError."""
    from vesk_llms import searchers

    chosen = kind or ("label" if search_extra_installed() else "fuzzy")
    if chosen != "fuzzy" and not sys.stderr.isatty():
        # the hub's download bars only where someone watches them
        with contextlib.suppress(ImportError):
            from huggingface_hub.utils import disable_progress_bars

            disable_progress_bars()
    if chosen == "fuzzy":
        return chosen, {name: searchers.FuzzySearcher(allowed)
                        for name, allowed in labels.items()}
    make = searchers.LabelSearcher if chosen == "label" else searchers.EmbeddingSearcher
    extra = {} if model is None else {"model": model}
    try:
        return chosen, {name: make(allowed, **extra) for name, allowed in labels.items()}
    except searchers.SearcherModelError as exc:
        if kind is not None:
            raise
        (note or (lambda line: print(line, file=sys.stderr, flush=True)))(
            f"Correcting labels by spelling (FuzzySearcher): the embedding model "
            f"{getattr(exc, 'model', model)!r} could not be loaded "
            f"({getattr(exc, 'reason', exc)}; --searcher fuzzy says nothing)")
        return "fuzzy", {name: searchers.FuzzySearcher(allowed)
                         for name, allowed in labels.items()}


def make_searchers(labels, kind=None, model=None, note=None):
    """The {field: searcher} of build_searchers."""
    return build_searchers(labels, kind, model, note)[1]


def correct(record, labels, searchers):
    """`record` with the label fields of its structured answer corrected."""
    answer = record["answer"]
    if record["kind"] in STRUCTURED and isinstance(answer, dict):
        fields = [name for name in labels if name in answer]
        record["answer"] = normalize_result_labels(answer, labels, fields, searchers)
    return record


def write_labelled(companies, answers_path, labelled_path, labels=LABELS, searchers=None):
    """The last record of every company, in input order, with the label
    fields of each structured answer corrected, written to `labelled_path`
    (through a temporary file, so an interrupted write leaves the old one).
    Returns the records; with none, no file is made."""
    records, _ = load_answers(answers_path)
    labelled = [records[pid] for pid, _ in companies if pid in records]
    if not labelled and not os.path.exists(labelled_path):
        return labelled
    if searchers is None:
        searchers = make_searchers(labels, "fuzzy")
    labelled = [correct(record, labels, searchers) for record in labelled]
    partial = f"{labelled_path}.partial"
    try:
        with open(partial, "w", encoding="utf-8") as out:
            for record in labelled:
                out.write(json.dumps(record, ensure_ascii=False) + "\n")
        os.replace(partial, labelled_path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(partial)
    return labelled


def quality_line(companies, labelled, gold, labels):
    """"Quality: S structured, L legal, R right of N" over the companies
    that have a gold label: structured answers, those whose every label
    field holds a legal label after correction, and those whose industry
    (else the first label field) is the gold one."""
    right_field = "industry" if "industry" in labels else next(iter(labels))
    records = {r["id"]: r for r in labelled}
    judged = [pid for pid, _ in companies if pid in gold]
    structured = legal = right = 0
    for pid in judged:
        record = records.get(pid)
        if record is None or record["kind"] not in STRUCTURED:
            continue
        structured += 1
        answer = record["answer"]
        legal += all(answer.get(name) in allowed for name, allowed in labels.items())
        right += (right_field in gold[pid]
                  and answer.get(right_field) == gold[pid][right_field])
    return f"Quality: {structured} structured, {legal} legal, {right} right of {len(judged)}"
