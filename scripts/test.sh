#!/usr/bin/env bash
# Builds and installs the package into a virtual environment and runs the
# test suite against the installed modules.
#   scripts/test.sh                 normal build, plain run
#   scripts/test.sh --sanitize      AddressSanitizer + UBSan build and run
#   scripts/test.sh --dev           development mode with the debug allocator
#   scripts/test.sh --wheel         build a wheel, install it into a fresh
#                                   virtual environment, run the tests there
#   scripts/test.sh --python 3.13   any of the above on another CPython
#   scripts/test.sh --build-only    build and install as above, run no test
#   scripts/test.sh --engine        also install the distributed recipe's
#                                   engine (Ray, about 680 MB) for its test
# Other arguments go to pytest.
#
# The package is built once, and only when the environment's install was not
# made from this tree's sources and settings: a second run with nothing
# changed starts the tests at once (the stamp in the environment holds a hash
# of the sources and one of the installed package's RECORD, as the quickstart
# keeps it).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=normal
version=3.10
build_only=
engine=
while [ $# -gt 0 ]; do
    case "$1" in
    --sanitize) mode=sanitize; shift ;;
    --dev) mode=dev; shift ;;
    --wheel) mode=wheel; shift ;;
    --python) version=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    --engine) engine=1; shift ;;
    *) break ;;
    esac
done

py=$(bash scripts/find-python.sh "$version")
venv=.venv
[ "$version" = 3.10 ] || venv=".venv-$version"
[ "$mode" = sanitize ] && venv="$venv-sanitize"
[ "$mode" = wheel ] && venv="$venv-wheel"
[ "$mode" = sanitize ] && export VESK_SANITIZE=1
stamp=$venv/.vesk-build-stamp
# What the tests need; the distributed recipe's engine (a large install) only
# when asked with --engine, its test skipped (saying why) without it.
extras=test
[ -n "$engine" ] && extras=test,engine
# shellcheck source=scripts/build-state.sh
. scripts/build-state.sh
pip_install() { "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@"; }

sources=$(source_hash)
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$sources $(installed_hash)" ]; then
    echo "building and installing the package into $venv (about 10 s with 15 cores, more" \
        "for the first install of what the tests need)" >&2
    rm -f "$stamp"
    # Built from a copy of the files it is made from, in a folder of its own
    # (build-state.sh), as the quickstart builds it.
    if [ "$mode" = wheel ]; then
        # a fresh environment with nothing but the wheel and its extras
        tree=$(mktemp -d)
        trap 'rm -rf "$tree"' EXIT
        copy_sources "$tree"
        rm -rf "$venv"
        "$py" -m venv "$venv"
        pip_install --upgrade pip
        "$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps \
            -w "$tree/dist" "$tree"
        wheel=$(ls "$tree"/dist/vesk_llms-*.whl)
        pip_install "$wheel[$extras]"
    else
        if [ ! -x "$venv/bin/python" ]; then
            "$py" -m venv "$venv"
            pip_install --upgrade pip
        fi
        # pip builds a local project each time it is named: one build, with
        # what the tests need beside it
        install_from_copy "$extras"
    fi
    echo "$sources $(installed_hash)" >"$stamp"
else
    # the build is current; only a dependency removed or out of range since
    missing=$(missing_requirements ${extras//,/ })
    if [ -n "$missing" ]; then
        mapfile -t requirements <<<"$missing"
        pip_install "${requirements[@]}"
    fi
fi

if [ "$mode" = sanitize ]; then
    # The pass means nothing unless the installed modules are instrumented.
    "$venv/bin/python" -c '
import glob, os, sys, sysconfig
paths = glob.glob(os.path.join(sysconfig.get_paths()["platlib"], "vesk_llms", "*", "*.so"))
bare = [p for p in paths if b"__asan_init" not in open(p, "rb").read()]
if len(paths) != 2 or bare:
    sys.exit("not built with AddressSanitizer: %s" % (bare or paths))
'
fi

[ -z "$build_only" ] || exit 0

# Property tests run with fewer examples on the other interpreters: the
# 3.10 passes carry their full counts.
[ "$version" = 3.10 ] || export VESK_EXAMPLES_SCALE=${VESK_EXAMPLES_SCALE:-0.25}

# Run from the repository root with the pytest script (not `python -m`), so
# the source tree is not on sys.path and the installed modules are tested.
case "$mode" in
sanitize)
    preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
    PYTHONMALLOC=malloc LD_PRELOAD="$preload" \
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
