# Build settings shared by the two programs on macOS: both architectures in one executable and
# macOS 12 as the oldest system they run on. A value given on the command line
# (-DCMAKE_OSX_ARCHITECTURES=..., -DCMAKE_OSX_DEPLOYMENT_TARGET=...) wins over these defaults.

set(TAVREL_APPLE_ARCHITECTURES "arm64;x86_64")
set(TAVREL_APPLE_DEPLOYMENT_TARGET "12.0")

# Applies the defaults to each target. The program targets and the core libraries they link must
# all carry both architectures; test programs are left alone, since they link test frameworks
# that are usually built for the machine's own architecture only.
function(tavrel_apple_program_settings)
  foreach(target ${ARGN})
    if(NOT CMAKE_OSX_ARCHITECTURES)
      set_target_properties(${target} PROPERTIES OSX_ARCHITECTURES "${TAVREL_APPLE_ARCHITECTURES}")
    endif()
    if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
      target_compile_options(${target} PRIVATE
                             -mmacosx-version-min=${TAVREL_APPLE_DEPLOYMENT_TARGET})
      target_link_options(${target} PRIVATE -mmacosx-version-min=${TAVREL_APPLE_DEPLOYMENT_TARGET})
    endif()
  endforeach()
endfunction()
