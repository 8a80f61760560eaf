"""examples/batch_labels.py end to end against the real server: the member
the server refuses is found and left out by the recipe itself, and the
sample companies come back with no failed record and quality figures that
agree with the labelled file and the gold labels."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

LABELS = json.loads((EXAMPLES / "labels.json").read_text("utf-8"))
GOLD = json.loads((EXAMPLES / "companies.gold.json").read_text("utf-8"))
QUALITY = re.compile(r"^Quality: (\d+) structured, (\d+) legal, (\d+) right of (\d+)$", re.M)


def run_recipe(server, tmp_path, *args, companies=None):
    command = [sys.executable, str(EXAMPLES / "batch_labels.py"),
               *([str(companies)] if companies else []),
               "--url", server.url, "--model", server.model,
               "--answers", str(tmp_path / "answers.jsonl"),
               "--labelled", str(tmp_path / "labelled.jsonl"), *args]
    done = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=1200)
    records = [json.loads(line) for line in
               (tmp_path / "labelled.jsonl").read_text("utf-8").splitlines()] \
        if (tmp_path / "labelled.jsonl").exists() else []
    return done, records


def lines_naming(text, word):
    return [line for line in text.splitlines() if word in line]


def few_companies(tmp_path, count=3):
    path = tmp_path / "few.txt"
    lines = (EXAMPLES / "companies.txt").read_text("utf-8").splitlines()[:count]
    path.write_text("\n".join(lines) + "\n", "utf-8")
    return path


@pytest.mark.parametrize("args, says_so", [
    ((), True),                                   # found from the 422 and left out
    (("--omit-field", "enable_thinking"), False),  # left out from the first request
])
def test_the_refused_member_is_left_out(real_server, tmp_path, args, says_so):
    done, records = run_recipe(real_server, tmp_path, *args,
                               companies=few_companies(tmp_path))
    assert done.returncode == 0, done.stderr
    assert len(records) == 3
    assert [r["id"] for r in records if r["kind"] == "failed"] == [], records
    named = lines_naming(done.stderr, "enable_thinking")
    assert len(named) == (1 if says_so else 0), done.stderr


def quality_of(records):
    """(structured, legal, right) of labelled records against the gold labels."""
    structured = legal = right = 0
    for record in records:
        answer = record["answer"]
        if record["kind"] in ("failed", "unstructured") or not isinstance(answer, dict):
            continue
        structured += 1
        legal += all(answer.get(name) in allowed for name, allowed in LABELS.items())
        right += answer.get("industry") == GOLD[record["id"]]["industry"]
    return structured, legal, right


def test_the_sample_companies_end_to_end(real_server, tmp_path, report):
    done, records = run_recipe(real_server, tmp_path, "--gold",
                               str(EXAMPLES / "companies.gold.json"))
    for line in done.stdout.splitlines()[:2]:
        report(f"the sample companies: {line}")
    assert done.returncode == 0, done.stderr
    assert [r["id"] for r in records] == [str(n) for n in range(1, 41)]
    assert [r for r in records if r["kind"] == "failed"] == []
    found = QUALITY.findall(done.stdout)
    assert len(found) == 1, done.stdout
    structured, legal, right, of = map(int, found[0])
    assert of == 40
    assert (structured, legal, right) == quality_of(records)
    assert structured > 0
