# Loading a decoder library (label decoder): the path checked and loaded as one file. Its own
# program, since it stands in front of dlopen.

# The update of a decoder: another library, which writes 16 bytes 0x5A.
add_library(decoder_test_update MODULE ${CMAKE_CURRENT_LIST_DIR}/java/native/decoder_fixture.cpp)
target_compile_definitions(decoder_test_update PRIVATE DECODER_PARTIAL)

add_executable(decoder_load_test ${CMAKE_CURRENT_LIST_DIR}/decoder_load_test.cpp)
target_compile_definitions(decoder_load_test PRIVATE SAMPLE_DECODER="$<TARGET_FILE:sample_decoder>"
                                                   UPDATE="$<TARGET_FILE:decoder_test_update>")
target_link_libraries(decoder_load_test PRIVATE
  idcard_decoder serial_test_support ${CMAKE_DL_LIBS} GTest::gtest GTest::gtest_main)
add_dependencies(decoder_load_test sample_decoder decoder_test_update)
gtest_discover_tests(decoder_load_test PROPERTIES LABELS decoder TIMEOUT 60)
