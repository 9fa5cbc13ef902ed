# audio-input-list on macOS: the devices read through CoreAudio's property calls, written by the
# portable report. Plain C++.
add_executable(audio-input-list
  ${CMAKE_CURRENT_LIST_DIR}/audio_input_list_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_audio_property_layer.cpp
)
target_include_directories(audio-input-list PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(audio-input-list PRIVATE
  input_list_core
  "-framework CoreAudio"
  "-framework CoreFoundation"
)
set_target_properties(audio-input-list PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TAVREL_BIN_DIR})
tavrel_warnings(audio-input-list)
