# The serial port and security-module exchange tests, and the simulated reader's own self-test.
# Each test case becomes its own CTest test (its own process, its own pseudo-terminal), so the
# few cases that wait out a real receive limit run side by side with everything else.

add_library(serial_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/serial_support.cpp)
target_include_directories(serial_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(serial_test_support PUBLIC sim_reader util Threads::Threads)

foreach(suite exchange held_line answer_bytes long_answer_nap descriptor_access quiet_write line_hold)
  add_executable(${suite}_test ${CMAKE_CURRENT_LIST_DIR}/${suite}_test.cpp)
  target_link_libraries(${suite}_test PRIVATE
    idcard_core serial_test_support sim_reader GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${suite}_test
    TEST_PREFIX "${suite}."
    PROPERTIES LABELS "${suite}" TIMEOUT 120)
endforeach()

# The serial port itself, by what it does: opening and setting the line, sending, a descriptor
# shared with others, receiving. All on the pseudo-terminal port of port_fixture.h.
foreach(part port_open send shared_descriptor receive)
  add_executable(${part}_test ${CMAKE_CURRENT_LIST_DIR}/${part}_test.cpp)
  target_link_libraries(${part}_test PRIVATE
    idcard_core serial_test_support sim_reader GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${part}_test TEST_PREFIX "serial." PROPERTIES LABELS serial TIMEOUT 120)
endforeach()

# The simulated reader's own test.
add_executable(sim_reader_test ${CMAKE_CURRENT_LIST_DIR}/sim_reader_test.cpp)
target_link_libraries(sim_reader_test PRIVATE sim_reader GTest::gtest GTest::gtest_main)
gtest_discover_tests(sim_reader_test TEST_PREFIX "sim." PROPERTIES LABELS "sim" TIMEOUT 120)
add_executable(recording_test ${CMAKE_CURRENT_LIST_DIR}/recording_test.cpp)
target_link_libraries(recording_test PRIVATE sim_reader GTest::gtest GTest::gtest_main)
gtest_discover_tests(recording_test TEST_PREFIX "sim." PROPERTIES LABELS "sim" TIMEOUT 60)
# The recording writer, the library's: read back by the simulated reader's reader.
add_executable(recording_writer_test ${CMAKE_CURRENT_LIST_DIR}/recording_writer_test.cpp)
target_link_libraries(recording_writer_test PRIVATE
  idcard_core sim_reader GTest::gtest GTest::gtest_main)
gtest_discover_tests(recording_writer_test TEST_PREFIX "serial." PROPERTIES LABELS serial TIMEOUT 60)

# The wake gate on a line slow to change: its own program, since it stands in front of ioctl.
add_executable(wake_gate_test ${CMAKE_CURRENT_LIST_DIR}/wake_gate_test.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/ioctl_front.cpp)
target_link_libraries(wake_gate_test PRIVATE
  idcard_core serial_test_support sim_reader ${CMAKE_DL_LIBS} GTest::gtest GTest::gtest_main)
gtest_discover_tests(wake_gate_test TEST_PREFIX "serial." PROPERTIES LABELS serial TIMEOUT 60)

# Bytes taken by another reader of the line between the wait and the read: its own program,
# since it stands in front of read.
add_executable(other_reader_test ${CMAKE_CURRENT_LIST_DIR}/other_reader_test.cpp)
target_link_libraries(other_reader_test PRIVATE
  idcard_core serial_test_support sim_reader ${CMAKE_DL_LIBS} GTest::gtest GTest::gtest_main)
gtest_discover_tests(other_reader_test TEST_PREFIX "serial." PROPERTIES LABELS serial TIMEOUT 60)

# Who else holds a line, looked for after a failed exchange.
add_executable(line_holders_test ${CMAKE_CURRENT_LIST_DIR}/line_holders_test.cpp)
target_link_libraries(line_holders_test PRIVATE idcard_core sim_reader GTest::gtest GTest::gtest_main)
gtest_discover_tests(line_holders_test TEST_PREFIX "serial." TEST_FILTER "-*.TheLookStopsAtItsBudget"
                     PROPERTIES LABELS serial TIMEOUT 60)
# The budget case fills /proc with descriptors: every other look made meanwhile (the holder
# notes of the tool's cases and of the Java tests) would stop at its budget too, so it runs alone.
add_test(NAME serial.LineHolders.TheLookStopsAtItsBudget
         COMMAND line_holders_test --gtest_filter=LineHolders.TheLookStopsAtItsBudget)
set_tests_properties(serial.LineHolders.TheLookStopsAtItsBudget PROPERTIES
                     LABELS serial TIMEOUT 60 RUN_SERIAL TRUE)

# System calls per exchange on every path, held to their budgets: counted with strace, which
# follows this machine's own system calls (not an emulator's, nor under the sanitizers' runtime).
if(NOT CMAKE_CROSSCOMPILING AND NOT IDCARD_ANY_SANITIZER)
  add_executable(call_budget_test ${CMAKE_CURRENT_LIST_DIR}/call_budget_test.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/fake_jni.cpp)
  target_include_directories(call_budget_test PRIVATE ${IDCARD_JNI_INCLUDE})
  target_link_libraries(call_budget_test PRIVATE IdentityCardUart sim_reader measure GTest::gtest)
  gtest_discover_tests(call_budget_test TEST_PREFIX "serial." PROPERTIES LABELS serial TIMEOUT 120)
endif()

# The fixed Java entry from several threads at once, through a JNI environment without a VM.
add_executable(fixed_entry_test ${CMAKE_CURRENT_LIST_DIR}/fixed_entry_test.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/fake_jni.cpp)
target_include_directories(fixed_entry_test PRIVATE ${IDCARD_JNI_INCLUDE})
target_link_libraries(fixed_entry_test PRIVATE IdentityCardUart sim_reader GTest::gtest
                                               GTest::gtest_main)
gtest_discover_tests(fixed_entry_test TEST_PREFIX "serial." PROPERTIES LABELS serial TIMEOUT 120)
