# audio-input-list on Linux: the sound server's sources (libpulse) as device values, and the
# program over the portable report.
add_library(input_list_pulse STATIC ${CMAKE_CURRENT_LIST_DIR}/pulse_source_list.cpp)
target_include_directories(input_list_pulse PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(input_list_pulse PUBLIC input_list_core PkgConfig::PULSE)
tavrel_warnings(input_list_pulse)

add_executable(audio-input-list ${CMAKE_CURRENT_LIST_DIR}/input_list_main.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/standard_error.cpp)
target_link_libraries(audio-input-list PRIVATE input_list_pulse)
set_target_properties(audio-input-list PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TAVREL_BIN_DIR})
tavrel_warnings(audio-input-list)
