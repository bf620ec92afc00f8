add_test(NAME library_exports
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:IdentityCardUart>
          ${PROJECT_SOURCE_DIR}/libIdentityCardUart.map)
# The library's link carries no C++ runtime: a planted use of one fails it.
add_test(NAME library_link_refuses_cxx_runtime
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/link/stray_runtime.sh
          ${CMAKE_CURRENT_BINARY_DIR}/stray_runtime
          -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
