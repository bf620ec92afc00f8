#!/usr/bin/env bash
# Checks the built library's dynamic interface: exactly the names of the export list are
# defined, nothing needs the C++ runtime, and there are no text relocations.
#   check_exports.sh LIBRARY EXPORT_MAP
set -euo pipefail
lib=$1 map=$2
status=0

want=$(sed -e 's#/\*.*\*/##g' "$map" | sed -n '/global:/,/local:/p' | grep -v -E 'global:|local:' |
    tr ';' '\n' | tr -d ' \t' | grep -v '^$' | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$want" != "$have" ]; then
    echo "exported names differ from the export list:"
    diff <(echo "$want") <(echo "$have") || true
    status=1
fi
echo "$(echo "$have" | wc -l) names exported"

needed=$(readelf -d "$lib" | grep NEEDED || true)
if echo "$needed" | grep -q -E 'libstdc\+\+|libc\+\+'; then
    echo "the library needs a C++ runtime at load time:"
    echo "$needed"
    status=1
fi
if readelf -d "$lib" | grep -q TEXTREL; then
    echo "the library has text relocations"
    status=1
fi
# __cxa_finalize comes from the C library for every shared object.
if nm -D --undefined-only "$lib" | grep -v __cxa_finalize | grep -q -E '__cxa_|__gxx_personality|_Unwind_Resume|_ZTI'; then
    echo "the library uses C++ exception or type-information support:"
    nm -D --undefined-only "$lib" | grep -v __cxa_finalize | grep -E '__cxa_|__gxx_personality|_Unwind_Resume|_ZTI'
    status=1
fi
exit $status
