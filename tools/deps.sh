# Sourced by the project's scripts: the one place that makes sure the Debian packages a step
# needs are present. As root it installs what is missing; otherwise it prints the exact install
# line and stops.

# The packages for building the library and running every test.
IDCARD_BUILD_PACKAGES=(cmake make g++ pkg-config openjdk-17-jdk-headless android-liblog-dev)
IDCARD_TEST_PACKAGES=(googletest libgtest-dev libbenchmark-dev junit5 util-linux)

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
        [ ${#archs[@]} -gt 0 ] && echo "  sudo apt-get update" >&2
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
