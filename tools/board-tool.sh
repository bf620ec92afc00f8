#!/usr/bin/env bash
# Builds the idcard tool for the reader's board: for each ABI of tools/android/facts.txt one
# static program that needs nothing on the device (no loader, no C library, no C++ runtime),
# stripped, as build/android/idcard-<version>-<abi>; the unstripped program, for symbolizing a
# crash, as build/android/symbols/<abi>/idcard. Built with Debian's compilers for the ABI's
# GNU triple (the cross compilers g++-aarch64-linux-gnu and g++-arm-linux-gnueabihf, the build
# machine's own for x86_64), through the project's CMakeLists.txt with IDCARD_BOARD. Prints
# each program's size.
#
#   bash tools/board-tool.sh              every ABI
#   bash tools/board-tool.sh arm64-v8a    the ABIs named
#
# tests/board/check.sh checks the programs (static, the ELF machine) and runs them under the
# user-mode emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source tools/deps.sh
source tools/android/abis.sh

out=build/android
abis=("$@")
[ ${#abis[@]} -eq 0 ] && abis=("${IDCARD_ANDROID_ABIS[@]}")

host=$(gcc -dumpmachine)
packages=(cmake make binutils)
for abi in "${abis[@]}"; do
    idcard_board_abi "$abi"
    if [ "$board_triple" = "$host" ]; then
        packages+=(g++)
    else
        packages+=("g++-$board_triple")
    fi
done
idcard_ensure_packages "${packages[@]}"
# Libraries of this machine have no place on a target's link line.
unset LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH

mkdir -p "$out"
for abi in "${abis[@]}"; do
    idcard_board_abi "$abi"
    dir=$out/board-$abi
    args=(-DIDCARD_BOARD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    strip=strip
    if [ "$board_triple" != "$host" ]; then
        args+=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-$board_triple.cmake")
        strip=$board_triple-strip
    fi
    echo "== $abi ($board_triple${board_flags:+, $board_flags})"
    rm -rf "$dir"
    CFLAGS="$board_flags" CXXFLAGS="$board_flags" cmake -S . -B "$dir" "${args[@]}" \
        >"$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
    cmake --build "$dir" --target idcard -j "$(nproc)" >>"$dir.log" 2>&1 ||
        { cat "$dir.log" >&2; exit 1; }
    # A static link warns of what needs the device's own libraries at run time (the name
    # service, the loader): the tool must use none of it.
    if grep -i 'warning:' "$dir.log" >&2; then
        echo "$abi: the static link warned" >&2
        exit 1
    fi
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
    mkdir -p "$out/symbols/$abi"
    cp "$dir/tools/idcard" "$out/symbols/$abi/idcard"
    "$strip" --strip-all -o "$out/idcard-$version-$abi" "$dir/tools/idcard"
    printf '%s: %s bytes stripped\n' "$out/idcard-$version-$abi" \
        "$(stat -c %s "$out/idcard-$version-$abi")"
done
