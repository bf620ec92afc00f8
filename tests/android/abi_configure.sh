#!/usr/bin/env bash
# Configures and builds a probe (tests/android/abi_probe/) with cmake/android-toolchain.cmake for
# every ABI of tools/android/facts.txt, and checks that the toolchain targets each one as the
# facts say: clang's target with the API level, the sysroot's folder, the symbol maps' name and
# the processor, and a compile for that word size at that API level. An ABI that is not listed is
# refused with the listed ones named. Needs Debian's clang (skipped, status 77, without it).
#
#   abi_configure.sh CMAKE WORK_DIR
set -uo pipefail
cmake=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/tools/android/abis.sh"
command -v clang >/dev/null || { echo "no clang: skipped"; exit 77; }

rm -rf "$work"
# The toolchain asks for a sysroot with jni.h; the probe needs no header.
mkdir -p "$work/sysroot/usr/include"
: >"$work/sysroot/usr/include/jni.h"
configure() { # build dir, ABI: configures the probe, output in BUILD.log
    "$cmake" -S "$here/abi_probe" -B "$1" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/android-toolchain.cmake" -DIDCARD_ANDROID_SYSROOT="$work/sysroot" -DANDROID_ABI="$2" \
        -DWANT_API="$IDCARD_ANDROID_API" -DWANT_BITS="$abi_bits" >"$1.log" 2>&1
}

status=0
[ "${#IDCARD_ANDROID_ABIS[@]}" -gt 0 ] || { echo "FAIL: no ABI listed"; status=1; }
for abi in "${IDCARD_ANDROID_ABIS[@]}"; do
    idcard_android_abi "$abi" || { status=1; continue; }
    dir=$work/$abi
    want="probe: target=$abi_target$IDCARD_ANDROID_API libarch=$abi_triple arch=$abi_arch"
    want+=" processor=$abi_processor"
    if ! configure "$dir" "$abi"; then
        echo "FAIL $abi: the configuration failed:"
        sed 's/^/    /' "$dir.log"
        status=1
    elif ! grep -qxF -- "-- $want" "$dir.log"; then
        echo "FAIL $abi: wanted '$want', the toolchain said:"
        grep '^-- probe:' "$dir.log" | sed 's/^/    /'
        status=1
    elif ! "$cmake" --build "$dir" >"$dir.build.log" 2>&1; then
        echo "FAIL $abi: the probe did not compile for $abi_bits bits at API $IDCARD_ANDROID_API:"
        sed 's/^/    /' "$dir.build.log"
        status=1
    else
        echo "ok $abi: $want"
    fi
done

abi_bits=0
known=${IDCARD_ANDROID_ABIS[*]}
if configure "$work/unlisted" mips; then
    echo "FAIL: an unlisted ABI (mips) was configured"
    status=1
elif ! grep -qF "Invalid Android ABI: mips (${known// /, })" "$work/unlisted.log"; then
    echo "FAIL: an unlisted ABI was refused without naming the listed ones:"
    sed 's/^/    /' "$work/unlisted.log"
    status=1
else
    echo "ok: an unlisted ABI is refused, the listed ones named"
fi
exit $status
