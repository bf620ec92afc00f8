#!/usr/bin/env bash
# Assembles an NDK-style sysroot from Android's platform files, for building the library where
# no NDK is installed:
#   sysroot.sh PLATFORM_DIR LIBCXX_INCLUDE LIBGCC_ARM OUT_DIR API
# OUT_DIR/usr/include: bionic's headers, the kernel's user-space headers (asm per ABI under
# usr/include/<triple>), liblog's header, jni.h and the C++ standard headers;
# OUT_DIR/usr/lib/<triple>/API: stub libc.so, libdl.so, libm.so, liblog.so generated from the
# symbol maps, the start and end objects, and the compiler support routines (libgcc.a).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/abis.sh"
platform=$1 libcxx=$2 libgcc_arm=$3 out=$4 api=$5

for need in bionic/libc/include bionic/libc/kernel/uapi bionic/libc/kernel/android/uapi \
    bionic/libc/libc.map.txt bionic/libdl/libdl.map.txt bionic/libm/libm.map.txt \
    liblog/include/android/log.h liblog/liblog.map.txt jni/jni.h; do
    [ -e "$platform/$need" ] || { echo "$platform lacks $need" >&2; exit 1; }
done

rm -rf "$out.new"
inc=$out.new/usr/include
mkdir -p "$inc"
# Symbolic links to the unchanged files: libc first, then the kernel's folders beside it.
cp -rs "$platform/bionic/libc/include/." "$inc/"
for dir in "$platform"/bionic/libc/kernel/uapi/* "$platform"/bionic/libc/kernel/android/uapi/*; do
    case $(basename "$dir") in asm-generic) ;; asm-*) continue ;; esac
    cp -rs "$dir" "$inc/"
done
cp -rs "$platform/liblog/include/." "$inc/"
ln -s "$platform/jni/jni.h" "$inc/jni.h"
mkdir -p "$inc/c++"
ln -s "$libcxx" "$inc/c++/v1"

objects() { # ABI: the stubs, the start and end objects and libgcc.a of one ABI
    local abi=$1 lib dir map
    idcard_android_abi "$abi"
    mkdir -p "$inc/$abi_triple"
    ln -s "$platform/bionic/libc/kernel/uapi/$abi_asm/asm" "$inc/$abi_triple/asm"
    lib=$out.new/usr/lib/$abi_triple/$api
    mkdir -p "$lib/src"
    cc=(clang "--target=$abi_target$api" "--sysroot=$out.new" -fPIC -O2 -Wall -Wextra -Werror)
    for map in bionic/libc/libc.map.txt bionic/libdl/libdl.map.txt bionic/libm/libm.map.txt \
        liblog/liblog.map.txt; do
        name=$(basename "$map" .map.txt)
        python3 "$here/stubgen.py" "$platform/$map" "$abi_arch" "$api" "$lib/src/$name.c" \
            "$lib/src/$name.map"
        # The stubs define names the compiler knows as library functions, with other types.
        clang "--target=$abi_target$api" -fPIC -fno-builtin -w -nostdlib -shared -fuse-ld=lld \
            "-Wl,--version-script=$lib/src/$name.map" "-Wl,-soname,$name.so" \
            -o "$lib/$name.so" "$lib/src/$name.c"
    done
    "${cc[@]}" -c "$here/crtbegin_so.c" -o "$lib/crtbegin_so.o"
    "${cc[@]}" -c "$here/crtend_so.c" -o "$lib/crtend_so.o"
    if [ "$abi" = armeabi-v7a ]; then
        # 64-bit division and the other run-time helpers of the ARM EABI.
        cp "$libgcc_arm" "$lib/libgcc.a"
    else
        # The 64-bit ABIs need no compiler support routines: an empty archive stands where the
        # driver names one, so that any routine the code would come to need fails the link.
        ar rc "$lib/libgcc.a"
    fi
}

pids=()
for abi in "${IDCARD_ANDROID_ABIS[@]}"; do
    objects "$abi" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
rm -rf "$out"
mv "$out.new" "$out"
