# Sourced by the project's scripts: makes sure the Debian packages a step needs are present.
# As root it installs what is missing; otherwise it prints the exact install line and stops.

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

idcard_ensure_packages() {
    local missing
    missing=$(idcard_missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing missing packages: $missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing >/dev/null ||
            { echo "apt-get could not install: $missing" >&2; exit 1; }
    else
        echo "These Debian packages are missing. Install them, then run this again:" >&2
        echo "  sudo apt-get install -y $missing" >&2
        exit 1
    fi
}
