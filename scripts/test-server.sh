#!/usr/bin/env bash
# The tests against a real OpenAI-compatible server (tests/real_server):
# builds the environment .venv-server (CPython 3.11, the package with its
# `test` and `server` extras: torch and transformers' own server, about
# 1.2 GB) and runs them there. The tests start `transformers serve` with a
# small chat model from the model hub on a free port of 127.0.0.1 (the
# HF_HUB_* variables set here reach it) and stop it at the end; a model that
# cannot be downloaded fails the pass.
#   scripts/test-server.sh                  build if needed, run the tests
#   scripts/test-server.sh --build-only     build and install, run no test
#   scripts/test-server.sh --python 3.12    another CPython (torch must have
#                                           a CPU wheel for it)
# Other arguments go to pytest, after tests/real_server. The environment is
# rebuilt only when the sources changed, as scripts/test.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
version=3.11
build_only=
while [ $# -gt 0 ]; do
    case "$1" in
    --python) version=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    *) break ;;
    esac
done

py=$(bash scripts/find-python.sh "$version")
venv=.venv-server
[ "$version" = 3.11 ] || venv=".venv-server-$version"
stamp=$venv/.vesk-build-stamp
extras=test,server
# shellcheck source=scripts/build-state.sh
. scripts/build-state.sh
pip_install() { "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@"; }

sources=$(source_hash)
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$sources $(installed_hash)" ]; then
    echo "building and installing the package with the server's packages into $venv" >&2
    began=$SECONDS
    rm -f "$stamp"
    tree=$(mktemp -d)
    trap 'rm -rf "$tree"' EXIT
    tar -c --exclude=__pycache__ --exclude='*.so' \
        native vesk_llms vesk_http setup.py pyproject.toml MANIFEST.in README.md |
        tar -x -C "$tree"
    if [ ! -x "$venv/bin/python" ]; then
        "$py" -m venv "$venv"
        pip_install --upgrade pip
    fi
    # torch's CPU build first (0.2 GB; the default build from PyPI brings
    # CUDA's libraries, over 4 GB): $VESK_TORCH (a requirement or a wheel),
    # else a +cpu wheel for this Python in a folder of $PIP_FIND_LINKS. The
    # extra's torch requirement is then met and pip keeps it.
    torch=${VESK_TORCH:-}
    if [ -z "$torch" ]; then
        tag=$("$venv/bin/python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
        for dir in ${PIP_FIND_LINKS:-}; do
            dir=${dir#file://}
            for wheel in "$dir"/torch-*+cpu-"$tag"-"$tag"-*x86_64.whl; do
                [ -f "$wheel" ] && torch=$wheel
            done
        done
    fi
    if [ -n "$torch" ]; then
        pip_install "$torch"
    elif ! "$venv/bin/python" -c 'import torch' 2>/dev/null; then
        echo "no CPU build of torch named (VESK_TORCH) or found in PIP_FIND_LINKS: pip takes the default build, with CUDA's libraries" >&2
    fi
    pip_install "$tree[$extras]"
    echo "$sources $(installed_hash)" >"$stamp"
    echo "($venv built in $((SECONDS - began)) s, $(du -sh "$venv" | cut -f1))" >&2
else
    missing=$(missing_requirements ${extras//,/ })
    if [ -n "$missing" ]; then
        mapfile -t requirements <<<"$missing"
        pip_install "${requirements[@]}"
    fi
fi

[ -z "$build_only" ] || exit 0

hub=$(env | grep -o '^HF_[A-Z_]*' | sort | tr '\n' ' ' || true)
echo "model hub settings passed on: ${hub:-none}" >&2
# Run from the repository root with the pytest script, so that the
# installed modules are tested; the summary ends with the server's start
# and the batch's figures.
VESK_REAL_SERVER=1 "$venv/bin/pytest" tests/real_server "$@"
