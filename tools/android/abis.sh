# Sourced: Android's facts from tools/android/facts.txt, for the scripts.
#   IDCARD_ANDROID_ABIS   the ABIs the library is built for, in the AAR's order
#   IDCARD_ANDROID_API    the lowest API level (the stubs' level, minSdkVersion)
#   IDCARD_ANDROID_GCC    the GCC version of the ARM EABI support routines
# idcard_android_abi ABI sets abi_triple (the sysroot's folder name), abi_target (clang's
# --target without the API level), abi_arch (the symbol maps' name), abi_asm (the kernel
# headers' asm-* folder), abi_processor (CMake's name) and abi_bits. idcard_board_abi ABI sets
# board_triple, board_emulator, board_machine (e_machine), board_attributes (readelf -A lines,
# spaces as "+", joined by ",") and board_flags (the compiler flags; empty for none), for the
# board tool.
IDCARD_ANDROID_FACTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/facts.txt
IDCARD_ANDROID_ABIS=()
IDCARD_ANDROID_API=""
IDCARD_ANDROID_GCC=""
while read -r idcard_key idcard_value _; do
    case $idcard_key in
    api) IDCARD_ANDROID_API=$idcard_value ;;
    gcc) IDCARD_ANDROID_GCC=$idcard_value ;;
    abi) IDCARD_ANDROID_ABIS+=("$idcard_value") ;;
    esac
done <"$IDCARD_ANDROID_FACTS"
unset idcard_key idcard_value

idcard_android_abi() {
    local key abi
    while read -r key abi abi_triple abi_target abi_arch abi_asm abi_processor abi_bits; do
        [ "$key" = abi ] && [ "$abi" = "$1" ] && return 0
    done <"$IDCARD_ANDROID_FACTS"
    echo "unknown Android ABI: $1 (${IDCARD_ANDROID_ABIS[*]})" >&2
    return 1
}

idcard_board_abi() {
    local key abi
    while read -r key abi board_triple board_emulator board_machine board_attributes board_flags; do
        if [ "$key" = board ] && [ "$abi" = "$1" ]; then
            [ "$board_attributes" = - ] && board_attributes=
            [ "$board_flags" = - ] && board_flags=
            return 0
        fi
    done <"$IDCARD_ANDROID_FACTS"
    echo "no board tool facts for the ABI $1" >&2
    return 1
}
