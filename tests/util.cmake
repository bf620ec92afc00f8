# Hex text, byte strings, comparison, pattern search, CRC-16 (label util); board frames and the
# voice test (label board); the frame rules of frames/ (label frames).

add_executable(util_test util_test.cpp)
target_link_libraries(util_test PRIVATE idcard_core GTest::gtest_main)
gtest_discover_tests(util_test PROPERTIES LABELS util)

add_executable(board_test board_test.cpp)
target_link_libraries(board_test PRIVATE idcard_core sim_reader GTest::gtest_main)
gtest_discover_tests(board_test
  TEST_FILTER "-VoiceTestTimeout.*"
  PROPERTIES LABELS board TIMEOUT 60)
# The voice tests that wait out the 5-second answer limit: each is its own CTest test on its own
# pseudo-terminal, so `ctest -j` runs them side by side. One label only (this CMake passes
# PROPERTIES through as a flat list); `ctest -L board` still selects them, `-LE slow` leaves them.
gtest_discover_tests(board_test
  TEST_FILTER "VoiceTestTimeout.*"
  PROPERTIES LABELS board-slow TIMEOUT 60)

add_executable(frame_rules_test frame_rules_test.cpp)
target_link_libraries(frame_rules_test PRIVATE idcard_core sim_reader GTest::gtest_main)
gtest_discover_tests(frame_rules_test TEST_PREFIX "frames." PROPERTIES LABELS frames)
