add_test(NAME library_exports
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:IdentityCardUart>
          ${PROJECT_SOURCE_DIR}/libIdentityCardUart.map)
