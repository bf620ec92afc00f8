#!/usr/bin/env bash
# A configuration that lacks a package stops with the Debian package to install, not CMake's bare
# "Could not find". Each missing piece is played by hiding it from CMake.
#   build_hints.sh CMAKE SOURCE_DIR
set -uo pipefail
cmake=$1 source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/idcard-hints.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
# hiding option | package named
cases=(
    "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON|libgtest-dev"
    "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON|libbenchmark-dev"
    "-DCMAKE_DISABLE_FIND_PACKAGE_Java=ON|openjdk-17-jdk-headless"
    "-DCMAKE_IGNORE_PATH=/usr/lib/$(gcc -print-multiarch 2>/dev/null)/android|android-liblog-dev"
    "-DCMAKE_IGNORE_PATH=/usr/share/java|junit5"
)
for c in "${cases[@]}"; do
    option=${c%|*} package=${c#*|}
    dir=$work/${package}
    out=$("$cmake" -S "$source" -B "$dir" "$option" 2>&1)
    status=$?
    if [ "$status" -eq 0 ] || ! grep -q "Debian package $package" <<<"$out" ||
        ! grep -q "bash tools/deps.sh" <<<"$out"; then
        echo "FAIL: with $option the configuration did not name $package (status $status):"
        sed 's/^/    /' <<<"$out" | tail -15
        failed=1
    else
        echo "ok: $option names $package"
    fi
done
exit "$failed"
