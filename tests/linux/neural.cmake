# Tests of the neural engine: its text handling without the model, and its decoder over the
# model the build converts.
add_executable(neural_words_tests ${CMAKE_CURRENT_SOURCE_DIR}/neural_spoken_words_test.cpp)
target_link_libraries(neural_words_tests PRIVATE tavrel_neural_words tavrel_written_form
                      GTest::gtest_main)
target_compile_definitions(neural_words_tests PRIVATE
  TAVREL_SPELLINGS_MAP="${CMAKE_SOURCE_DIR}/models/corpus/spellings.map")
tavrel_warnings(neural_words_tests)
gtest_discover_tests(neural_words_tests TEST_PREFIX "neural." DISCOVERY_TIMEOUT 60)

# The decoder's choice of passes under a feed of slices, over passes that stand in for the model.
add_executable(neural_decoder_tests ${CMAKE_CURRENT_SOURCE_DIR}/neural_decoder_test.cpp)
target_link_libraries(neural_decoder_tests PRIVATE tavrel_whisper_engine GTest::gtest_main)
tavrel_warnings(neural_decoder_tests)
gtest_discover_tests(neural_decoder_tests TEST_PREFIX "neural." DISCOVERY_TIMEOUT 60)

if(TAVREL_WITH_NEURAL_MODEL)
  # The decoder over the built model: spoken instructions, noise, damaged models and the automatic
  # choice of engine. They decode, so they hold the decoding lock as the word error rate tests do.
  add_executable(neural_model_tests ${CMAKE_CURRENT_SOURCE_DIR}/neural_model_test.cpp)
  target_link_libraries(neural_model_tests PRIVATE tavrel_transcriber_linux tavrel_whisper_engine
                        tavrel_written_form GTest::gtest_main)
  target_compile_definitions(neural_model_tests PRIVATE
    TAVREL_TEST_SHARE_DIR="${CMAKE_BINARY_DIR}/share/tavrel-speech")
  tavrel_warnings(neural_model_tests)
  add_dependencies(neural_model_tests tavrel_neural_model tavrel_lighting_model)
  gtest_discover_tests(neural_model_tests TEST_PREFIX "neural." DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ${_decoding_in_background})
endif()
