#!/usr/bin/env bash
# Installs the package into .venv and runs examples/quickstart.py (arguments
# are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
py=$(bash scripts/find-python.sh)
[ -x .venv/bin/python ] || "$py" -m venv .venv
.venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
.venv/bin/python -m pip install -q --disable-pip-version-check --force-reinstall --no-deps .
.venv/bin/python -m pip install -q --disable-pip-version-check ".[examples]"
exec .venv/bin/python examples/quickstart.py "$@"
