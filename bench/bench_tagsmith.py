"""normalize_result_labels and resolve_label, native against plain Python.

The plain-Python versions below follow the same rules: exact type checks
with the same messages, `resolve_label` looked up as a global at every
field, every keyword passed by name. Both run side by side in this process
on the same data, in turns of short runs; the figures are each one's best
run, per call, and the ratio is plain Python's time over the native one's.

    PYTHONPATH=<build>/lib.linux-x86_64-cpython-310 python bench/bench_tagsmith.py
"""

import sys
import timeit

from vesk_llms.postprocessing import tagsmith

SUBCLASS_NOTE = "Subclasses of built-in types are rejected here; pass an instance of the exact type"


def reject(value, expected, argname):
    message = (f"Argument '{argname}' has incorrect type (expected {expected.__name__}, "
               f"got {type(value).__name__})")
    if isinstance(value, expected):
        message += ". " + SUBCLASS_NOTE
    raise TypeError(message)


def resolve_label(*, field, value, allowed_labels, searcher):
    if type(field) is not str:
        reject(field, str, "field")
    if value in allowed_labels:
        return value
    matches = searcher.similarity_search(value if type(value) is str else str(value), topk=1)
    return matches[0].page_content


def normalize_result_labels(result, labels, target_fields, db_maps):
    if type(result) is not dict:
        reject(result, dict, "result")
    if type(labels) is not dict:
        reject(labels, dict, "labels")
    if type(target_fields) is not list:
        reject(target_fields, list, "target_fields")
    if type(db_maps) is not dict:
        reject(db_maps, dict, "db_maps")
    normalized_result = result.copy()
    for field in target_fields:
        normalized_result[field] = resolve_label(
            field=field,
            value=result.get(field),
            allowed_labels=labels[field],
            searcher=db_maps[field],
        )
    return normalized_result


class Match:
    __slots__ = ("page_content",)

    def __init__(self, page_content):
        self.page_content = page_content


class InstantSearcher:
    """Answers every query at once with the same prepared match."""

    def __init__(self, label):
        self.answer = [Match(label)]

    def similarity_search(self, text, topk=1):
        return self.answer


def fresh(text):
    # Values as a parser would make them: equal to the labels, not the same objects.
    return "".join([text[:1], text[1:]])


NFIELDS, NLABELS = 10, 5
FIELDS = [f"field_{i}" for i in range(NFIELDS)]
LABELS = {f: [f"{f}_label_{j}" for j in range(NLABELS)] for f in FIELDS}
DB_MAPS = {f: InstantSearcher(LABELS[f][0]) for f in FIELDS}


def make_result(illegal):
    result = {"id": 1234, "text": "some free text that is not a label"}
    for i, f in enumerate(FIELDS):
        label = LABELS[f][i % NLABELS]
        result[f] = fresh(label + "x" if i in illegal else label)
    return result


CASES = [
    ("all legal", make_result(set())),
    ("3 of 10 illegal", make_result({1, 4, 8})),
]


def best_per_call(stmt, native, plain, number, repeat=200):
    """Best time per call of `stmt` run with `f` bound to the native and to
    the plain function, the two measured in turns so that both see the same
    machine."""
    timers = [timeit.Timer(stmt, globals=dict(names, f=f)) for f, names in (native, plain)]
    best = [float("inf")] * 2
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number))
    return best[0] / number, best[1] / number


def main():
    print(f"Python {sys.version.split()[0]}; {NFIELDS} target fields with {NLABELS} allowed "
          f"labels each (lists of str), 2 other fields; searchers answer at once")
    print(f"{'case':<42}{'native µs':>11}{'python µs':>11}{'ratio':>8}")
    rows = []
    for name, result in CASES:
        expected = normalize_result_labels(result, LABELS, FIELDS, DB_MAPS)
        assert tagsmith.normalize_result_labels(result, LABELS, FIELDS, DB_MAPS) == expected
        names = dict(result=result, labels=LABELS, fields=FIELDS, db_maps=DB_MAPS)
        rows.append((f"normalize_result_labels, {name}", "f(result, labels, fields, db_maps)",
                     (tagsmith.normalize_result_labels, names), (normalize_result_labels, names),
                     500))
    field = FIELDS[0]
    for name, value in (("legal", fresh(LABELS[field][2])), ("corrected", fresh("unknown"))):
        names = dict(field=field, value=value, allowed=LABELS[field], searcher=DB_MAPS[field])
        rows.append((f"resolve_label, {name}",
                     "f(field=field, value=value, allowed_labels=allowed, searcher=searcher)",
                     (tagsmith.resolve_label, names), (resolve_label, names), 5000))
    for name, stmt, native, plain, number in rows:
        t_native, t_plain = best_per_call(stmt, native, plain, number)
        print(f"{name:<42}{t_native * 1e6:>11.3f}{t_plain * 1e6:>11.3f}"
              f"{t_plain / t_native:>7.2f}x")


if __name__ == "__main__":
    main()
