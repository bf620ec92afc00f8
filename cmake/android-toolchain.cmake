# Android build without an NDK: Debian's clang and lld over a sysroot assembled from Android's
# platform files by tools/android/sysroot.sh (tools/android.sh runs both). It sets what the NDK's
# own (legacy) toolchain file sets, so that CMakeLists.txt takes its Android path the same way:
#
#   cmake -S . -B build/android/arm64-v8a -DCMAKE_TOOLCHAIN_FILE=cmake/android-toolchain.cmake \
#     -DIDCARD_ANDROID_SYSROOT=<assembled sysroot> -DANDROID_ABI=arm64-v8a
#
# The ABIs, their triples and the lowest API level (the default) are read from
# tools/android/facts.txt.
# What it builds is for checking the Android path (headers, API levels, symbols, ELF layout);
# ship what the NDK's toolchain file builds.
cmake_minimum_required(VERSION 3.18)

# Keep CMake's own NDK handling out, as the NDK's file does.
set(CMAKE_SYSTEM_VERSION 1)
set(ANDROID TRUE)
set(CMAKE_SYSTEM_NAME Android)

if(NOT IDCARD_ANDROID_SYSROOT)
  set(IDCARD_ANDROID_SYSROOT $ENV{IDCARD_ANDROID_SYSROOT})
endif()
if(NOT IDCARD_ANDROID_SYSROOT OR NOT EXISTS ${IDCARD_ANDROID_SYSROOT}/usr/include/jni.h)
  message(FATAL_ERROR "IDCARD_ANDROID_SYSROOT must name a sysroot assembled by "
                      "tools/android/sysroot.sh (got '${IDCARD_ANDROID_SYSROOT}')")
endif()

# Android's facts: "api LEVEL", and "abi ABI TRIPLE TARGET MAPS ASM PROCESSOR BITS" per ABI.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../tools/android/facts.txt idcard_android_facts
  REGEX "^(api|abi) ")
set(idcard_android_abis)
foreach(line IN LISTS idcard_android_facts)
  string(REGEX REPLACE " +" ";" fields "${line}")
  list(GET fields 0 key)
  if(key STREQUAL api)
    list(GET fields 1 idcard_android_api)
  else()
    list(GET fields 1 abi)
    list(APPEND idcard_android_abis ${abi})
    list(SUBLIST fields 2 -1 idcard_android_abi_${abi})
  endif()
endforeach()

if(NOT ANDROID_ABI)
  set(ANDROID_ABI armeabi-v7a)  # the NDK's file's default
endif()
if(NOT ANDROID_PLATFORM)
  set(ANDROID_PLATFORM android-${idcard_android_api})
endif()
string(REPLACE "android-" "" ANDROID_PLATFORM_LEVEL ${ANDROID_PLATFORM})
if(ANDROID_PLATFORM_LEVEL LESS idcard_android_api)
  message(FATAL_ERROR
    "the library's minimum API level is ${idcard_android_api} (got ${ANDROID_PLATFORM})")
endif()
if(NOT ANDROID_STL)
  set(ANDROID_STL c++_static)
endif()
set(ANDROID_PIE TRUE)
if(NOT ANDROID_ARM_MODE)
  set(ANDROID_ARM_MODE thumb)
endif()

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  ANDROID_ABI ANDROID_PLATFORM ANDROID_STL ANDROID_ARM_MODE IDCARD_ANDROID_SYSROOT)
# The sysroot holds what a shared library is linked from (stubs, start and end objects), not
# the start objects of programs nor the C++ runtime libraries: the compiler checks build
# static libraries.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_ANDROID_ARCH_ABI ${ANDROID_ABI})
if(NOT DEFINED idcard_android_abi_${ANDROID_ABI})
  list(JOIN idcard_android_abis ", " known)
  message(FATAL_ERROR "Invalid Android ABI: ${ANDROID_ABI} (${known})")
endif()
list(GET idcard_android_abi_${ANDROID_ABI} 0 ANDROID_TOOLCHAIN_NAME)
list(GET idcard_android_abi_${ANDROID_ABI} 1 ANDROID_LLVM_TRIPLE)
list(GET idcard_android_abi_${ANDROID_ABI} 2 CMAKE_ANDROID_ARCH)
list(GET idcard_android_abi_${ANDROID_ABI} 4 CMAKE_SYSTEM_PROCESSOR)
# As the NDK's file: ARMEABI_V7A, ARM64_V8A, X86_64 ... TRUE for the ABI built.
string(TOUPPER ${ANDROID_ABI} abi_flag)
string(REPLACE "-" "_" abi_flag ${abi_flag})
set(${abi_flag} TRUE)
set(ANDROID_LLVM_TRIPLE ${ANDROID_LLVM_TRIPLE}${ANDROID_PLATFORM_LEVEL})
set(ANDROID_NATIVE_API_LEVEL ${ANDROID_PLATFORM_LEVEL})
set(CMAKE_ANDROID_STL_TYPE ${ANDROID_STL})

# Compilers: clang for the Android triple; the driver knows the NDK sysroot's layout
# (usr/include/<triple>, usr/lib/<triple>/<api>, crtbegin_so.o, libc++ in usr/include/c++/v1).
find_program(IDCARD_ANDROID_CLANG clang REQUIRED)
find_program(IDCARD_ANDROID_CLANGXX clang++ REQUIRED)
set(CMAKE_C_COMPILER ${IDCARD_ANDROID_CLANG})
set(CMAKE_CXX_COMPILER ${IDCARD_ANDROID_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${ANDROID_LLVM_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ANDROID_LLVM_TRIPLE})
set(CMAKE_SYSROOT ${IDCARD_ANDROID_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${ANDROID_TOOLCHAIN_NAME})

# Libraries, headers and packages only from the sysroot, the API level's folder first.
list(APPEND CMAKE_FIND_ROOT_PATH ${IDCARD_ANDROID_SYSROOT})
set(CMAKE_SYSTEM_PREFIX_PATH
  "/usr/lib/${ANDROID_TOOLCHAIN_NAME}/${ANDROID_PLATFORM_LEVEL}" "${CMAKE_SYSTEM_PREFIX_PATH}")
# Programs are the build machine's; a mode set already (stricter or looser) is kept.
foreach(kind PROGRAM LIBRARY INCLUDE PACKAGE)
  if(NOT CMAKE_FIND_ROOT_PATH_MODE_${kind})
    if(kind STREQUAL PROGRAM)
      set(CMAKE_FIND_ROOT_PATH_MODE_${kind} NEVER)
    else()
      set(CMAKE_FIND_ROOT_PATH_MODE_${kind} ONLY)
    endif()
  endif()
endforeach()

# The NDK's flags.
set(IDCARD_ANDROID_COMPILER_FLAGS
  -g -DANDROID -fdata-sections -ffunction-sections -funwind-tables -fstack-protector-strong
  -no-canonical-prefixes -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security)
if(ANDROID_ABI STREQUAL armeabi-v7a)
  list(APPEND IDCARD_ANDROID_COMPILER_FLAGS -march=armv7-a)
  if(ANDROID_ARM_MODE STREQUAL thumb)
    list(APPEND IDCARD_ANDROID_COMPILER_FLAGS -mthumb)
  endif()
endif()
# The NDK's clang takes libc++ for Android by default; Debian's takes libstdc++ everywhere.
set(IDCARD_ANDROID_COMPILER_FLAGS_CXX -stdlib=libc++)
set(IDCARD_ANDROID_LINKER_FLAGS
  -fuse-ld=lld -Wl,--build-id=sha1 -Wl,--no-undefined-version -Wl,--fatal-warnings
  -Wl,--no-undefined -Qunused-arguments)
if(ANDROID_PLATFORM_LEVEL LESS 30)
  list(APPEND IDCARD_ANDROID_LINKER_FLAGS -Wl,--no-rosegment)
endif()
if(ANDROID_STL STREQUAL c++_static)
  list(APPEND IDCARD_ANDROID_LINKER_FLAGS -static-libstdc++)
elseif(ANDROID_STL STREQUAL none)
  set(IDCARD_ANDROID_COMPILER_FLAGS_CXX -nostdinc++)
  list(APPEND IDCARD_ANDROID_LINKER_FLAGS -nostdlib++)
elseif(NOT ANDROID_STL STREQUAL c++_shared)
  message(FATAL_ERROR "Invalid STL: ${ANDROID_STL} (c++_static, c++_shared or none)")
endif()
# The NDK's clang takes its run-time routines from its own compiler-rt; Debian's clang has none
# for Android, so the driver is pointed at the sysroot's libgcc.a and no unwinder (the library
# is built without exceptions).
list(APPEND IDCARD_ANDROID_LINKER_FLAGS --rtlib=libgcc --unwindlib=none)
set(IDCARD_ANDROID_LINKER_FLAGS_OPTIMIZED -Wl,--gc-sections)
# The NDK's file also names -latomic; nothing here needs it, and the sysroot has none, so a
# need of it fails the link.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-lm")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-lm")
set(CMAKE_POSITION_INDEPENDENT_CODE TRUE)

list(JOIN IDCARD_ANDROID_COMPILER_FLAGS " " IDCARD_ANDROID_COMPILER_FLAGS)
list(JOIN IDCARD_ANDROID_COMPILER_FLAGS_CXX " " IDCARD_ANDROID_COMPILER_FLAGS_CXX)
list(JOIN IDCARD_ANDROID_LINKER_FLAGS " " IDCARD_ANDROID_LINKER_FLAGS)
set(CMAKE_C_FLAGS_INIT "${IDCARD_ANDROID_COMPILER_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${IDCARD_ANDROID_COMPILER_FLAGS} ${IDCARD_ANDROID_COMPILER_FLAGS_CXX}")
set(CMAKE_C_FLAGS_RELEASE_INIT "-O3 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O3 -DNDEBUG")
foreach(kind SHARED MODULE EXE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${IDCARD_ANDROID_LINKER_FLAGS}")
  foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${kind}_LINKER_FLAGS_${config}_INIT "${IDCARD_ANDROID_LINKER_FLAGS_OPTIMIZED}")
  endforeach()
endforeach()
