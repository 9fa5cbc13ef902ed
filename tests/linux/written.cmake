# The written form of transcripts on its own, without the library.
add_executable(written_form_tests ${CMAKE_CURRENT_SOURCE_DIR}/written_form_test.cpp)
target_link_libraries(written_form_tests PRIVATE tavrel_written_form GTest::gtest_main)
tavrel_warnings(written_form_tests)
gtest_discover_tests(written_form_tests TEST_PREFIX "linux." DISCOVERY_TIMEOUT 60)

# The word error rate's scorer, which reads transcripts through the written form.
add_executable(wer_text_tests ${CMAKE_CURRENT_SOURCE_DIR}/wer/wer_text_test.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/wer/wer_text.cpp)
target_include_directories(wer_text_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(wer_text_tests PRIVATE tavrel_written_form GTest::gtest_main)
tavrel_warnings(wer_text_tests)
gtest_discover_tests(wer_text_tests TEST_PREFIX "sphinx." DISCOVERY_TIMEOUT 60)
