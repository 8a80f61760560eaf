"""normalize_result_labels and resolve_label, native against plain Python.

The plain-Python twins (bench/twins.py) follow the same rules: exact type
checks with the same messages, `resolve_label` looked up as a global at
every field, every keyword passed by name. Both run side by side in this
process on the same data, in turns of short runs (bench/timing.py); the
figures are each one's median run, per call, and the ratio is plain
Python's time over the native one's.

    PYTHONPATH=<build>/lib.linux-x86_64-cpython-310 python bench/bench_tagsmith.py
"""

import sys

from timing import compare, timed
from twins import normalize_result_labels, resolve_label
from vesk_llms.postprocessing import tagsmith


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


def per_call(stmt, native, plain, number, rounds=200):
    """Median time per call of `stmt` run with `f` bound to the native and to
    the plain function, the two measured in turns so that both see the same
    machine."""
    times = compare({"native": timed(stmt, number, **native[1], f=native[0]),
                     "plain": timed(stmt, number, **plain[1], f=plain[0])}, rounds)
    return times["native"], times["plain"]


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
        t_native, t_plain = per_call(stmt, native, plain, number)
        print(f"{name:<42}{t_native * 1e6:>11.3f}{t_plain * 1e6:>11.3f}"
              f"{t_plain / t_native:>7.2f}x")


if __name__ == "__main__":
    main()
