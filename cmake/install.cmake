# What `cmake --install` puts under its prefix, in the layout the programs search at run time:
#
#   bin/speech-transcriber, bin/audio-input-list      the two programs
#   bin/speech-enrol, bin/speech-enrol-record         voice enrolment (Linux)
#   share/tavrel-speech/                              the lighting model, its dictionary and
#                                                     grammar, the general English model cut
#                                                     down to that dictionary, the manifest and
#                                                     the enrolment prompts
#   share/tavrel-speech/acoustic-model/               our own copy of the acoustic model
#   share/tavrel-speech/general/                      our own copy of the phone language model
#   share/tavrel-speech/neural/                       the neural speech model and its manifest
#   share/doc/tavrel-speech/copyright                 the terms of what the tree contains
#
# Every program finds its data as <its own folder>/../share/tavrel-speech, so a prefix can be
# installed in one place and moved. The acoustic model is copied from the system's package at
# install time: the manifest recorded that model's files when it was built, and an installed tree
# that reads its own copy keeps recognising when the system's package is upgraded.
include(GNUInstallDirs)

set(TAVREL_INSTALL_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/tavrel-speech)

install(TARGETS speech-transcriber audio-input-list RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TAVREL_PLATFORM STREQUAL "linux")
  # The model's rules name the files and folders; they are read from that folder's scope, so
  # that these rules need nothing else of it.
  get_directory_property(_built_share DIRECTORY ${PROJECT_SOURCE_DIR}/models
                         DEFINITION TAVREL_MODEL_SHARE_DIR)
  get_directory_property(_system_model DIRECTORY ${PROJECT_SOURCE_DIR}/models
                         DEFINITION TAVREL_SPHINX_MODEL_DIR)
  get_directory_property(_acoustic_files DIRECTORY ${PROJECT_SOURCE_DIR}/models
                         DEFINITION TAVREL_ACOUSTIC_MODEL_FILES)
  get_directory_property(_general_files DIRECTORY ${PROJECT_SOURCE_DIR}/models
                         DEFINITION TAVREL_GENERAL_MODEL_FILES)
  get_directory_property(_neural_dir DIRECTORY ${PROJECT_SOURCE_DIR}/models/neural
                         DEFINITION TAVREL_NEURAL_MODEL_DIR)
  get_directory_property(_neural_model DIRECTORY ${PROJECT_SOURCE_DIR}/models/neural
                         DEFINITION TAVREL_NEURAL_MODEL_NAME)
  if(NOT _built_share OR NOT _system_model OR NOT _acoustic_files OR NOT _general_files
     OR NOT _neural_dir OR NOT _neural_model)
    message(FATAL_ERROR "install.cmake: the model's rules no longer name its folders and files")
  endif()

  install(TARGETS speech-enrol-record RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(PROGRAMS ${TAVREL_BIN_DIR}/speech-enrol DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${_built_share}/lighting.lm.bin ${_built_share}/lighting.dict
                ${_built_share}/lighting.live.dict
                ${_built_share}/lighting.grammar ${_built_share}/general.lm.bin
                ${_built_share}/models.manifest
                ${_built_share}/enrolment-prompts.txt
          DESTINATION ${TAVREL_INSTALL_SHARE_DIR})
  set(_acoustic_paths "")
  foreach(name ${_acoustic_files})
    list(APPEND _acoustic_paths ${_system_model}/en-us/${name})
  endforeach()
  install(FILES ${_acoustic_paths} DESTINATION ${TAVREL_INSTALL_SHARE_DIR}/acoustic-model)
  set(_general_paths "")
  foreach(name ${_general_files})
    list(APPEND _general_paths ${_system_model}/${name})
  endforeach()
  install(FILES ${_general_paths} DESTINATION ${TAVREL_INSTALL_SHARE_DIR}/general)
  # The neural engine serves when its model passes the check against its own manifest; without
  # them the lighting model's engine serves alone.
  install(FILES ${_neural_dir}/${_neural_model} ${_neural_dir}/models.manifest
          DESTINATION ${TAVREL_INSTALL_SHARE_DIR}/neural)
  # The system's files may have changed since the build recorded them; such a tree would never
  # recognise, so the install fails instead, checked against the manifest it installed. So is the
  # neural model, which the engines would otherwise pass over in silence.
  install(CODE "
    set(SHARE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TAVREL_INSTALL_SHARE_DIR}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/install_check_manifest.cmake\")
    set(SHARE \"\${SHARE}/neural\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/install_check_manifest.cmake\")")
endif()

install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavrel-speech)

include(${CMAKE_CURRENT_LIST_DIR}/debian_package.cmake)
