# libFuzzer targets (clang only, with AddressSanitizer and UndefinedBehaviorSanitizer):
#   formatrecv_fuzz  board frame checker and builder
#   frame_split_fuzz where the first whole frame in a run ends, against the simulated reader's
#                    splitter
#   hex_fuzz         hex text conversions
#   recording_fuzz   the recording reader the simulated reader and the test kit share
#   recvdata_fuzz    security-module frame reader, fed in chunks through a pipe or a pty
# Built when IDCARD_FUZZ is ON and the compiler is clang; .ci/fuzz.sh runs them. CTest replays
# each target's seed corpus and kept regression inputs once (label "fuzz").

# The targets, each tests/fuzz/<name>_fuzz.cpp: the one list. The configure writes it to
# <build>/fuzz/targets.txt, one a line, for .ci/fuzz.sh, and stops on a target source left out.
set(IDCARD_FUZZ_TARGETS formatrecv frame_split hex recording recvdata)

option(IDCARD_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(NOT IDCARD_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "IDCARD_FUZZ needs clang (this is ${CMAKE_CXX_COMPILER_ID}); "
                  "the fuzz targets are not built")
  return()
endif()

set(IDCARD_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)

# The code under test: the library's core, compiled once more with coverage instrumentation
# and the sanitizers into a static library. (The shared library itself is linked with -z defs,
# which clang's sanitizer runtimes, linked into the executable, cannot satisfy.) The Java
# bridge is not part of the core: it needs a Java VM and liblog.
get_target_property(idcard_core_sources idcard_core SOURCES)
list(TRANSFORM idcard_core_sources PREPEND ${PROJECT_SOURCE_DIR}/)
add_library(idcard_fuzz_core STATIC ${idcard_core_sources})
target_include_directories(idcard_fuzz_core
  PUBLIC $<TARGET_PROPERTY:idcard_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(idcard_fuzz_core PRIVATE
  $<TARGET_PROPERTY:idcard_core,COMPILE_OPTIONS>
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -g)

find_package(Threads REQUIRED)
set(IDCARD_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
add_custom_target(fuzz_targets)
file(GLOB target_sources RELATIVE ${IDCARD_FUZZ_DIR} CONFIGURE_DEPENDS ${IDCARD_FUZZ_DIR}/*_fuzz.cpp)
foreach(source ${target_sources})
  string(REGEX REPLACE "_fuzz\\.cpp$" "" name ${source})
  if(NOT name IN_LIST IDCARD_FUZZ_TARGETS)
    message(FATAL_ERROR "tests/fuzz/${source} is not in IDCARD_FUZZ_TARGETS (tests/fuzz.cmake)")
  endif()
endforeach()
list(JOIN IDCARD_FUZZ_TARGETS "\n" target_lines)
file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${target_lines}\n")
foreach(name ${IDCARD_FUZZ_TARGETS})
  add_executable(${name}_fuzz ${IDCARD_FUZZ_DIR}/${name}_fuzz.cpp)
  target_compile_options(${name}_fuzz PRIVATE ${IDCARD_FUZZ_FLAGS})
  target_link_options(${name}_fuzz PRIVATE ${IDCARD_FUZZ_FLAGS})
  target_link_libraries(${name}_fuzz PRIVATE idcard_fuzz_core util Threads::Threads)
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${name}_fuzz)
  if(name STREQUAL frame_split)
    target_link_libraries(${name}_fuzz PRIVATE sim_reader)  # the independent splitter
  endif()
  if(name STREQUAL recording)
    # The reader under test instrumented; the rest of the simulated reader as it is.
    target_sources(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/sim/recording.cpp)
    target_link_libraries(${name}_fuzz PRIVATE sim_reader)
  endif()

  # Every seed and kept regression input once: a quick check that none of them fails.
  file(GLOB inputs CONFIGURE_DEPENDS ${IDCARD_FUZZ_DIR}/corpus/${name}/*
       ${IDCARD_FUZZ_DIR}/regressions/${name}/*)
  list(FILTER inputs EXCLUDE REGEX "/README[^/]*$")
  if(inputs)
    add_test(NAME fuzz.${name}.replay COMMAND ${name}_fuzz ${inputs})
    set_tests_properties(fuzz.${name}.replay PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endforeach()
