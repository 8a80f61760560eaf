#!/usr/bin/env bash
# Installs the package into .venv and runs examples/quickstart.py (arguments
# are passed on).
#
# Only what is missing or out of date is done, so a second run starts the
# example at once and needs no network:
#   - the virtual environment (and its pip upgrade) only when .venv has no
#     interpreter;
#   - the build and install (from a copy of the sources in a folder of its
#     own, as scripts/test.sh builds: the tree gets no build/ or *.egg-info)
#     only when the stamp in .venv does not match: it
#     holds a hash of the sources the build is made from and a hash of the
#     installed package's RECORD, so an install made from other sources (by
#     hand, say) or a removed one is rebuilt as well; scripts/test.sh keeps
#     the same stamp, so either finds the other's current build;
#   - the dependencies only when one of them is not installed or not of a
#     version the package asks for.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv
stamp=$venv/.vesk-build-stamp
pip_install() { "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@"; }
say() { echo "quickstart: $*" >&2; }

# shellcheck source=scripts/build-state.sh
. scripts/build-state.sh

if [ ! -x "$venv/bin/python" ]; then
    say "first run: creating the virtual environment $venv and upgrading its pip (a few seconds)"
    py=$(bash scripts/find-python.sh)
    "$py" -m venv "$venv"
    pip_install --upgrade pip
fi

sources=$(source_hash)
if [ "$(cat "$stamp" 2>/dev/null)" != "$sources $(installed_hash)" ]; then
    rm -f "$stamp"
    say "building the two native modules and installing the package into $venv" \
        "(about 10 s with 15 cores, longer with fewer; silent while the compiler runs;" \
        "only when the sources changed)"
    started=$SECONDS
    # from a copy of the sources, as scripts/test.sh builds it (build-state.sh)
    install_from_copy ""
    say "built and installed in $((SECONDS - started)) s"
    echo "$sources $(installed_hash)" >"$stamp"
fi

# the examples' extra, and the searchers' for the correction by meaning
missing=$(missing_requirements examples search)
if [ -n "$missing" ]; then
    mapfile -t requirements <<<"$missing"
    say "installing what the package and its examples need: ${requirements[*]}"
    pip_install "${requirements[@]}"
fi

exec "$venv/bin/python" examples/quickstart.py "$@"
