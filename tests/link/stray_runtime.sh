#!/usr/bin/env bash
# Builds the library with a planted use of the C++ runtime (stray_runtime.cpp) in a throwaway
# build folder and passes when, and only when, the library's link refuses it for the C++
# runtime's missing operator new.
#   stray_runtime.sh BUILD_DIR [cmake configure arguments: compilers, a toolchain file ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
shift
rm -rf "$dir"
cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.log" 2>&1 ||
    { cat "$dir.log"; echo "the throwaway build could not be configured"; exit 1; }
if cmake --build "$dir" --target IdentityCardUart --parallel 4 >>"$dir.log" 2>&1; then
    echo "the library linked with a use of the C++ runtime in it:"
    readelf -d "$dir"/idcard/libIdentityCardUart.so | grep NEEDED || true
    exit 1
fi
# operator new[] is _Znam on 64-bit targets and _Znaj on 32-bit ones.
if ! grep -q -E 'undefined (symbol|reference).*(operator new|_Zna[mj])' "$dir.log"; then
    cat "$dir.log"
    echo "the build failed, but not for the planted use of the C++ runtime"
    exit 1
fi
echo "the link refused the planted use of the C++ runtime:"
grep -m1 -E 'undefined (symbol|reference)' "$dir.log"
rm -rf "$dir" "$dir.log"
