# speech-enrol-record: the recorder and decoder that the voice enrolment tool drives. It records
# through the same capture engine and voice check as speech-transcriber.
add_executable(speech-enrol-record ${CMAKE_CURRENT_LIST_DIR}/enrol_record_main.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/enrol_record_wav.cpp)
target_link_libraries(speech-enrol-record PRIVATE tavrel_transcriber_linux tavrel_sphinx)
set_target_properties(speech-enrol-record PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TAVREL_BIN_DIR})
tavrel_warnings(speech-enrol-record)
