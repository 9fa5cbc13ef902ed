# Tests of the Linux backend of speech-transcriber: main loop, facilities, sample ring and the
# offline recogniser's adapter. The end-to-end runs against a private sound server live in e2e/.
add_executable(linux_backend_tests
  backend_facilities_test.cpp
  backend_main_loop_test.cpp
  backend_pulse_connection_test.cpp
  backend_recognizer_test.cpp
  backend_recognizer_threads_test.cpp
  backend_sample_ring_test.cpp
  standard_descriptors_test.cpp
)
# OpenSSL's memory, refused on demand for the models' digests (tests/support).
pkg_check_modules(BACKEND_TEST_CRYPTO REQUIRED libcrypto)
target_link_libraries(linux_backend_tests PRIVATE tavrel_transcriber_linux tavrel_written_form
                                                  tavrel_standard_error
                                                  ${BACKEND_TEST_CRYPTO_LINK_LIBRARIES}
                                                  GTest::gtest_main)
target_include_directories(linux_backend_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_include_directories(linux_backend_tests SYSTEM PRIVATE ${BACKEND_TEST_CRYPTO_INCLUDE_DIRS})
target_compile_definitions(linux_backend_tests PRIVATE
  TAVREL_TEST_SHARE_DIR="${CMAKE_BINARY_DIR}/share/tavrel-speech")
tavrel_warnings(linux_backend_tests)
gtest_discover_tests(linux_backend_tests TEST_PREFIX "linux." DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 300)
add_dependencies(linux_backend_tests tavrel_lighting_model)

# Counts allocations per thread, so it lives in a binary of its own.
add_executable(linux_backend_audio_thread_test backend_audio_thread_test.cpp)
target_link_libraries(linux_backend_audio_thread_test PRIVATE tavrel_transcriber_linux
                                                              GTest::gtest_main)
tavrel_warnings(linux_backend_audio_thread_test)
target_include_directories(linux_backend_audio_thread_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
# GCC pairs the replaced operator delete's free() with inlined new-expressions and warns.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(linux_backend_audio_thread_test PRIVATE -Wno-mismatched-new-delete)
endif()
gtest_discover_tests(linux_backend_audio_thread_test TEST_PREFIX "linux." DISCOVERY_TIMEOUT 60)

# The capture engine's audio thread against a private sound server: run by
# tests/e2e/test_capture_audio_thread.py, which starts the server, and not on its own.
add_executable(linux_capture_audio_thread_test capture_audio_thread_test.cpp)
target_link_libraries(linux_capture_audio_thread_test PRIVATE tavrel_transcriber_linux
                                                              GTest::gtest_main)
tavrel_warnings(linux_capture_audio_thread_test)
target_include_directories(linux_capture_audio_thread_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(linux_capture_audio_thread_test PRIVATE -Wno-mismatched-new-delete)
endif()

# What every capture engine promises, over the simulator's engine and the libpulse one. The
# simulator's rows run here; the libpulse rows need a private server and are run by
# tests/e2e/test_capture_contract.py. Counts allocations per thread, so it is a binary of its own.
add_executable(linux_capture_contract_test capture_contract_test.cpp)
target_link_libraries(linux_capture_contract_test PRIVATE tavrel_transcriber_linux transcriber_sim
                                                          GTest::gtest_main)
tavrel_warnings(linux_capture_contract_test)
target_include_directories(linux_capture_contract_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(linux_capture_contract_test PRIVATE -Wno-mismatched-new-delete)
endif()
gtest_discover_tests(linux_capture_contract_test TEST_PREFIX "linux." TEST_FILTER "*/sim"
                     DISCOVERY_TIMEOUT 60)

# What every recognition engine promises, over each engine's real loader and the models in the
# build tree, through the recogniser the core uses. Its cases decode, so they hold the decoding
# lock as the word error rate tests do; the one that times the final against the end of audio
# streamed at the real pace is a timing test besides.
add_executable(linux_recognition_contract_test recognition_contract_test.cpp
                                               ${CMAKE_CURRENT_SOURCE_DIR}/wer/wer_text.cpp)
target_link_libraries(linux_recognition_contract_test PRIVATE tavrel_transcriber_linux
                      tavrel_lighting_grammar ${BACKEND_TEST_CRYPTO_LINK_LIBRARIES}
                      GTest::gtest_main)
target_include_directories(linux_recognition_contract_test PRIVATE
                           ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_CURRENT_SOURCE_DIR}/wer)
target_include_directories(linux_recognition_contract_test SYSTEM PRIVATE
                           ${BACKEND_TEST_CRYPTO_INCLUDE_DIRS})
target_compile_definitions(linux_recognition_contract_test PRIVATE
  TAVREL_TEST_SHARE_DIR="${CMAKE_BINARY_DIR}/share/tavrel-speech")
tavrel_warnings(linux_recognition_contract_test)
add_dependencies(linux_recognition_contract_test tavrel_lighting_model tavrel_neural_model)
# A build without the neural model (the ThreadSanitizer build, see the top-level CMakeLists.txt)
# runs the pocketsphinx rows alone. The recogniser's threads are the same for both engines.
set(_contract_engine "")
if(NOT TAVREL_WITH_NEURAL_MODEL)
  set(_contract_engine "/pocketsphinx")
endif()
gtest_discover_tests(linux_recognition_contract_test TEST_PREFIX "linux." DISCOVERY_TIMEOUT 60
                     TEST_FILTER "*${_contract_engine}-*RealTime*"
                     PROPERTIES TIMEOUT 300 ${_decoding_in_background}
                                ENVIRONMENT "TAVREL_SANITIZE=${TAVREL_SANITIZE}")
gtest_discover_tests(linux_recognition_contract_test TEST_PREFIX "linux." DISCOVERY_TIMEOUT 60
                     TEST_FILTER "*RealTime*${_contract_engine}"
                     PROPERTIES TIMEOUT 120 LABELS "wer;timing" RESOURCE_LOCK tavrel_decoding
                                ENVIRONMENT "TAVREL_SANITIZE=${TAVREL_SANITIZE}")
