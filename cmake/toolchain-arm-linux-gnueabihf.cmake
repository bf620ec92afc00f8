# Cross build for arm-linux-gnueabihf (the Linux counterpart of Android's armeabi-v7a) with Debian's
# cross compiler; target programs run under qemu-user.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
#
# Target libraries and headers are taken from the cross sysroot (/usr/arm-linux-gnueabihf) and from
# multiarch packages installed for the target (/usr/lib/arm-linux-gnueabihf/..., for instance
# android-liblog-dev:armhf). Further folders holding target files (an unpacked package, a
# GoogleTest built for the target) can be named with -DIDCARD_CROSS_EXTRA_ROOTS="dir;dir".
set(CMAKE_SYSTEM_PROCESSOR arm)
set(IDCARD_CROSS_TRIPLET arm-linux-gnueabihf)
set(IDCARD_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-common.cmake)
# GCC notes that passing some C++ iterators changed in GCC 7.1: only mixing objects built with
# GCC before 7.1 would notice, and nothing here is.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
