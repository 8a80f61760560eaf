#!/usr/bin/env bash
# Compiles every header of the native sources on its own, so that each one
# includes and declares what it uses: a translation unit that includes only
# that header must compile without an error or a warning. Then checks that
# no source but native/compat.hpp reaches an interpreter internal.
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

# native/compat.hpp is the one place where the interpreter's internals are
# reached: its private C API (_Py...), the fields of its objects that are no
# public API (the handled-exception stack item, the thread state's counters,
# dict and type version tags, function, code, generator, builtin function,
# set, weak reference and StopIteration fields, a list's size set by hand,
# _abc's data layout) and asyncio's private coroutine marker. Any of these
# in code (comments aside) anywhere else in the native sources fails the
# check.
internals='\b_Py[A-Za-z]|_PyErr_StackItem|\bexc_info\b|\bprevious_item\b|ma_version_tag'
internals+='|tp_version_tag|VALID_VERSION_TAG|\brecursion_(depth|remaining)\b'
internals+='|c_recursion_remaining|py_recursion_remaining|\bgi_code\b'
internals+='|\bco_(flags|name|filename|names|consts|code)\b'
internals+='|\bfunc_(code|globals|builtins|defaults|kwdefaults|name|qualname|module)\b'
internals+='|PyFunction_GET_|PyCode_GET|PyCFunction_GET_|PyCFunctionObject|\bm_self\b|\bm_ml\b'
internals+='|PySetObject|\bsetentry\b|PyWeakReference|\bwr_object\b|PyStopIterationObject'
internals+='|Py_SET_SIZE|\bAbcData\b|"_abc_data"|_is_coroutine|\btp_mro\b|\btp_dict\b'
reached=0
while IFS= read -r source; do
    [ "$source" = native/compat.hpp ] && continue
    hits=$(sed 's://.*$::' "$source" | grep -nE "$internals" || true)
    if [ -n "$hits" ]; then
        echo "$source reaches interpreter internals outside native/compat.hpp:" >&2
        echo "$hits" | sed 's/^/    /' >&2
        reached=1
    fi
done < <(find native vesk_llms -name '*.hpp' -o -name '*.cpp' | sort)
if [ $reached -eq 0 ]; then
    echo "no source but native/compat.hpp reaches an interpreter internal"
else
    status=1
fi
exit $status
