# Tests of the Java bridge through a real JVM: JUnit 5 tests run by the console launcher under
# -Xcheck:jni, with the simulated card reader (idcard-simreader) on pseudo-terminals, stand-in
# decoder libraries and a small JNI helper library of their own.

if(IDCARD_ANY_SANITIZER)
  # A JVM does not run under the sanitizers' runtime; the normal build runs these tests.
  message(STATUS "Java tests: not in a sanitizer build")
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  # The JVM here is the build machine's; the native tests cover the other processors.
  message(STATUS "Java tests: not in a cross build")
  return()
endif()

get_filename_component(IDCARD_JDK_BIN ${IDCARD_JAVAC_REAL} DIRECTORY)
find_program(IDCARD_JAVA java HINTS ${IDCARD_JDK_BIN} NO_DEFAULT_PATH)
find_file(IDCARD_JUNIT_LAUNCHER junit-platform-console-standalone.jar PATHS /usr/share/java)
if(NOT IDCARD_JAVA)
  idcard_missing_package(openjdk-17-jdk-headless "java next to ${IDCARD_JAVAC_REAL}")
endif()
if(NOT IDCARD_JUNIT_LAUNCHER)
  idcard_missing_package(junit5 "JUnit 5's console launcher (/usr/share/java/junit-platform-console-standalone.jar, for the Java tests; -DIDCARD_TESTS=OFF builds without them)")
endif()

set(IDCARD_JAVA_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/java)
set(IDCARD_JAVA_NATIVE_DIR ${CMAKE_CURRENT_BINARY_DIR}/java-native)
set(IDCARD_JAVA_CLASSES ${CMAKE_CURRENT_BINARY_DIR}/java-classes)

# ---- Native helpers -----------------------------------------------------------------------
# JNI helper of the tests; it uses the same liblog as the library, so it can catch its lines.
add_library(idcard_testjni SHARED ${IDCARD_JAVA_TEST_DIR}/native/test_jni.cpp)
target_include_directories(idcard_testjni PRIVATE ${IDCARD_JNI_INCLUDE} ${PROJECT_SOURCE_DIR})
target_link_libraries(idcard_testjni PRIVATE IdentityCardUart ${IDCARD_LIBLOG} ${CMAKE_DL_LIBS})
set_target_properties(idcard_testjni PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${IDCARD_JAVA_NATIVE_DIR})

# The rig's line for Java tests (tests/uart/): a guest's UART or adapter in the rig, a pty here.
add_library(idcard_rigjni SHARED ${IDCARD_JAVA_TEST_DIR}/native/rig_jni.cpp
                                 ${PROJECT_SOURCE_DIR}/tests/uart/reader_line.cpp)
target_include_directories(idcard_rigjni PRIVATE ${IDCARD_JNI_INCLUDE})
target_link_libraries(idcard_rigjni PRIVATE uart_rig_protocol)
set_target_properties(idcard_rigjni PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${IDCARD_JAVA_NATIVE_DIR})

# Stand-in decoder libraries, one source built once per behaviour.
set(IDCARD_DECODER_FIXTURES pattern status partial c_name)
foreach(kind ${IDCARD_DECODER_FIXTURES})
  add_library(decoder_${kind} MODULE ${IDCARD_JAVA_TEST_DIR}/native/decoder_fixture.cpp)
  string(TOUPPER ${kind} macro)
  target_compile_definitions(decoder_${kind} PRIVATE DECODER_${macro})
  set_target_properties(decoder_${kind} PROPERTIES
    PREFIX lib LIBRARY_OUTPUT_DIRECTORY ${IDCARD_JAVA_NATIVE_DIR})
  list(APPEND IDCARD_DECODER_TARGETS decoder_${kind})
endforeach()

# ---- Java classes -------------------------------------------------------------------------
file(GLOB_RECURSE IDCARD_JAVA_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/java/*.java ${IDCARD_JAVA_TEST_DIR}/src/*.java)
set(IDCARD_JAVA_STAMP ${CMAKE_CURRENT_BINARY_DIR}/java-classes.stamp)
add_custom_command(
  OUTPUT ${IDCARD_JAVA_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${IDCARD_JAVA_CLASSES}
  COMMAND ${Java_JAVAC_EXECUTABLE} -d ${IDCARD_JAVA_CLASSES} -cp ${IDCARD_JUNIT_LAUNCHER}
          -encoding UTF-8 --release 17 -Xlint:all -Werror ${IDCARD_JAVA_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E touch ${IDCARD_JAVA_STAMP}
  DEPENDS ${IDCARD_JAVA_SOURCES}
  COMMENT "Compiling the Java declarations and their JUnit tests"
  VERBATIM)
add_custom_target(idcard_java_tests ALL
  DEPENDS ${IDCARD_JAVA_STAMP} idcard_testjni idcard_rigjni ${IDCARD_DECODER_TARGETS} idcard-simreader
          IdentityCardUart IdentityCardUartSim)

# ---- CTest entries ------------------------------------------------------------------------
# idcard_java_test(NAME CLASS class [TIMEOUT s] [JVM option...] [WRAPPER cmd...]
#                  [RUNNER option...] [ENVIRONMENT var=value...] [LABELS label...])
# One JVM per entry, so entries that wait out real time limits run side by side.
function(idcard_java_test name)
  cmake_parse_arguments(T "" "CLASS;TIMEOUT" "JVM;WRAPPER;RUNNER;ENVIRONMENT;LABELS" ${ARGN})
  set(labels java ${T_LABELS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(jvm_args
    --jvm -Didcard.simreader=$<TARGET_FILE:idcard-simreader>
    --jvm -Didcard.fixtures=${IDCARD_JAVA_NATIVE_DIR})
  foreach(option ${T_JVM})
    list(APPEND jvm_args --jvm ${option})
  endforeach()
  add_test(NAME ${name}
    COMMAND ${T_WRAPPER} bash ${IDCARD_JAVA_TEST_DIR}/run_junit.sh
      --java ${IDCARD_JAVA}
      --launcher ${IDCARD_JUNIT_LAUNCHER}
      --classes ${IDCARD_JAVA_CLASSES}
      --library-path $<TARGET_FILE_DIR:IdentityCardUart>:$<TARGET_FILE_DIR:IdentityCardUartSim>:${IDCARD_JAVA_NATIVE_DIR}
      --log ${CMAKE_CURRENT_BINARY_DIR}/java-logs/${name}.log
      ${T_RUNNER} ${jvm_args}
      -- --select-class ${T_CLASS})
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77 ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()

set(zarn com.zarn.idCardUartDevice)
idcard_java_test(java_exchange CLASS ${zarn}.ExchangeTest)
idcard_java_test(java_exchange_null_arguments CLASS ${zarn}.NullArgumentsTest)
idcard_java_test(java_exchange_silent_reader CLASS ${zarn}.SilentReaderTest)
idcard_java_test(java_exchange_failure_log CLASS ${zarn}.FailureLogTest)
# While it fills /proc with descriptors every other look for holders would be cut: run alone.
idcard_java_test(java_exchange_holder_look_budget CLASS ${zarn}.HolderLookBudgetTest)
set_tests_properties(java_exchange_holder_look_budget PROPERTIES RUN_SERIAL TRUE)
idcard_java_test(java_exchange_concurrent CLASS ${zarn}.ConcurrentExchangeTest)
# The soak measures the process's memory: a heap of fixed size, touched up front, and no JIT
# compiler keep the JVM's own churn out of the figures.
idcard_java_test(java_exchange_soak CLASS ${zarn}.ExchangeSoakTest TIMEOUT 600
  JVM -Xms64m -Xmx64m -XX:+AlwaysPreTouch -Xint)
# File names are handed over as GB2312 bytes whatever the JVM's own file-name encoding is.
idcard_java_test(java_gb2312_path_ascii_locale CLASS ${zarn}.Gb2312PathTest
  ENVIRONMENT LC_ALL=C)
idcard_java_test(java_gb2312_path_utf8_locale CLASS ${zarn}.Gb2312PathTest
  ENVIRONMENT LC_ALL=C.UTF-8)
idcard_java_test(java_decoder CLASS ${zarn}.DecoderTest)
idcard_java_test(java_decoder_log_stderr CLASS ${zarn}.DecoderStderrLogTest)
idcard_java_test(java_decoder_during_exchange CLASS ${zarn}.DecoderDuringExchangeTest)
idcard_java_test(java_serial_send CLASS com.serial.zruart.SerialSendTest)
# Also a uart case: in the emulated-UART rig it runs on the machine's genuine /dev/ttyS0.
# The cable pulled during the exchange: in the rig's usb_java machine an FTDI adapter unplugged.
idcard_java_test(java_cable_pulled CLASS ${zarn}.CablePulledTest LABELS usb)
idcard_java_test(java_serial_ttyS0 CLASS com.serial.zruart.SerialOpenTest LABELS uart
  WRAPPER bash ${IDCARD_JAVA_TEST_DIR}/with_pty_as_ttyS0.sh $<TARGET_FILE:idcard-simreader> --)
# The declarations the documents show and the README's example programs, compiled and run as
# the README says.
idcard_java_test(java_readme CLASS idcardtest.ReadmeTest
  JVM -Didcard.root=${PROJECT_SOURCE_DIR} -Didcard.sources=${PROJECT_SOURCE_DIR}/java
      -Didcard.library=$<TARGET_FILE_DIR:IdentityCardUart>)
# The runner must notice what -Xcheck:jni reports; this entry makes it report something.
idcard_java_test(java_jni_check_noticed CLASS idcardtest.support.JniCheckProbeTest
  RUNNER --expect-jni-warning)
# The app's own API: a reader kept open.
idcard_java_test(java_reader CLASS ${zarn}.IdCardReaderTest)
idcard_java_test(java_reader_outcomes CLASS ${zarn}.ReaderOutcomeTest)
idcard_java_test(java_reader_close CLASS ${zarn}.ReaderCloseTest)
idcard_java_test(java_reader_cleaner CLASS ${zarn}.ReaderCleanerTest)
# The app developers' test kit (java/testing/) through its own JNI library.
# UTF-8 file names: a recording named beyond the Basic Multilingual Plane.
idcard_java_test(java_test_kit CLASS ${zarn}.SimulatedReaderTest TIMEOUT 180
  ENVIRONMENT LC_ALL=C.UTF-8)
idcard_java_test(java_test_kit_kinds CLASS ${zarn}.testing.AnswerKindsTest)
# The answer's bytes through the kit: bytes behind a frame, and an incomplete answer's bytes.
idcard_java_test(java_answer_bytes CLASS ${zarn}.AnswerBytesTest)
# Exclusive lines and speeds, without CAP_SYS_ADMIN as an app runs (root passes TIOCEXCL).
find_program(IDCARD_CAPSH capsh PATHS /usr/sbin /sbin)
if(NOT IDCARD_CAPSH)
  idcard_missing_package(libcap2-bin "capsh, to run tests without CAP_SYS_ADMIN")
endif()
set(IDCARD_WITHOUT_SYS_ADMIN ${IDCARD_CAPSH} --drop=cap_sys_admin -- -c "exec \"$0\" \"$@\"")
idcard_java_test(java_reader_options CLASS ${zarn}.ReaderOptionsTest
  WRAPPER ${IDCARD_WITHOUT_SYS_ADMIN})
# An app's recording of its own traffic (Options().record): the file, its bound, refusals, two
# readers at once, a process killed while it records; replayed alike by the kit (alone: its
# pauses are held to 20 ms); a full file system, a small tmpfs of its own (root only).
idcard_java_test(java_recording CLASS ${zarn}.RecordingTest)
idcard_java_test(java_recording_replay CLASS ${zarn}.RecordingReplayTest)
set_tests_properties(java_recording_replay PROPERTIES RUN_SERIAL TRUE)
set(IDCARD_SMALL_FS ${CMAKE_CURRENT_BINARY_DIR}/small-fs)
idcard_java_test(java_recording_full_disk CLASS ${zarn}.RecordingFullDiskTest
  JVM -Didcard.small_fs=${IDCARD_SMALL_FS}
  WRAPPER bash ${IDCARD_JAVA_TEST_DIR}/with_small_tmpfs.sh ${IDCARD_SMALL_FS} 16k --)
idcard_java_test(java_reader_soak CLASS ${zarn}.ReaderSoakTest TIMEOUT 600
  JVM -Xms64m -Xmx64m -XX:+AlwaysPreTouch -Xint)
