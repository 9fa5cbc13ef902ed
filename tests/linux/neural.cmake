# Tests of the neural engine: its text handling without the model, and its decoder over the
# model the build converts.
add_executable(neural_words_tests ${CMAKE_CURRENT_SOURCE_DIR}/neural_spoken_words_test.cpp)
target_link_libraries(neural_words_tests PRIVATE tavrel_neural_words tavrel_written_form
                      GTest::gtest_main)
target_compile_definitions(neural_words_tests PRIVATE
  TAVREL_SPELLINGS_MAP="${CMAKE_SOURCE_DIR}/models/corpus/spellings.map")
tavrel_warnings(neural_words_tests)
gtest_discover_tests(neural_words_tests TEST_PREFIX "neural." DISCOVERY_TIMEOUT 60)
