#!/usr/bin/env bash
# Shows that tests/android/elf_check.py finds what it is there to find: a library built with
# each fault it checks for (a need beyond the allowed libraries, another SONAME, 4 KB LOAD
# alignment, an executable stack, a text relocation, a symbol of a later API level, a native
# method left out) must be reported for each.
#   check_self_test.sh SYSROOT    the sysroot tools/android.sh assembled
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sysroot=$(cd "$1" && pwd)
source "$here/../../tools/android/abis.sh"
idcard_android_abi arm64-v8a
stubs=$sysroot/usr/lib/$abi_triple/$IDCARD_ANDROID_API
[ -f "$stubs/libc.so" ] || { echo "no arm64-v8a stubs in $sysroot" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc=(clang "--target=${abi_target}28" "--sysroot=$sysroot" -fPIC -shared -fuse-ld=lld -w)

# Position-dependent code linked with -z notext: text relocations. getrandom came with API
# level 28: an API-28 libc stub lets the link through.
echo 'LIBC_P { global: getrandom; };' >"$work/libc28.map"
echo 'void getrandom(void) {}' >"$work/libc28.c"
mkdir -p "$work/libc28"
"${cc[@]}" -nostdlib -fno-builtin "-Wl,--version-script=$work/libc28.map" -Wl,-soname,libc.so \
    -o "$work/libc28/libc.so" "$work/libc28.c"
echo 'void extra(void) {}' >"$work/extra.c"
"${cc[@]}" -nostdlib -Wl,-soname,libextra.so -o "$work/libextra.so" "$work/extra.c"
cat >"$work/bad.c" <<'SRC'
#include <stddef.h>
extern long getrandom(void *, size_t, unsigned);
extern void extra(void);
int Java_com_x_Y_f(void) { char b[4]; extra(); return (int)getrandom(b, 4, 0); }
SRC
mkdir -p "$work/bad" "$work/java/com/x"
"${cc[@]}" -nostdlib -Wl,-soname,libbad.so -Wl,-z,execstack -Wl,-z,max-page-size=4096 \
    -Wl,-z,notext -o "$work/bad/libIdentityCardUart.so" "$work/bad.c" "$work/libc28/libc.so" \
    "$work/libextra.so" -mcmodel=large -fno-pic
printf 'package com.x;\nclass Y {\n  native int f();\n  private static native void g_h(int a);\n}\n' \
    >"$work/java/com/x/Y.java"

status=0
report=$(python3 "$here/elf_check.py" "$work/bad/libIdentityCardUart.so" arm64-v8a "$abi_bits" \
    "$stubs" "$work/java") && { echo "elf_check.py passed a library with every fault"; status=1; }
for want in "needs libraries beyond.*libextra.so" "SONAME is \['libbad.so'\]" \
    "LOAD segment .* is not 16 KB aligned" "executable stack" "text relocations" \
    "getrandom@LIBC_P from libc.so" "native method com.x.Y.g_h is not exported \(Java_com_x_Y_g_1h\)"; do
    if ! grep -q -E "$want" <<<"$report"; then
        echo "not reported: $want"
        status=1
    fi
done
[ $status -eq 0 ] || echo "$report"
[ $status -eq 0 ] && echo "elf_check.py reported each planted fault"
exit $status
