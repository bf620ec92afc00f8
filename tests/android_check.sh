#!/usr/bin/env bash
# Checks the AAR tools/android.sh packs: its layout (tests/android/aar_check.py), and each
# libIdentityCardUart.so in it as a device's loader and an app see it
# (tests/android/elf_check.py: NEEDED, SONAME, 16 KB LOAD alignment, no text relocations, no
# executable stack, every undefined symbol offered by the stubs of the lowest API level, every
# native method of the Java classes exported; tests/check_exports.sh: exactly the export list, no C++
# runtime), stripped, with the unstripped library of the same build ID kept in
# build/android/symbols/<abi>/ beside the AAR.
#   bash tests/android_check.sh [AAR [SYSROOT]]
# SYSROOT holds the stub libraries (usr/lib/<triple>/<API>/): by default the NDK's when
# ANDROID_NDK_HOME (or ANDROID_NDK_ROOT) is set, else the one tools/android.sh assembled.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
source tools/android/abis.sh
idcard_ensure_packages python3 binutils
api=$IDCARD_ANDROID_API
ndk=${ANDROID_NDK_HOME:-${ANDROID_NDK_ROOT:-}}
aar=${1:-$(ls build/android/IdentityCardUart-*.aar 2>/dev/null | head -1)}
if [ -n "${2:-}" ]; then
    sysroot=$2
elif [ -n "$ndk" ]; then
    sysroot=$ndk/toolchains/llvm/prebuilt/linux-x86_64/sysroot
else
    sysroot=build/android/sysroot
fi
if [ ! -f "$aar" ]; then
    echo "no AAR (${aar:-build/android/IdentityCardUart-*.aar}): run tools/android.sh" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
python3 tests/android/aar_check.py "$aar" java/com "$work" "$api" "${IDCARD_ANDROID_ABIS[@]}" ||
    status=1
for abi in "${IDCARD_ANDROID_ABIS[@]}"; do
    idcard_android_abi "$abi"
    lib=$work/$abi/libIdentityCardUart.so
    [ -f "$lib" ] || { status=1; continue; }
    python3 tests/android/elf_check.py "$lib" "$abi" "$abi_bits" \
        "$sysroot/usr/lib/$abi_triple/$api" java/com || status=1
    bash tests/check_exports.sh "$lib" libIdentityCardUart.map | sed "s/^/$abi: /" || status=1
    # Shipped stripped; the unstripped library kept beside the AAR is the same build.
    kept=$(dirname "$aar")/symbols/$abi/libIdentityCardUart.so
    if readelf -SW "$lib" | grep -qE '\.(symtab|debug_info)'; then
        echo "$abi: the AAR's library is not stripped" >&2
        status=1
    fi
    if [ ! -f "$kept" ] || ! readelf -SW "$kept" | grep -q '\.debug_info'; then
        echo "$abi: no unstripped library with debug information at $kept" >&2
        status=1
    else
        shipped_id=$(readelf -n "$lib" | sed -n 's/.*Build ID: //p')
        kept_id=$(readelf -n "$kept" | sed -n 's/.*Build ID: //p')
        if [ -z "$shipped_id" ] || [ "$shipped_id" != "$kept_id" ]; then
            echo "$abi: build ID '$shipped_id' in the AAR, '$kept_id' kept" >&2
            status=1
        fi
        echo "$abi: $(stat -c %s "$lib") bytes stripped ($(stat -c %s "$kept") kept in" \
            "$kept), build ID $shipped_id"
    fi
done
[ $status -eq 0 ] && echo "all checks passed"
exit $status
