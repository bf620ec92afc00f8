# The test kit's bridge without a Java VM, on every processor the testing jar carries: where no
# JVM runs (a cross build under qemu-user) this is how the bridge is exercised.
if(NOT TARGET IdentityCardUartSim)
  return()  # a sanitizer build has no bridge
endif()
add_executable(kit_bridge_test ${CMAKE_CURRENT_LIST_DIR}/kit_bridge_test.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/fake_jni.cpp)
target_include_directories(kit_bridge_test PRIVATE ${IDCARD_JNI_INCLUDE} ${PROJECT_SOURCE_DIR})
target_compile_definitions(kit_bridge_test PRIVATE
  IDCARD_KIT_BRIDGE="$<TARGET_FILE:IdentityCardUartSim>")
target_link_libraries(kit_bridge_test PRIVATE GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
add_dependencies(kit_bridge_test IdentityCardUartSim)
gtest_discover_tests(kit_bridge_test TEST_PREFIX "kit." PROPERTIES LABELS sim TIMEOUT 60)
