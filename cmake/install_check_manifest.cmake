# Run by `cmake --install` after the model files are in place, with SHARE set to the installed
# share/tavrel-speech: every file the manifest records must be there with its recorded size and
# SHA-256, or the install fails with the file's name. The programs refuse a model file that
# differs, so a tree that would never recognise is not left behind as a success.
if(NOT DEFINED SHARE)
  message(FATAL_ERROR "install_check_manifest.cmake needs SHARE")
endif()
file(STRINGS "${SHARE}/models.manifest" _lines REGEX "^[0-9]+ [0-9a-f]+ ")
if(NOT _lines)
  message(FATAL_ERROR "The installed model manifest records no files: ${SHARE}/models.manifest")
endif()
foreach(_line IN LISTS _lines)
  string(REGEX MATCH "^([0-9]+) ([0-9a-f]+) (.+)$" _ "${_line}")
  set(_size "${CMAKE_MATCH_1}")
  set(_digest "${CMAKE_MATCH_2}")
  set(_file "${SHARE}/${CMAKE_MATCH_3}")
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "A model file the manifest records was not installed: ${_file}")
  endif()
  file(SIZE "${_file}" _actual_size)
  file(SHA256 "${_file}" _actual_digest)
  if(NOT _actual_size EQUAL _size OR NOT _actual_digest STREQUAL _digest)
    message(FATAL_ERROR "${_file} differs from the file the build recorded in its manifest "
                        "(the system's acoustic model changed since the build?): build again")
  endif()
endforeach()
