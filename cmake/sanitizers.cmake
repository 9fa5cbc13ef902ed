# Sanitizers apply to everything in the build, third-party test frameworks and the neural engine's
# inference library (third_party/whisper/, which compiles with the flags kept here) excepted.
set(TAVREL_UNSANITIZED_C_FLAGS "${CMAKE_C_FLAGS}")
set(TAVREL_UNSANITIZED_CXX_FLAGS "${CMAKE_CXX_FLAGS}")
if(TAVREL_SANITIZE)
  set(_san_flags "-fsanitize=${TAVREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all")
  set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} ${_san_flags}")
  set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} ${_san_flags}")
  set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -fsanitize=${TAVREL_SANITIZE}")
  set(CMAKE_SHARED_LINKER_FLAGS "${CMAKE_SHARED_LINKER_FLAGS} -fsanitize=${TAVREL_SANITIZE}")
endif()
