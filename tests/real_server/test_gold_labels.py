"""examples/companies.gold.json, against which the batch's quality is
counted: one entry per sample company, keyed as the recipe keys it, legal
labels only, and a size that agrees with the staff count in the text."""

import json
import re
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

from job_files import read_companies  # noqa: E402

LABELS = json.loads((EXAMPLES / "labels.json").read_text("utf-8"))
GOLD = json.loads((EXAMPLES / "companies.gold.json").read_text("utf-8"))
with open(EXAMPLES / "companies.txt", encoding="utf-8") as _src:
    COMPANIES = dict(read_companies(_src))
STAFF = re.compile(r"([\d,]+) (?:staff|employees|people)\b")


def size_for(staff):
    return "small" if staff < 50 else "medium" if staff < 500 else "large"


def test_one_entry_per_company_keyed_by_the_recipes_id():
    assert list(GOLD) == list(COMPANIES)


@pytest.mark.parametrize("pid", sorted(GOLD, key=int))
def test_labels_are_legal_and_the_size_fits_the_staff(pid):
    entry = GOLD[pid]
    assert set(entry) == {"industry", "size"}
    assert entry["industry"] in LABELS["industry"]
    assert entry["size"] in LABELS["size"]
    staff = STAFF.findall(COMPANIES[pid])
    assert len(staff) == 1, COMPANIES[pid]
    assert entry["size"] == size_for(int(staff[0].replace(",", "")))
