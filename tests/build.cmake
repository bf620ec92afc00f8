# The configuration itself: a machine without a package the build needs is told which to install.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME build_hints
    COMMAND ${IDCARD_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/build_hints.sh ${CMAKE_COMMAND}
            ${PROJECT_SOURCE_DIR})
  set_tests_properties(build_hints PROPERTIES LABELS build TIMEOUT 180)
endif()
