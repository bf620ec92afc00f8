# The fixed Java entry on many lines at once against one line's rate, in one run. Run:
# <build>/bench/fixed_lines_bench
add_executable(fixed_lines_bench ${CMAKE_CURRENT_LIST_DIR}/fixed_lines_bench.cpp
                                 ${PROJECT_SOURCE_DIR}/tests/fake_jni.cpp)
target_include_directories(fixed_lines_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${IDCARD_JNI_INCLUDE})
target_link_libraries(fixed_lines_bench PRIVATE IdentityCardUart sim_reader)
