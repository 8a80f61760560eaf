#!/usr/bin/env bash
# Installs the package into .venv and runs examples/quickstart.py (arguments
# are passed on).
#
# Only what is missing or out of date is done, so a second run starts the
# example at once and needs no network:
#   - the virtual environment (and its pip upgrade) only when .venv has no
#     interpreter;
#   - the build and install only when the stamp in .venv does not match: it
#     holds a hash of the sources the build is made from and a hash of the
#     installed package's RECORD, so an install made from other sources (by
#     scripts/test.sh, or by hand) or a removed one is rebuilt as well;
#   - the dependencies only when one of them is not installed or not of a
#     version the package asks for.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv
stamp=$venv/.vesk-quickstart-stamp
pip_install() { "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@"; }
say() { echo "quickstart: $*" >&2; }

# Every file the installed package is built or taken from, and the setting
# that changes the build, hashed in a fixed order.
source_hash() {
    {
        echo "VESK_SANITIZE=${VESK_SANITIZE:-}"
        find native vesk_llms vesk_http setup.py pyproject.toml MANIFEST.in \
            -name __pycache__ -prune -o -type f \( \
            -path 'native/*.hpp' -o \
            -path 'vesk_llms/*' \( -name '*.cpp' -o -name '*.hpp' -o -name '*.pyi' \
                -o -name '*.py' -o -name py.typed \) -o \
            -path 'vesk_http/*' ! -name '*.pyc' -o \
            -name setup.py -o -name pyproject.toml -o -name MANIFEST.in \
            \) -print | LC_ALL=C sort | xargs sha256sum
    } | sha256sum | cut -d' ' -f1
}

# The hash of the installed package's file list (with each file's hash), or
# nothing when the package is not installed.
installed_hash() {
    local record
    for record in "$venv"/lib/python*/site-packages/vesk_llms-*.dist-info/RECORD; do
        [ -f "$record" ] && sha256sum <"$record" | cut -d' ' -f1
    done
    return 0
}

# The requirements of the package and its "examples" extra that the
# environment does not meet, one a line.
missing_requirements() {
    "$venv/bin/python" - <<'EOF'
from importlib import metadata

try:
    from packaging.requirements import Requirement
except ImportError:
    from pip._vendor.packaging.requirements import Requirement

for text in metadata.requires("vesk_llms") or ():
    req = Requirement(text)
    if req.marker is not None and not req.marker.evaluate({"extra": "examples"}):
        continue
    req.marker = None
    try:
        version = metadata.version(req.name)
    except metadata.PackageNotFoundError:
        print(req)
        continue
    if not req.specifier.contains(version, prereleases=True):
        print(req)
EOF
}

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
        "(about 40 s, silent while the compiler runs; only when the sources changed)"
    started=$SECONDS
    pip_install --force-reinstall --no-deps .
    say "built and installed in $((SECONDS - started)) s"
    echo "$sources $(installed_hash)" >"$stamp"
fi

missing=$(missing_requirements)
if [ -n "$missing" ]; then
    mapfile -t requirements <<<"$missing"
    say "installing what the package and its examples need: ${requirements[*]}"
    pip_install "${requirements[@]}"
fi

exec "$venv/bin/python" examples/quickstart.py "$@"
