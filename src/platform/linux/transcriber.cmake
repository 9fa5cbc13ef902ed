# speech-transcriber on Linux: the backend library (main loop, libpulse capture, the offline
# recogniser's adapter) and the program over the portable core.
add_library(tavrel_transcriber_linux STATIC
  ${CMAKE_CURRENT_LIST_DIR}/general_facilities.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offline_recognizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_connection.cpp
)
target_include_directories(tavrel_transcriber_linux PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrel_transcriber_linux PUBLIC transcriber_core tavrel_sphinx
                                                      PkgConfig::PULSE Threads::Threads)
target_link_libraries(tavrel_transcriber_linux PRIVATE tavrel_written_form)
tavrel_warnings(tavrel_transcriber_linux)

add_executable(speech-transcriber ${CMAKE_CURRENT_LIST_DIR}/speech_transcriber_main.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/standard_error.cpp)
target_link_libraries(speech-transcriber PRIVATE tavrel_transcriber_linux)
set_target_properties(speech-transcriber PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TAVREL_BIN_DIR})
tavrel_warnings(speech-transcriber)

# The program finds its language model in ../share/tavrel-speech next to bin/; the model's own
# rules live with its sources (models/), read after this file.
add_dependencies(speech-transcriber tavrel_lighting_model)
