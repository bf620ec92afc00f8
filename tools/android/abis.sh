# Sourced: what each Android ABI the library is built for is called by the compiler, the NDK's
# sysroot and the platform's symbol maps.
IDCARD_ANDROID_ABIS=(arm64-v8a armeabi-v7a x86_64)

# idcard_android_abi ABI: sets abi_triple (the sysroot's folder name), abi_target (clang's
# --target without the API level), abi_arch (the symbol maps' name) and abi_asm (the kernel
# headers' asm-* folder).
idcard_android_abi() {
    case $1 in
    arm64-v8a) abi_triple=aarch64-linux-android abi_target=aarch64-linux-android abi_arch=arm64 abi_asm=asm-arm64 ;;
    armeabi-v7a) abi_triple=arm-linux-androideabi abi_target=armv7a-linux-androideabi abi_arch=arm abi_asm=asm-arm ;;
    x86_64) abi_triple=x86_64-linux-android abi_target=x86_64-linux-android abi_arch=x86_64 abi_asm=asm-x86 ;;
    *) echo "unknown Android ABI: $1" >&2; return 1 ;;
    esac
}
