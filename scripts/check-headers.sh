#!/usr/bin/env bash
# Compiles every header of the native sources on its own, so that each one
# includes and declares what it uses: a translation unit that includes only
# that header must compile without an error or a warning.
#   scripts/check-headers.sh [3.10 ...]   the CPython versions to check against
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- 3.10
cxx=${CXX:-g++}
status=0
for version in "$@"; do
    py=$(bash scripts/find-python.sh "$version")
    include=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    for header in native/*.hpp vesk_llms/*/*.hpp vesk_llms/*/*/*.hpp; do
        dir=$(dirname "$header")
        if ! echo "#include \"$(basename "$header")\"" |
            "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror \
                -I "$dir" -I native -I "$include" -x c++ -; then
            echo "$header does not compile on its own (CPython $version)" >&2
            status=1
        fi
    done
done
[ $status -eq 0 ] && echo "every header compiles on its own"
exit $status
