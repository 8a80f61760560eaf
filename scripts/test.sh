#!/usr/bin/env bash
# Builds and installs the package into a virtual environment and runs the
# test suite against the installed modules.
#   scripts/test.sh                 normal build, plain run
#   scripts/test.sh --sanitize      AddressSanitizer + UBSan build and run
#   scripts/test.sh --dev           development mode with the debug allocator
#   scripts/test.sh --wheel         build a wheel, install it into a fresh
#                                   virtual environment, run the tests there
#   scripts/test.sh --python 3.13   any of the above on another CPython
# Other arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=normal
version=3.10
while [ $# -gt 0 ]; do
    case "$1" in
    --sanitize) mode=sanitize; shift ;;
    --dev) mode=dev; shift ;;
    --wheel) mode=wheel; shift ;;
    --python) version=$2; shift 2 ;;
    *) break ;;
    esac
done

py=$(bash scripts/find-python.sh "$version")
venv=.venv
[ "$version" = 3.10 ] || venv=".venv-$version"
[ "$mode" = sanitize ] && venv="$venv-sanitize"
[ "$mode" = wheel ] && venv="$venv-wheel"
pip_install() { "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@"; }
# An earlier build's copies of files since moved or deleted must not be
# installed again from the build directory.
rm -rf build/lib.*

if [ "$mode" = wheel ]; then
    rm -rf "$venv" dist
    "$py" -m venv "$venv"
    pip_install --upgrade pip
    "$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps -w dist .
    wheel=$(ls dist/vesk_llms-*.whl)
    pip_install "$wheel[test]"
else
    [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
    pip_install --upgrade pip
    # The package with what the tests need, then the build under test over it.
    pip_install ".[test]"
    if [ "$mode" = sanitize ]; then
        VESK_SANITIZE=1 pip_install --no-cache-dir --force-reinstall --no-deps .
        # The pass means nothing unless the installed modules are instrumented.
        "$venv/bin/python" -c '
import glob, os, sys, sysconfig
paths = glob.glob(os.path.join(sysconfig.get_paths()["platlib"], "vesk_llms", "*", "*.so"))
bare = [p for p in paths if b"__asan_init" not in open(p, "rb").read()]
if len(paths) != 2 or bare:
    sys.exit("not built with AddressSanitizer: %s" % (bare or paths))
'
    else
        pip_install --force-reinstall --no-deps .
    fi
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
