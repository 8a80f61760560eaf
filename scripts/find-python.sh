#!/usr/bin/env bash
# Prints the path of a CPython interpreter of the given minor version
# (default 3.10): pythonX.Y on PATH, else one installed through pyenv.
set -u
want=${1:-3.10}
is_wanted() {
    "$1" -c "import sys; sys.exit('%d.%d' % sys.version_info[:2] != '$want')" >/dev/null 2>&1
}
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for p in "$(command -v "python$want" 2>/dev/null)" "$root"/versions/"$want".*/bin/python"$want"; do
    if [ -n "$p" ] && [ -x "$p" ] && is_wanted "$p"; then
        # resolve a pyenv shim to the interpreter itself
        "$p" -c 'import sys; print(sys.executable)'
        exit 0
    fi
done
echo "CPython $want not found (looked on PATH and under $root/versions)" >&2
exit 1
