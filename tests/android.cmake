# The Android build's own parts that run on the build machine: the stub generator's rules, and
# the toolchain file for every ABI of tools/android/facts.txt. The Android build itself and the
# checks of its AAR run in CI (.ci/run), over the platform files.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(IDCARD_PYTHON python3 REQUIRED)
  add_test(NAME android_stubgen
    COMMAND ${IDCARD_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/android/stubgen_test.py)
  add_test(NAME android_abis_configure
    COMMAND ${IDCARD_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/android/abi_configure.sh ${CMAKE_COMMAND}
            ${CMAKE_CURRENT_BINARY_DIR}/android_abis)
  set_tests_properties(android_stubgen android_abis_configure PROPERTIES LABELS android TIMEOUT 120)
  set_tests_properties(android_abis_configure PROPERTIES SKIP_RETURN_CODE 77)
endif()
