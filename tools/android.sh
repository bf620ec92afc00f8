#!/usr/bin/env bash
# Builds libIdentityCardUart.so for arm64-v8a, armeabi-v7a and x86_64 at API level 21 through
# the project's CMakeLists.txt (its Android path) and packs
# build/android/IdentityCardUart-<version>.aar.
#
#   bash tools/android.sh
#
# With ANDROID_NDK_HOME (or ANDROID_NDK_ROOT) set it builds with that NDK's own CMake toolchain
# file. Without, it builds with Debian's clang and lld (cmake/android-toolchain.cmake) over a
# sysroot assembled from Android's platform files (tools/android/sysroot.sh): the folder named by
# IDCARD_ANDROID_PLATFORM, by default shared/android-platform beside the repository. Such an AAR
# is for checking (tests/android_check.sh checks either); build the one you ship with an NDK.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
source tools/deps.sh
source tools/android/abis.sh

api=21
out=build/android
ndk=${ANDROID_NDK_HOME:-${ANDROID_NDK_ROOT:-}}

idcard_ensure_packages "${IDCARD_ANDROID_PACKAGES[@]}"
# Libraries of this machine have no place on an Android link line.
unset LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH

# The platform files: the folder given, or shared/android-platform beside the repository (a
# worktree's or a clone's: beside its main repository, or beside the repository it was cloned
# from).
platform_folder() {
    local tried=() dir common origin
    if [ -n "${IDCARD_ANDROID_PLATFORM:-}" ]; then
        [ -d "$IDCARD_ANDROID_PLATFORM" ] && { (cd "$IDCARD_ANDROID_PLATFORM" && pwd); return; }
        echo "IDCARD_ANDROID_PLATFORM=$IDCARD_ANDROID_PLATFORM is not a folder" >&2
        return 1
    fi
    tried+=("$repo/../shared/android-platform")
    common=$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
    [ -n "$common" ] && tried+=("$(dirname "$common")/../shared/android-platform")
    origin=$(git config --get remote.origin.url 2>/dev/null || true)
    [[ "$origin" == /* ]] && tried+=("$origin/../shared/android-platform")
    for dir in "${tried[@]}"; do
        [ -d "$dir/bionic" ] && { (cd "$dir" && pwd); return; }
    done
    {
        echo "Android's platform files are not here. Looked in:"
        printf '  %s\n' "${tried[@]}"
        echo "Set IDCARD_ANDROID_PLATFORM to the folder (bionic/, liblog/, jni/), or set"
        echo "ANDROID_NDK_HOME to an NDK to build with it instead."
    } >&2
    return 1
}

mkdir -p "$out"
if [ -n "$ndk" ]; then
    toolchain=$ndk/build/cmake/android.toolchain.cmake
    [ -f "$toolchain" ] || { echo "$toolchain is missing: is $ndk an NDK?" >&2; exit 1; }
    echo "Building with the NDK in $ndk"
    toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DANDROID_STL=c++_static)
else
    idcard_ensure_packages "${IDCARD_ANDROID_NO_NDK_PACKAGES[@]}"
    platform=$(platform_folder)
    echo "Building without an NDK, from $platform (for checking; ship an AAR built with an NDK)"
    # The C++ headers of the libc++ that belongs to this clang (libc++-dev's own choice).
    llvm=$(clang -dumpversion | cut -d. -f1)
    libcxx=$(idcard_unpacked_package "libc++-$llvm-dev")/usr/lib/llvm-$llvm/include/c++/v1
    libgcc_arm=$(idcard_unpacked_package "$IDCARD_ANDROID_LIBGCC_ARM_PACKAGE")
    libgcc_arm=$libgcc_arm/usr/lib/gcc-cross/arm-linux-gnueabi/12/libgcc.a
    [ -f "$libcxx/__config" ] || { echo "no libc++ headers in $libcxx" >&2; exit 1; }
    [ -f "$libgcc_arm" ] || { echo "no libgcc.a at $libgcc_arm" >&2; exit 1; }
    bash tools/android/sysroot.sh "$platform" "$libcxx" "$libgcc_arm" "$repo/$out/sysroot" "$api"
    toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/android-toolchain.cmake"
        -DIDCARD_ANDROID_SYSROOT="$repo/$out/sysroot" -DANDROID_STL=c++_static)
fi

for abi in "${IDCARD_ANDROID_ABIS[@]}"; do
    echo "== $abi"
    rm -rf "${out:?}/$abi"
    cmake -S . -B "$out/$abi" "${toolchain_args[@]}" -DANDROID_ABI="$abi" \
        -DANDROID_PLATFORM="android-$api" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/$abi.log" ||
        { cat "$out/$abi.log"; exit 1; }
    cmake --build "$out/$abi" --target IdentityCardUart -j "$(nproc)"
done
cache=$out/${IDCARD_ANDROID_ABIS[0]}/CMakeCache.txt
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")

# The AAR, as the Android Gradle plugin packs a library module.
aar=$out/aar
rm -rf "$aar"
mkdir -p "$aar/classes"
cp tools/android/AndroidManifest.xml tools/android/proguard.txt "$aar/"
: >"$aar/R.txt"
find java/com -name '*.java' -print0 | xargs -0 javac --release 8 -Xlint:-options -d "$aar/classes"
jar --create --file "$aar/classes.jar" -C "$aar/classes" .
rm -rf "$aar/classes"
for abi in "${IDCARD_ANDROID_ABIS[@]}"; do
    mkdir -p "$aar/jni/$abi"
    cp "$out/$abi/libIdentityCardUart.so" "$aar/jni/$abi/"
done
file=$out/IdentityCardUart-$version.aar
rm -f "$file"
(cd "$aar" && jar --create --no-manifest --file "$repo/$file" .)
echo "$file"
