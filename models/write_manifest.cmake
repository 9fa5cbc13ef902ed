# Writes the manifest of the model files the decoder loads: one line per file with its size in
# bytes, its SHA-256 and the name the decoder looks it up by. Run as
#   cmake -DOUT=<manifest> -DFILES=<name>=<path>;... -P write_manifest.cmake
# The manifest is written beside itself first and then moved into place, so that an interrupted
# build never leaves a manifest that covers only some of the files.
if(NOT DEFINED OUT OR NOT DEFINED FILES)
  message(FATAL_ERROR "write_manifest.cmake needs OUT and FILES")
endif()
set(_text "# size sha256 name: the model files as the build installed them\n")
foreach(_entry IN LISTS FILES)
  string(FIND "${_entry}" "=" _at)
  if(_at LESS 1)
    message(FATAL_ERROR "not a name=path pair: ${_entry}")
  endif()
  string(SUBSTRING "${_entry}" 0 ${_at} _name)
  math(EXPR _from "${_at} + 1")
  string(SUBSTRING "${_entry}" ${_from} -1 _path)
  if(NOT EXISTS "${_path}" OR IS_DIRECTORY "${_path}")
    message(FATAL_ERROR "model file missing: ${_path}")
  endif()
  file(SIZE "${_path}" _size)
  file(SHA256 "${_path}" _digest)
  string(APPEND _text "${_size} ${_digest} ${_name}\n")
endforeach()
file(WRITE "${OUT}.partial" "${_text}")
file(RENAME "${OUT}.partial" "${OUT}")
