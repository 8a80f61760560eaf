#!/usr/bin/env bash
# Prints the path of a CPython 3.10 interpreter: python3.10 on PATH, else
# one installed through pyenv.
set -u
is_310() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' >/dev/null 2>&1; }
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for p in "$(command -v python3.10 2>/dev/null)" "$root"/versions/3.10*/bin/python3.10; do
    if [ -n "$p" ] && [ -x "$p" ] && is_310 "$p"; then
        # resolve a pyenv shim to the interpreter itself
        "$p" -c 'import sys; print(sys.executable)'
        exit 0
    fi
done
echo "CPython 3.10 not found (looked on PATH and under $root/versions)" >&2
exit 1
