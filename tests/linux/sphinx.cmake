# Tests of the offline recogniser: the language model builder, the converter to 16 kHz and the
# decoder over the built lighting model; and the word error rate on spoken instructions.
add_executable(sphinx_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_decoder_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_domain_check_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_lm_builder_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_lm_tool_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_model_manifest_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_model_spellings_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_out_of_memory_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_resampler_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_voice_profile_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/spoken_audio_test.cpp
)
# OpenSSL's memory, refused on demand for the models' digests (tests/support).
pkg_check_modules(TEST_CRYPTO REQUIRED libcrypto)
target_link_libraries(sphinx_tests PRIVATE tavrel_sphinx tavrel_lm_builder tavrel_pocketsphinx
                      ${TEST_CRYPTO_LINK_LIBRARIES} GTest::gtest_main)
target_include_directories(sphinx_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_include_directories(sphinx_tests SYSTEM PRIVATE ${TEST_CRYPTO_INCLUDE_DIRS})
target_compile_definitions(sphinx_tests PRIVATE
  TAVREL_TEST_SHARE_DIR="${CMAKE_BINARY_DIR}/share/tavrel-speech"
  TAVREL_LM_TOOL="$<TARGET_FILE:tavrel_lm_tool>")
tavrel_warnings(sphinx_tests)
add_dependencies(sphinx_tests tavrel_lighting_model)
gtest_discover_tests(sphinx_tests TEST_PREFIX "sphinx." DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 300)

# The decoder's level measurements on their own, without the library.
add_executable(sphinx_levels_tests ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_utterance_levels_test.cpp)
target_link_libraries(sphinx_levels_tests PRIVATE tavrel_utterance_levels GTest::gtest_main)
tavrel_warnings(sphinx_levels_tests)
gtest_discover_tests(sphinx_levels_tests TEST_PREFIX "sphinx." DISCOVERY_TIMEOUT 60)

# The judge of whether an utterance is a lighting instruction, on scores alone.
add_executable(sphinx_domain_judge_tests ${CMAKE_CURRENT_SOURCE_DIR}/sphinx_domain_judge_test.cpp)
target_link_libraries(sphinx_domain_judge_tests PRIVATE tavrel_domain_judge GTest::gtest_main)
tavrel_warnings(sphinx_domain_judge_tests)
gtest_discover_tests(sphinx_domain_judge_tests TEST_PREFIX "sphinx." DISCOVERY_TIMEOUT 60)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The build step that cuts the general model down, or takes another build's cut.
add_test(NAME sphinx.general_model_step
         COMMAND Python3::Interpreter -B ${CMAKE_CURRENT_SOURCE_DIR}/test_general_model_script.py)
set_tests_properties(sphinx.general_model_step PROPERTIES
  ENVIRONMENT "TAVREL_CMAKE=${CMAKE_COMMAND}" TIMEOUT 60)
set(_wer_dir ${CMAKE_CURRENT_SOURCE_DIR}/wer)
set(_instruction_lists ${_wer_dir}/instructions.txt ${_wer_dir}/dev_instructions.txt
                       ${_wer_dir}/unrelated.txt ${_wer_dir}/unrelated_dev.txt)
# The instructions, and the lists used while tuning, stay out of the sentence lists that the
# model's corpus takes as they are.
file(GLOB _corpus_sentence_lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/models/corpus/*.txt)
add_test(NAME sphinx.wer_instructions_unseen
         COMMAND Python3::Interpreter -B ${_wer_dir}/check_unseen.py
                 --sources ${_corpus_sentence_lists} --instructions ${_instruction_lists})

add_executable(sphinx_wer ${_wer_dir}/wer_main.cpp ${_wer_dir}/wer_conditions.cpp
                          ${_wer_dir}/wer_job.cpp ${_wer_dir}/wer_text.cpp)
target_link_libraries(sphinx_wer PRIVATE tavrel_sphinx tavrel_whisper_engine tavrel_written_form
                      Threads::Threads)
target_include_directories(sphinx_wer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# Piper's natural voices, which the set-up fetched (scripts/fetch_neural.sh), spoken by the set-up's
# Python; each line spoken once per build tree, kept in its cache.
set(TAVREL_PIPER_VOICES_DIR ${PROJECT_SOURCE_DIR}/.deps/models/piper-voices
    CACHE PATH "The natural voices of the tests, as the model hub serves them")
set(_piper_synthesis
  TAVREL_SETUP_PYTHON="${TAVREL_SETUP_PYTHON}"
  TAVREL_PIPER_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/voices/speak_piper.py"
  TAVREL_PIPER_VOICES="${TAVREL_PIPER_VOICES_DIR}"
  TAVREL_PIPER_PINS="${CMAKE_CURRENT_SOURCE_DIR}/voices/piper-voices.files"
  TAVREL_PIPER_CACHE="${CMAKE_BINARY_DIR}/tests/piper-speech")
target_compile_definitions(sphinx_wer PRIVATE ${_piper_synthesis})
tavrel_warnings(sphinx_wer)
# The same scoring for transcripts made elsewhere (bench/linux/neural_side_by_side.py).
add_executable(wer_score ${_wer_dir}/wer_score_main.cpp ${_wer_dir}/wer_text.cpp)
target_link_libraries(wer_score PRIVATE tavrel_written_form)
target_include_directories(wer_score PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
tavrel_warnings(wer_score)
add_test(NAME sphinx.piper_synthesis
         COMMAND Python3::Interpreter -B ${CMAKE_CURRENT_SOURCE_DIR}/voices/test_speak_piper.py)
set_tests_properties(sphinx.piper_synthesis PROPERTIES TIMEOUT 300 ENVIRONMENT
  "TAVREL_SETUP_PYTHON=${TAVREL_SETUP_PYTHON};TAVREL_PIPER_VOICES=${TAVREL_PIPER_VOICES_DIR}")
add_dependencies(sphinx_wer tavrel_lighting_model tavrel_neural_model)
# Nor do the enrolment prompts hold any of them.
add_test(NAME sphinx.enrolment_prompts_unseen
         COMMAND Python3::Interpreter -B ${_wer_dir}/check_unseen.py
                 --sources ${CMAKE_SOURCE_DIR}/programs/enrolment/prompts.txt
                 --instructions ${_instruction_lists})

# The word error rate of spoken instructions. Clean: each voice as it comes, with no profile, the
# stock en-us acoustic model hearing synthetic voices: espeak-ng's four formant voices at three
# speeds, the decoder's worst case, and festival's voices kal, ked (diphone) and slt (HTS), closer
# to natural speech; each engine's limit sits a little above the figure the tool reports, to guard
# it against regressions. Beside it the same lines in a room: noise floors of white and pink noise
# at 30 and 20 dB, a venue's rumble and hum at 10 dB, a medium room's reverberation; each every
# espeak-ng voice at the middle speed, a quarter of the lines, with its own limit a little above
# its reported figure.
# The final transcript comes from the final pass alone, which the search of the pass that follows
# the speech does not touch (its voice detection and statistics do): here that search is cut to
# the least, so that each utterance is in effect decoded once.
# The word error rate tests decode offline, as fast as the cores let them, and time nothing: their
# figures are the same on a busy machine as on an idle one. So they decode in the background, at
# the lowest priority (nice 19), on every core the process may run on: the tests beside them, above
# all those with real-time bounds, get a core as soon as they want one, and the decoders take what
# is left, which on two cores is most of it while the end-to-end tests wait for speech. They hold
# one of CTest's slots and the lock `tavrel_decoding`, so that only one decodes at a time and the
# other slots go to the rest of the suite; their COST (seconds on two cores) starts the longest
# first, also in a fresh build folder, which has no record of earlier runs. Their timeouts allow
# for a machine whose other slots keep every core busy the whole time.
find_program(TAVREL_NICE nice REQUIRED)
set(_background ${TAVREL_NICE} -n 19)
set(_decoding_in_background LABELS wer RESOURCE_LOCK tavrel_decoding)
set(_wer_command ${_background} $<TARGET_FILE:sphinx_wer>
                 --models ${CMAKE_BINARY_DIR}/share/tavrel-speech
                 --live-arg -topn=1 --live-arg -maxhmmpf=100 --live-arg -beam=1e-20
                 --live-arg -pbeam=1e-20 --live-arg -wbeam=1e-10)
if(NOT TAVREL_SANITIZE)
  add_test(NAME sphinx.word_error_rate
           COMMAND ${_wer_command} --instructions ${_wer_dir}/instructions.txt
                   --engines espeak,kal,ked,slt --max-wer 0.22
                   --max-wer-for kal=0.055 --max-wer-for ked=0.05 --max-wer-for slt=0.065
                   --conditions clean,white30,white20,pink30,pink20,venue10,reverb
                   --condition-every 4
                   --max-wer-for white30=0.105 --max-wer-for white20=0.135
                   --max-wer-for pink30=0.10 --max-wer-for pink20=0.105
                   --max-wer-for venue10=0.21 --max-wer-for reverb=0.31)
  # The development list, which every change of the models is decided on, guarded as well: a
  # quarter of its utterances, always the same ones.
  add_test(NAME sphinx.word_error_rate_development
           COMMAND ${_wer_command} --instructions ${_wer_dir}/dev_instructions.txt
                   --engines espeak,kal,ked,slt --every 4 --max-wer 0.195
                   --max-wer-for kal=0.03 --max-wer-for ked=0.03 --max-wer-for slt=0.03)
  # Ordinary sentences that are no lighting instructions, each voice at its middle speed: the
  # share that comes out as a sentence of the lighting grammar, which a host would act on, guarded
  # a little above the figure the tool reports (the aim is one in fifty; see docs/linux.md).
  add_test(NAME sphinx.unrelated_speech
           COMMAND ${_wer_command} --instructions ${_wer_dir}/unrelated.txt --unrelated
                   --engines espeak,kal,ked,slt --max-accepted 0.035)
  set_tests_properties(sphinx.word_error_rate PROPERTIES ${_decoding_in_background}
                       COST 375 TIMEOUT 1800)
  set_tests_properties(sphinx.word_error_rate_development PROPERTIES ${_decoding_in_background}
                       COST 150 TIMEOUT 1200)
  set_tests_properties(sphinx.unrelated_speech PROPERTIES ${_decoding_in_background}
                       COST 95 TIMEOUT 1200)

  # The neural engine on piper's natural voices, each line spoken once per build tree and kept,
  # decoded as the recogniser's worker feeds it: the test list, a quarter of the development list
  # (always the same utterances), and the ordinary sentences. Each limit sits a little above the
  # figure the tool reports, with room for a word or two more: the final words can differ with the
  # pace at which the partial passes before them ran. In the background with the same lock as
  # pocketsphinx's, so that only one decodes at a time; a fresh build tree speaks the lines first
  # (a few minutes on one core for each voice, side by side with the decoding). COST: seconds on
  # two cores.
  set(_neural_wer_command ${_background} $<TARGET_FILE:sphinx_wer> --engine neural
                          --models ${CMAKE_BINARY_DIR}/share/tavrel-speech
                          --engines cori,john,ljspeech)
  add_test(NAME neural.word_error_rate
           COMMAND ${_neural_wer_command} --instructions ${_wer_dir}/instructions.txt
                   --max-wer-for cori=0.11 --max-wer-for john=0.06
                   --max-wer-for ljspeech=0.045)
  add_test(NAME neural.word_error_rate_development
           COMMAND ${_neural_wer_command} --instructions ${_wer_dir}/dev_instructions.txt
                   --every 4 --max-wer-for cori=0.07 --max-wer-for john=0.07
                   --max-wer-for ljspeech=0.035)
  add_test(NAME neural.unrelated_speech
           COMMAND ${_neural_wer_command} --instructions ${_wer_dir}/unrelated.txt --unrelated
                   --max-accepted 0.01)
  set_tests_properties(neural.word_error_rate neural.word_error_rate_development
                       neural.unrelated_speech PROPERTIES ${_decoding_in_background} TIMEOUT 2400)
  set_tests_properties(neural.word_error_rate PROPERTIES COST 165)
  set_tests_properties(neural.word_error_rate_development PROPERTIES COST 105)
  set_tests_properties(neural.unrelated_speech PROPERTIES COST 155)
else()
  # The library's decoding is not instrumented, but a sanitizer build still takes longer for the
  # rest: a sixth of the clean utterances, always the same ones.
  add_test(NAME sphinx.word_error_rate
           COMMAND ${_wer_command} --instructions ${_wer_dir}/instructions.txt --every 6
                   --max-wer 0.23)
  set_tests_properties(sphinx.word_error_rate PROPERTIES ${_decoding_in_background}
                       COST 45 TIMEOUT 600)
endif()

# Decoding hundreds of utterances under a sanitizer takes far too long; the enrolled figures are
# measured on the optimised build only, and so is the enrolment tool, which holds no code of ours
# in C++.
if(NOT TAVREL_SANITIZE)
  # Each voice enrolled first, in a whole guided session of the enrolment tool that hears the
  # prompts through a private sound server.
  set(_profiles ${CMAKE_CURRENT_BINARY_DIR}/voice-profiles)
  add_test(NAME sphinx.enrol_voices
           COMMAND Python3::Interpreter -B ${_wer_dir}/enrol_voices.py
                   --enrol ${TAVREL_BIN_DIR}/speech-enrol --out ${_profiles})
  # Four voices are enrolled at once. Their sessions hear the prompts in real time, at normal
  # priority; the adaptation that follows runs at the lowest, like the decoding tests. It holds
  # one slot and starts first (COST), so on two cores it records beside the first decoding test
  # alone, which gives way to it.
  set_tests_properties(sphinx.enrol_voices PROPERTIES FIXTURES_SETUP enrolled_voices COST 400
                       TIMEOUT 1200 ENVIRONMENT TAVREL_BIN_DIR=${TAVREL_BIN_DIR})
  add_test(NAME sphinx.word_error_rate_enrolled
           COMMAND ${_wer_command} --instructions ${_wer_dir}/instructions.txt --profiles ${_profiles} --max-wer 0.03)
  set_tests_properties(sphinx.word_error_rate_enrolled PROPERTIES FIXTURES_REQUIRED enrolled_voices)
  set_tests_properties(sphinx.word_error_rate_enrolled PROPERTIES ${_decoding_in_background}
                       COST 115 TIMEOUT 1200)

  add_test(NAME sphinx.enrolment_tool
           COMMAND Python3::Interpreter -B
                   ${CMAKE_CURRENT_SOURCE_DIR}/enrolment/test_speech_enrol.py -v)
  set_tests_properties(sphinx.enrolment_tool PROPERTIES
                       ENVIRONMENT TAVREL_BIN_DIR=${TAVREL_BIN_DIR} TIMEOUT 300)
endif()
