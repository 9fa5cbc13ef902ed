# Makes the general English model cut down to the dictionary's words, or takes the one another
# build of the same sources made, when that build cut it for the same dictionary. Run as
#   cmake -DTOOL=<lm_tool> -DGENERAL=<en-us.lm.bin> -DDICTIONARY=<lighting.dict>
#         -DARPA=<work file> -DOUT=<general.lm.bin> [-DFROM=<another build's general.lm.bin>]
#         -P general_model.cmake
# The other build's dictionary lies beside its model; when it differs from ours (its tree not yet
# rebuilt after a change of the corpus, say), its model would answer for other words, and when
# the general model is newer than its cut, it was cut from another; ours is cut instead then.
foreach(_name TOOL GENERAL DICTIONARY ARPA OUT)
  if(NOT DEFINED ${_name})
    message(FATAL_ERROR "general_model.cmake needs ${_name}")
  endif()
endforeach()

if(FROM)
  get_filename_component(_from_dir "${FROM}" DIRECTORY)
  set(_theirs "${_from_dir}/lighting.dict")
  if(NOT EXISTS "${FROM}")
    set(_why "is not there")
  elseif(NOT EXISTS "${_theirs}")
    set(_why "has no dictionary beside it")
  elseif(NOT "${FROM}" IS_NEWER_THAN "${GENERAL}")
    set(_why "is older than the general model")
  else()
    file(SHA256 "${_theirs}" _their_digest)
    file(SHA256 "${DICTIONARY}" _our_digest)
    if(_their_digest STREQUAL _our_digest)
      message(STATUS "Taking the cut-down general English model of ${_from_dir}")
      file(COPY_FILE "${FROM}" "${OUT}")
      return()
    endif()
    set(_why "was cut for another dictionary")
  endif()
  message(STATUS "${FROM} ${_why}; cutting the general model here")
endif()

foreach(_step "restrict;${GENERAL};${DICTIONARY};${ARPA}" "binary;${ARPA};${OUT}")
  execute_process(COMMAND "${TOOL}" ${_step} RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    list(GET _step 0 _job)
    message(FATAL_ERROR "lm_tool ${_job} failed (${_status})")
  endif()
endforeach()
