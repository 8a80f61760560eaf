#!/usr/bin/env bash
# Builds and installs the package into a virtual environment and runs the
# test suite against the installed modules.
#   scripts/test.sh             normal build, plain run
#   scripts/test.sh --sanitize  AddressSanitizer + UBSan build and run
#   scripts/test.sh --dev       development mode with the debug allocator
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=normal
case "${1:-}" in --sanitize) mode=sanitize; shift ;; --dev) mode=dev; shift ;; esac

py=$(bash scripts/find-python.sh)
venv=.venv
[ "$mode" = sanitize ] && venv=.venv-sanitize
if [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
if [ "$mode" = sanitize ]; then
    VESK_SANITIZE=1 "$venv/bin/python" -m pip install -q --disable-pip-version-check \
        --no-cache-dir --force-reinstall --no-deps .
    "$venv/bin/python" -m pip install -q --disable-pip-version-check ".[test]"
else
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps .
    "$venv/bin/python" -m pip install -q --disable-pip-version-check ".[test]"
fi

# Run from the repository root with the pytest script (not `python -m`), so
# the source tree is not on sys.path and the installed modules are tested.
case "$mode" in
sanitize)
    preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
    VESK_SANITIZE=1 PYTHONMALLOC=malloc LD_PRELOAD="$preload" \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$venv/bin/pytest" "$@"
    ;;
dev)
    PYTHONDEVMODE=1 PYTHONMALLOC=debug "$venv/bin/pytest" "$@"
    ;;
*)
    "$venv/bin/pytest" "$@"
    ;;
esac
