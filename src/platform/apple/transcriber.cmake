# speech-transcriber on macOS: Objective-C++ adapters over Speech, AVFAudio and dispatch, the
# portable core, and the property list embedded in the executable.
include(${PROJECT_SOURCE_DIR}/cmake/apple_plist.cmake)

enable_language(OBJCXX)
# The Objective-C++ sources take the project-wide C++ flags too, the sanitizers among them.
string(APPEND CMAKE_OBJCXX_FLAGS " ${CMAKE_CXX_FLAGS}")

add_executable(speech-transcriber
  ${CMAKE_CURRENT_LIST_DIR}/audio_framework.mm
  ${CMAKE_CURRENT_LIST_DIR}/main_loop.mm
  ${CMAKE_CURRENT_LIST_DIR}/permissions.mm
  ${CMAKE_CURRENT_LIST_DIR}/speech_framework.mm
  ${CMAKE_CURRENT_LIST_DIR}/speech_transcriber_main.mm
  ${CMAKE_CURRENT_LIST_DIR}/system.mm
)
target_include_directories(speech-transcriber PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(speech-transcriber PRIVATE -fobjc-arc)
target_link_libraries(speech-transcriber PRIVATE
  transcriber_core
  "-framework Speech"
  "-framework AVFoundation"
  "-framework AVFAudio"
  "-framework CoreFoundation"
  "-framework Foundation"
)
set_target_properties(speech-transcriber PROPERTIES
  OBJCXX_STANDARD 20
  OBJCXX_STANDARD_REQUIRED ON
  OBJCXX_EXTENSIONS OFF
  RUNTIME_OUTPUT_DIRECTORY ${TAVREL_BIN_DIR}
)
tavrel_warnings(speech-transcriber)

set(TAVREL_INFO_PLIST ${CMAKE_CURRENT_BINARY_DIR}/speech-transcriber-Info.plist)
tavrel_generate_info_plist(${TAVREL_INFO_PLIST})
tavrel_embed_info_plist(speech-transcriber ${TAVREL_INFO_PLIST})
