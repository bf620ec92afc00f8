# The body shared by the cross toolchain files: each sets CMAKE_SYSTEM_PROCESSOR,
# IDCARD_CROSS_TRIPLET and IDCARD_CROSS_QEMU (the qemu-user program for the target) and then
# includes this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${IDCARD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${IDCARD_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${IDCARD_CROSS_TRIPLET})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES IDCARD_CROSS_EXTRA_ROOTS)

# Libraries, headers and packages are looked for only below these roots. "/" makes the
# multiarch folders (/usr/lib/<triplet>) and the architecture-independent headers
# (/usr/include/android, the JDK's jni.h) visible; programs (javac) are the build machine's.
set(CMAKE_FIND_ROOT_PATH ${IDCARD_CROSS_EXTRA_ROOTS} /usr/${IDCARD_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# add_test() of a target and gtest_discover_tests() run the program through the emulator.
# The loader and the C/C++ runtime must come from one place: the cross sysroot the programs
# were linked against. "-L" makes the emulator take the loader from there; the loader's own
# search would otherwise prefer a multiarch libc (/lib/<triplet>, pulled in by multiarch
# packages such as android-liblog) of a different build, and the mixture fails in
# pthread_create. LD_LIBRARY_PATH=/lib, seen through the same prefix, is the sysroot's lib/.
find_program(IDCARD_QEMU ${IDCARD_CROSS_QEMU})
if(IDCARD_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${IDCARD_QEMU} -L /usr/${IDCARD_CROSS_TRIPLET} -E LD_LIBRARY_PATH=/lib)
endif()
