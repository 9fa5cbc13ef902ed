# Tests of the offline recogniser: the language model builder, the converter to 16 kHz and the
# decoder over the built lighting model; and the word error rate on spoken instructions.
add_executable(sphinx_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_decoder_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_lm_builder_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_resampler_test.cpp
)
target_link_libraries(sphinx_tests PRIVATE tavrel_sphinx tavrel_lm_builder GTest::gtest_main)
target_compile_definitions(sphinx_tests PRIVATE
  TAVREL_TEST_SHARE_DIR="${CMAKE_BINARY_DIR}/share/tavrel-speech")
tavrel_warnings(sphinx_tests)
add_dependencies(sphinx_tests tavrel_lighting_model)
gtest_discover_tests(sphinx_tests TEST_PREFIX "sphinx." DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 300)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_wer_dir ${CMAKE_CURRENT_SOURCE_DIR}/wer)
# The instructions, and the list used while tuning, stay out of the model's sources.
add_test(NAME sphinx.wer_instructions_unseen
         COMMAND Python3::Interpreter -B ${_wer_dir}/check_unseen.py ${TAVREL_LIGHTING_CORPUS}
                 ${_wer_dir}/instructions.txt ${_wer_dir}/dev_instructions.txt)

add_executable(sphinx_wer ${_wer_dir}/wer_main.cpp ${_wer_dir}/wer_text.cpp)
target_link_libraries(sphinx_wer PRIVATE tavrel_sphinx Threads::Threads)
tavrel_warnings(sphinx_wer)
add_dependencies(sphinx_wer tavrel_lighting_model)
# Decoding hundreds of utterances under a sanitizer takes far too long; the figure is measured on
# the optimised build only. The aim is 10%; with the stock en-us acoustic model on synthetic
# voices the whole set measures 19.3% today, so the limit here guards that figure against
# regressions while the table shows where it stands.
if(NOT TAVREL_SANITIZE)
  add_test(NAME sphinx.word_error_rate
           COMMAND sphinx_wer --instructions ${_wer_dir}/instructions.txt
                   --models ${CMAKE_BINARY_DIR}/share/tavrel-speech --max-wer 0.22)
  # It decodes on every core, so it runs alone: beside it, the timing of the end-to-end tests
  # would measure the machine's load.
  set_tests_properties(sphinx.word_error_rate PROPERTIES LABELS wer TIMEOUT 300 RUN_SERIAL TRUE)
endif()
