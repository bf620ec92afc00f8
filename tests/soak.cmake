# The project's soak (tests/soak/): seeded random faults on many pseudo-terminals at once, each
# outcome held to the contract, memory, descriptors and threads held flat. idcard-soak drives
# the C names; the Java soak IdCardReader and the fixed entry. Label soak, left out of the whole
# suite's run: CI runs a short soak as a step of its own, tools/soak.sh a long one.

add_library(soak_core STATIC soak/plan.cpp soak/peer.cpp soak/resources.cpp)
target_include_directories(soak_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(soak_core PUBLIC sim_reader)

add_executable(idcard-soak soak/soak_main.cpp)
target_link_libraries(idcard-soak PRIVATE soak_core IdentityCardUart)

if(IDCARD_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()  # a step of the host's CI: no JVM runs here, and emulated timing is not the soak's
endif()
# IDCARD_SOAK_SECONDS sets the length of CI's short run; each run draws a new seed, printed first
# (IDCARD_SOAK_SEED sets it).
set(IDCARD_SOAK_RUNNER ${PROJECT_SOURCE_DIR}/tests/soak/run_entry.sh)
add_test(NAME soak_c COMMAND bash ${IDCARD_SOAK_RUNNER} $<TARGET_FILE:idcard-soak> --lines 18)
set_tests_properties(soak_c PROPERTIES LABELS soak TIMEOUT 400)

add_library(idcard_soakjni SHARED soak/soak_jni.cpp)
target_include_directories(idcard_soakjni PRIVATE ${IDCARD_JNI_INCLUDE})
target_link_libraries(idcard_soakjni PRIVATE soak_core ${IDCARD_LIBLOG})
set(IDCARD_SOAK_NATIVE_DIR ${CMAKE_CURRENT_BINARY_DIR}/soak-native)
set_target_properties(idcard_soakjni PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${IDCARD_SOAK_NATIVE_DIR})

file(GLOB_RECURSE IDCARD_SOAK_JAVA_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/java/com/*.java ${CMAKE_CURRENT_SOURCE_DIR}/soak/java/*.java)
set(IDCARD_SOAK_CLASSES ${CMAKE_CURRENT_BINARY_DIR}/soak-classes)
add_custom_command(
  OUTPUT ${IDCARD_SOAK_CLASSES}.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${IDCARD_SOAK_CLASSES}
  COMMAND ${Java_JAVAC_EXECUTABLE} -d ${IDCARD_SOAK_CLASSES} -encoding UTF-8 --release 17
          -Xlint:all -Werror ${IDCARD_SOAK_JAVA_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E touch ${IDCARD_SOAK_CLASSES}.stamp
  DEPENDS ${IDCARD_SOAK_JAVA_SOURCES}
  COMMENT "Compiling the Java soak"
  VERBATIM)
add_custom_target(idcard_soak_java ALL DEPENDS ${IDCARD_SOAK_CLASSES}.stamp idcard_soakjni IdentityCardUart)

# The JVM's heap fixed and touched up front, so what the soak samples is the library's and the
# JNI's memory, not the collector's.
get_filename_component(IDCARD_SOAK_JDK_BIN ${IDCARD_JAVAC_REAL} DIRECTORY)
find_program(IDCARD_SOAK_JAVA java HINTS ${IDCARD_SOAK_JDK_BIN} NO_DEFAULT_PATH)
set(IDCARD_SOAK_JVM ${IDCARD_SOAK_JAVA} -Xcheck:jni -Xms64m -Xmx64m -XX:+AlwaysPreTouch
  -Djava.library.path=$<TARGET_FILE_DIR:IdentityCardUart>:${IDCARD_SOAK_NATIVE_DIR}
  -cp ${IDCARD_SOAK_CLASSES} idcardtest.soak.JavaSoak)
add_test(NAME soak_java COMMAND bash ${IDCARD_SOAK_RUNNER} ${IDCARD_SOAK_JVM} --lines 12)
set_tests_properties(soak_java PROPERTIES LABELS soak TIMEOUT 400)
# For tools/soak.sh: the command line of the Java soak in this build.
string(REPLACE ";" " " IDCARD_SOAK_JVM_WORDS "${IDCARD_SOAK_JVM}")
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/soak-java-command.txt CONTENT "${IDCARD_SOAK_JVM_WORDS}\n")
