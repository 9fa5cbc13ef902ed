# The property list that speech-transcriber carries inside its executable, and the link option
# that puts it there. A single-file tool has no bundle, so the system reads its metadata and the
# texts of the permission prompts from the __info_plist section of the __TEXT segment.
#
# Nothing here needs an Apple toolchain: the generation runs on every platform, so the test suite
# can check the file and the option everywhere, and the Apple build uses the same two functions.

set(TAVREL_BUNDLE_DISPLAY_NAME "Tavrel")
set(TAVREL_BUNDLE_IDENTIFIER "org.tavrel.app.speech")
set(TAVREL_BUNDLE_NAME "Tavrel")
set(TAVREL_BUNDLE_VERSION "1")
set(TAVREL_BUNDLE_SHORT_VERSION "0.1.0")
set(TAVREL_MICROPHONE_USAGE "Tavrel uses the microphone when you speak a lighting instruction.")
set(TAVREL_SPEECH_RECOGNITION_USAGE
    "Tavrel converts spoken lighting instructions into text so it can apply them to the show.")

set(TAVREL_INFO_PLIST_TEMPLATE
    ${CMAKE_CURRENT_LIST_DIR}/../programs/speech-transcriber/info.plist.in)

# Writes the property list to <output> at configure time; rewritten only when its text changes.
function(tavrel_generate_info_plist output)
  configure_file(${TAVREL_INFO_PLIST_TEMPLATE} ${output} @ONLY)
endfunction()

# Sets <out_var> to the linker option that embeds the property list file <plist>.
function(tavrel_info_plist_link_option out_var plist)
  set(${out_var} "-Wl,-sectcreate,__TEXT,__info_plist,${plist}" PARENT_SCOPE)
endfunction()

# Embeds the property list file <plist> in <target>'s executable and relinks when it changes.
function(tavrel_embed_info_plist target plist)
  tavrel_info_plist_link_option(option ${plist})
  target_link_options(${target} PRIVATE ${option})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${plist})
endfunction()
