# Speed of the offline recogniser (decoder and converter to 16 kHz), over the built model.
add_executable(sphinx_bench ${CMAKE_CURRENT_LIST_DIR}/sphinx_decoder_bench.cpp)
target_link_libraries(sphinx_bench PRIVATE tavrel_sphinx benchmark::benchmark)
target_include_directories(sphinx_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/linux)
target_compile_definitions(sphinx_bench PRIVATE
  TAVREL_BENCH_SHARE_DIR="${CMAKE_BINARY_DIR}/share/tavrel-speech")
tavrel_warnings(sphinx_bench)
add_dependencies(sphinx_bench tavrel_lighting_model)
