"""Example counts of the property tests.

Each test names its full count; VESK_EXAMPLES_SCALE (set by scripts/test.sh
for the interpreters other than 3.10) scales it down, never below 50.
"""
import os


def examples(full):
    scale = float(os.environ.get("VESK_EXAMPLES_SCALE", "1"))
    return max(min(full, 50), round(full * scale))
