# Cases that mean something on a real serial driver (label uart): on a pseudo-terminal here, and
# on emulated UARTs in the rig's guests (tests/uart/, `bash tools/test.sh --uart`), whose host
# end is played by idcard-uart-reader.

set(IDCARD_UART_DIR ${CMAKE_CURRENT_LIST_DIR}/uart)

add_library(uart_rig_protocol STATIC ${IDCARD_UART_DIR}/rig_protocol.cpp)
target_include_directories(uart_rig_protocol PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(uart_rig_protocol PUBLIC sim_reader)

# The port listing of `idcard ports` too, to be held to the rig's real drivers.
add_executable(uart_test ${IDCARD_UART_DIR}/uart_test.cpp ${IDCARD_UART_DIR}/reader_line.cpp
                         ${PROJECT_SOURCE_DIR}/tools/port_list.cpp)
target_link_libraries(uart_test PRIVATE
  idcard_core uart_rig_protocol serial_test_support measure GTest::gtest GTest::gtest_main)
# The cases share the one line of a guest: `ctest -L uart` there runs them one after another.
# The cases named Figures... only print what the line costs (times): out of the pass, under the
# label figures (`ctest -L figures -V`; in the rig, IDCARD_UART_FIGURES=1).
gtest_discover_tests(uart_test TEST_PREFIX "uart." TEST_FILTER "-*.Figures*"
                     PROPERTIES LABELS uart TIMEOUT 120)
gtest_discover_tests(uart_test TEST_PREFIX "figures." TEST_FILTER "*.Figures*"
                     PROPERTIES LABELS figures TIMEOUT 120)

add_executable(idcard-uart-reader ${IDCARD_UART_DIR}/uart_reader_main.cpp)
target_link_libraries(idcard-uart-reader PRIVATE uart_rig_protocol)

# The cable pulled (label usb): in the rig's usb machine an emulated FTDI adapter unplugged
# through the emulator's monitor, here a pseudo-terminal whose reader hangs up.
add_executable(usb_test ${IDCARD_UART_DIR}/usb_test.cpp ${IDCARD_UART_DIR}/reader_line.cpp)
target_link_libraries(usb_test PRIVATE
  idcard_core uart_rig_protocol serial_test_support GTest::gtest GTest::gtest_main)
gtest_discover_tests(usb_test TEST_PREFIX "usb." PROPERTIES LABELS usb TIMEOUT 120)
