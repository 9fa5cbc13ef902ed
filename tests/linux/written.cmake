# The written form of transcripts on its own, without the library.
add_executable(written_form_tests ${CMAKE_CURRENT_SOURCE_DIR}/written_form_test.cpp)
target_link_libraries(written_form_tests PRIVATE tavrel_written_form GTest::gtest_main)
tavrel_warnings(written_form_tests)
gtest_discover_tests(written_form_tests TEST_PREFIX "linux." DISCOVERY_TIMEOUT 60)
