# Sourced by the project's scripts: the one place that makes sure the Debian packages a step
# needs are present. As root it installs what is missing; otherwise it prints the exact install
# lines and stops. Run by itself (`bash tools/deps.sh`) it does so for every package the build
# and the tests need.

# The packages for building the library and running every test.
IDCARD_BUILD_PACKAGES=(cmake make g++ pkg-config openjdk-17-jdk-headless android-liblog-dev)
IDCARD_TEST_PACKAGES=(googletest libgtest-dev libbenchmark-dev junit5 util-linux python3 clang libcap2-bin strace)

idcard_missing_packages() {
    local pkg missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    echo "${missing[@]}"
}

# Installs what is missing of the packages given, or says how and returns 1 (not root) or 2
# (apt-get failed). Foreign architectures named in "pkg:arch" are added first.
idcard_install_packages() {
    local missing pkg arch archs=()
    missing=$(idcard_missing_packages "$@")
    [ -z "$missing" ] && return 0
    for pkg in $missing; do
        [[ "$pkg" == *:* ]] && archs+=("${pkg##*:}")
    done
    if [ "$(id -u)" -ne 0 ]; then
        echo "These Debian packages are missing. Install them, then run this again:" >&2
        for arch in "${archs[@]}"; do echo "  sudo dpkg --add-architecture $arch" >&2; done
        echo "  sudo apt-get update" >&2
        echo "  sudo apt-get install -y $missing" >&2
        return 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    for arch in "${archs[@]}"; do
        dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
    done
    echo "Installing missing packages: $missing"
    apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing >/dev/null ||
        { echo "apt-get could not install: $missing" >&2; return 2; }
}

# As idcard_install_packages, but stops the script when the packages cannot be had.
idcard_ensure_packages() {
    idcard_install_packages "$@" || exit 1
}

# The target's liblog for a cross build of TRIPLET (Debian architecture ARCH) in DIR: through
# multiarch, or (with "unpack" as the fourth argument, or where the archive cannot give the
# target's C library at the host's version) unpacked below DIR/_sysroot, with no system change.
# Prints the configure arguments it needs; returns 1 when not root and packages are missing.
idcard_target_liblog() {
    local triplet=$1 arch=$2 dir=$3 mode=${4:-multiarch} rc=2 deb root=$3/_sysroot
    if [ "$mode" != unpack ]; then
        set +e
        idcard_install_packages "android-liblog-dev:$arch" >&2
        rc=$?
        set -e
        [ "$rc" -eq 1 ] && return 1
        [ "$rc" -eq 0 ] && return 0
        echo "multiarch install failed; unpacking the target's liblog packages instead" >&2
    fi
    if [ "$(id -u)" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
        apt-get update -qq
    fi
    if [ ! -e "$root/usr/lib/$triplet/android/liblog.so" ]; then
        rm -rf "$dir/_debs" "$root"
        mkdir -p "$dir/_debs" "$root"
        (cd "$dir/_debs" && apt-get download -qq "android-liblog:$arch" "android-liblog-dev:$arch")
        for deb in "$dir"/_debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
    fi
    echo "-DIDCARD_CROSS_EXTRA_ROOTS=$root"
}

# The emulated-UART rig (tests/uart/rig.sh): the emulators, busybox for the guests' first
# process, and what unpacks and inspects kernels and target programs.
IDCARD_UART_PACKAGES=(qemu-system-x86 qemu-system-arm busybox-static xz-utils binutils
    g++-aarch64-linux-gnu)

# The Android build and its checks (tools/android.sh, tests/android_check.sh). Without an NDK
# also Debian's clang, lld and llvm (llvm-strip) and, unpacked, the C++ standard headers of
# libc++-dev for that clang (libc++-<major>-dev) and the ARM EABI's compiler support routines
# for armeabi-v7a.
IDCARD_ANDROID_PACKAGES=(cmake make python3 binutils openjdk-17-jdk-headless)
IDCARD_ANDROID_NO_NDK_PACKAGES=(clang lld llvm)
# shellcheck source=tools/android/abis.sh
source "$(dirname "${BASH_SOURCE[0]}")/android/abis.sh"
IDCARD_ANDROID_LIBGCC_ARM_PACKAGE=libgcc-$IDCARD_ANDROID_GCC-dev-armel-cross

# The AAR in a shrunk app (tests/android/shrunk_app.sh) and the Kotlin examples compiled
# against it (tests/android/kotlin_examples.sh).
IDCARD_SHRUNK_APP_PACKAGES=(proguard-cli python3 openjdk-17-jdk-headless)
IDCARD_KOTLIN_PACKAGES=(kotlin openjdk-17-jdk-headless)

# Where downloaded and unpacked packages are kept between runs, outside any work tree.
idcard_cache_dir() {
    if [ -n "${IDCARD_CACHE:-}" ]; then
        echo "$IDCARD_CACHE"
    elif [ "$(id -u)" -eq 0 ]; then
        echo /var/cache/idcard-uart
    else
        echo "${XDG_CACHE_HOME:-$HOME/.cache}/idcard-uart"
    fi
}

# The version apt would take of PACKAGE[:ARCH]. As root, a foreign architecture is added and the
# package lists are brought up to date when they do not know the package yet.
idcard_candidate_version() {
    local pkg=$1 arch version
    version=$(apt-cache show --no-all-versions "$pkg" 2>/dev/null | sed -n 's/^Version: //p')
    if [ -z "$version" ] && [ "$(id -u)" -eq 0 ]; then
        arch=${pkg#*:}
        if [ "$arch" != "$pkg" ] && [ "$arch" != "$(dpkg --print-architecture)" ] &&
            ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
            dpkg --add-architecture "$arch"
        fi
        apt-get update -qq
        version=$(apt-cache show --no-all-versions "$pkg" 2>/dev/null | sed -n 's/^Version: //p')
    fi
    echo "$version"
}

# Fetches PACKAGE[:ARCH] with apt-get download and unpacks it with dpkg-deb -x below the cache
# (nothing is installed); prints the folder. An unpacked version is reused.
idcard_unpacked_package() {
    local pkg=$1 cache dir version tmp
    cache=$(idcard_cache_dir)
    version=$(idcard_candidate_version "$pkg")
    if [ -z "$version" ]; then
        echo "apt knows no package $pkg (as root this adds its architecture and runs apt-get update)" >&2
        return 1
    fi
    dir=$cache/unpacked/${pkg/:/_}_${version//:/%}
    if [ ! -e "$dir/.unpacked" ]; then
        mkdir -p "$cache/unpacked"
        tmp=$(mktemp -d "$cache/unpacked/.fetch.XXXXXX")
        echo "Fetching $pkg $version" >&2
        # (As root apt warns that its sandbox user cannot write here; that is harmless.)
        if ! (cd "$tmp" && apt-get download -qq "$pkg=$version" 2>"$tmp/log") ||
            ! dpkg-deb -x "$tmp"/*.deb "$tmp/root" 2>>"$tmp/log"; then
            grep -v 'unsandboxed' "$tmp/log" >&2
            rm -rf "$tmp"
            echo "cannot fetch and unpack $pkg $version" >&2
            return 1
        fi
        rm -rf "$dir"
        mv "$tmp/root" "$dir"
        rm -rf "$tmp"
        touch "$dir/.unpacked"
    fi
    echo "$dir"
}

# Run by itself rather than sourced: the packages of the build and the tests.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    idcard_ensure_packages "${IDCARD_BUILD_PACKAGES[@]}" "${IDCARD_TEST_PACKAGES[@]}"
fi
