# Sourced by scripts/test.sh and scripts/quickstart.sh: what tells whether the
# package installed in a virtual environment was built from the sources and
# settings of this tree, so that a run with nothing changed builds nothing,
# and the one way both build it. Needs $venv set to the environment's folder.

# The files the package is built from, copied into the folder $1.
copy_sources() {
    tar -c --exclude=__pycache__ --exclude='*.so' \
        native vesk_llms vesk_http setup.py pyproject.toml MANIFEST.in README.md |
        tar -x -C "$1"
}

# Builds the package from a copy of its files in a folder of its own and
# installs it into $venv, with the extras named in $1 (comma-separated, may
# be empty) and what they need: builds for several environments can run at
# once, nothing an earlier build left in build/ can be installed again, and
# the tree gets no build/ or *.egg-info.
install_from_copy() {
    local tree status=0
    tree=$(mktemp -d)
    copy_sources "$tree"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$tree${1:+[$1]}" ||
        status=$?
    rm -rf "$tree"
    return $status
}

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

# The requirements of the installed package and of the extras named in the
# arguments that the environment does not meet, one a line.
missing_requirements() {
    "$venv/bin/python" - "$@" <<'EOF'
import sys
from importlib import metadata

try:
    from packaging.requirements import Requirement
except ImportError:
    from pip._vendor.packaging.requirements import Requirement

extras = sys.argv[1:]
shown = set()
try:
    requires = metadata.requires("vesk_llms") or ()
except metadata.PackageNotFoundError:
    requires = ()
for text in requires:
    req = Requirement(text)
    if req.marker is not None and not any(
        req.marker.evaluate({"extra": extra}) for extra in ["", *extras]
    ):
        continue
    req.marker = None
    if str(req) in shown:  # named by more than one extra
        continue
    shown.add(str(req))
    try:
        version = metadata.version(req.name)
    except metadata.PackageNotFoundError:
        print(req)
        continue
    if not req.specifier.contains(version, prereleases=True):
        print(req)
EOF
}
