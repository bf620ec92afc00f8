#!/usr/bin/env bash
# Cross-builds the library and its native test suite for the processors Android devices use
# (aarch64-linux-gnu for arm64-v8a, arm-linux-gnueabihf for armeabi-v7a) with Debian's cross
# compilers, and runs the tests under qemu-user, pseudo-terminals included.
#
#   bash .ci/cross.sh                  both targets, in build-aarch64/ and build-armhf/
#   bash .ci/cross.sh armhf            one target (aarch64 or armhf)
#
# As root it installs what it lacks (Debian packages, the target's liblog through multiarch);
# otherwise it prints the install commands and stops. GoogleTest is built for each target
# from Debian's googletest sources (/usr/src/googletest). Tests that need a Java VM (CTest
# label "java", or a test command that starts java) cannot run under the emulator and are
# left out. Exits non-zero when a build fails or any test fails.
#
# Environment: IDCARD_CROSS_JOBS (parallel jobs), IDCARD_CROSS_BUILD_TYPE (RelWithDebInfo),
# IDCARD_CROSS_CMAKE_ARGS (extra configure arguments), IDCARD_CROSS_LIBLOG=unpack (take the
# target's liblog from its unpacked packages instead of installing them through multiarch),
# IDCARD_CROSS_TESTS=0 (build only; the emulated-UART rig runs the build in its own machine).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

declare -A TRIPLET=([aarch64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
declare -A DEBARCH=([aarch64]=arm64 [armhf]=armhf)
declare -A QEMU=([aarch64]=qemu-aarch64 [armhf]=qemu-arm)

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(aarch64 armhf)
for t in "${targets[@]}"; do
    [ -n "${TRIPLET[$t]:-}" ] || { echo "unknown target '$t' (aarch64 or armhf)" >&2; exit 2; }
done

jobs=${IDCARD_CROSS_JOBS:-$(nproc)}
build_type=${IDCARD_CROSS_BUILD_TYPE:-RelWithDebInfo}
liblog_mode=${IDCARD_CROSS_LIBLOG:-multiarch}
read -r -a extra_cmake_args <<<"${IDCARD_CROSS_CMAKE_ARGS:-}"

# ---- Packages -------------------------------------------------------------------------------
source "$src/tools/deps.sh"
host_pkgs=(cmake make binutils googletest openjdk-17-jdk-headless android-liblog-dev qemu-user)
target_pkgs=()
for t in "${targets[@]}"; do
    host_pkgs+=("g++-${TRIPLET[$t]}")
    [ "$liblog_mode" = multiarch ] && target_pkgs+=("android-liblog-dev:${DEBARCH[$t]}")
done
idcard_ensure_packages "${host_pkgs[@]}"
if [ ${#target_pkgs[@]} -gt 0 ]; then
    set +e
    idcard_install_packages "${target_pkgs[@]}"
    rc=$?
    set -e
    [ "$rc" -eq 1 ] && exit 1
    if [ "$rc" -eq 2 ]; then
        # Multiarch needs the target's C library at exactly the host's version; when the
        # archive cannot offer that, the target's liblog is taken from its unpacked packages.
        echo "multiarch install failed; unpacking the target's liblog packages instead" >&2
        liblog_mode=unpack
    fi
fi

# GoogleTest from Debian's sources, built with the target's compiler, installed below DIR.
build_googletest() {
    local t=$1 dir=$2
    local gdir=$dir/_googletest
    local stamp="googletest $(dpkg-query -W -f='${Version}' googletest) $build_type"
    if [ -f "$gdir/install/lib/cmake/GTest/GTestConfig.cmake" ] &&
        [ "$(cat "$gdir/stamp" 2>/dev/null)" = "$stamp" ]; then
        return 0
    fi
    rm -rf "$gdir"
    cmake -S /usr/src/googletest -B "$gdir/build" \
        -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-${TRIPLET[$t]}.cmake" \
        -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_INSTALL_PREFIX="$gdir/install" \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON >"$gdir.log" 2>&1 &&
        cmake --build "$gdir/build" -j "$jobs" >>"$gdir.log" 2>&1 &&
        cmake --install "$gdir/build" >>"$gdir.log" 2>&1 ||
        { cat "$gdir.log" >&2; echo "GoogleTest build for $t failed" >&2; return 1; }
    echo "$stamp" >"$gdir/stamp"
}

# Names of registered tests (outside label java) whose command starts a Java VM, directly or
# through a script; they are left out too.
java_commands() {
    ctest --test-dir "$1" -N -V -LE java 2>/dev/null | awk '
        /^[0-9]+: Test command: / { n = $1; sub(":", "", n); cmd[n + 0] = $0 }
        /^ *Test +#[0-9]+: / {
            n = $2; sub("#", "", n); sub(":", "", n)
            if (cmd[n + 0] ~ /\/java("|$| )/) print $3
        }'
}

# ---- Build and test each target --------------------------------------------------------------
declare -A result
overall=0
total_pass=0 total_fail=0 total_skip=0
for t in "${targets[@]}"; do
    trip=${TRIPLET[$t]}
    dir=$src/build-$t
    printf '\n==== %s: build ====\n' "$trip"
    mkdir -p "$dir"
    cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-$trip.cmake"
        -DCMAKE_BUILD_TYPE="$build_type" -DIDCARD_BENCH=OFF)
    if [ "$liblog_mode" = unpack ]; then
        cmake_args+=($(idcard_target_liblog "$trip" "${DEBARCH[$t]}" "$dir" unpack))
    fi
    if ! build_googletest "$t" "$dir"; then
        result[$t]="GoogleTest build failed"
        overall=1
        continue
    fi
    cmake_args+=(-DGTest_DIR="$dir/_googletest/install/lib/cmake/GTest")

    if ! cmake -S "$src" -B "$dir" "${cmake_args[@]}" "${extra_cmake_args[@]}" \
        >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log" >&2
        echo "$trip: configure failed" >&2
        result[$t]="configure failed"
        overall=1
        continue
    fi
    if ! cmake --build "$dir" -j "$jobs"; then
        echo "$trip: build failed" >&2
        result[$t]="build failed"
        overall=1
        continue
    fi
    file -b "$dir/libIdentityCardUart.so" 2>/dev/null || true
    if [ "${IDCARD_CROSS_TESTS:-1}" = 0 ]; then
        result[$t]="built, tests not run"
        continue
    fi

    printf '\n==== %s: native tests under %s ====\n' "$trip" "${QEMU[$t]}"
    mapfile -t javas < <(java_commands "$dir")
    exclude=()
    if [ ${#javas[@]} -gt 0 ]; then
        echo "left out (they start a Java VM): ${javas[*]}"
        exclude=(-E "^($(
            IFS='|'
            echo "${javas[*]}"
        ))\$")
    fi
    log=$dir/ctest.log
    set +e
    # Tests waiting out real limits on their own pseudo-terminals run side by side.
    # (Label figures: cases that only print what a line costs, out of the pass.)
    ctest --test-dir "$dir" -LE "java|figures" "${exclude[@]}" --no-tests=error --output-on-failure \
        -j "$((jobs > 8 ? jobs : 8))" --timeout 600 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    set -e
    # The testing jar's own aarch64 bridge (tools/testing-jar.sh), driven as its entries are.
    jar_bridge=$src/build/testing-jar/files/native/linux-$t/libIdentityCardUartSim.so
    if [ -f "$jar_bridge" ] && [ -x "$dir/tests/kit_bridge_test" ]; then
        printf '\n==== %s: the testing jar'"'"'s bridge under %s ====\n' "$trip" "${QEMU[$t]}"
        "${QEMU[$t]}" -L "/usr/$trip" -E LD_LIBRARY_PATH=/lib -E IDCARD_KIT_BRIDGE="$jar_bridge" \
            "$dir/tests/kit_bridge_test" || rc=1
    fi
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    if [ -n "$line" ]; then
        failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
        count=$(echo "$line" | sed -E 's/.* out of ([0-9]+).*/\1/')
        skipped=$(grep -c -E '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)
        passed=$((count - failed - skipped))
        total_pass=$((total_pass + passed))
        total_fail=$((total_fail + failed))
        total_skip=$((total_skip + skipped))
        result[$t]="$passed passed, $failed failed, $skipped skipped"
    else
        result[$t]="no test run"
    fi
    [ "$rc" -eq 0 ] || overall=1
done

printf '\n==== cross summary ====\n'
for t in "${targets[@]}"; do printf '%-22s %s\n' "${TRIPLET[$t]}:" "${result[$t]:-not run}"; done
[ "${IDCARD_CROSS_TESTS:-1}" = 0 ] || echo "cross: $total_pass passed, $total_fail failed, $total_skip skipped"
exit $overall
