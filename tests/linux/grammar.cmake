# The lighting grammar as a recogniser, on its own: a fixture grammar and the real one, each
# beside what the corpus generator makes of it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_executable(sphinx_grammar_tests ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_lighting_grammar_test.cpp)
target_link_libraries(sphinx_grammar_tests PRIVATE tavrel_lighting_grammar GTest::gtest_main)
target_compile_definitions(sphinx_grammar_tests PRIVATE
  TAVREL_PYTHON="${Python3_EXECUTABLE}"
  TAVREL_CORPUS_GENERATOR="${CMAKE_SOURCE_DIR}/models/generate_corpus.py"
  TAVREL_LIGHTING_GRAMMAR="${CMAKE_SOURCE_DIR}/models/corpus/lighting.grammar")
tavrel_warnings(sphinx_grammar_tests)
gtest_discover_tests(sphinx_grammar_tests TEST_PREFIX "sphinx." DISCOVERY_TIMEOUT 60)
