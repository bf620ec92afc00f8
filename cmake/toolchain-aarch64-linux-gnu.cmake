# Cross build for aarch64-linux-gnu (the Linux counterpart of Android's arm64-v8a) with Debian's
# cross compiler; target programs run under qemu-user.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# Target libraries and headers are taken from the cross sysroot (/usr/aarch64-linux-gnu) and from
# multiarch packages installed for the target (/usr/lib/aarch64-linux-gnu/..., for instance
# android-liblog-dev:arm64). Further folders holding target files (an unpacked package, a
# GoogleTest built for the target) can be named with -DIDCARD_CROSS_EXTRA_ROOTS="dir;dir".
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(IDCARD_CROSS_TRIPLET aarch64-linux-gnu)
set(IDCARD_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-common.cmake)
