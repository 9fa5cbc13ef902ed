# Build settings of the macOS build: both architectures in one executable and macOS 12 as the
# oldest system, for every target, so that each library a program links carries both slices.
# Included before project(), where CMake reads them; a value given on the command line
# (-DCMAKE_OSX_ARCHITECTURES=..., -DCMAKE_OSX_DEPLOYMENT_TARGET=...) wins over these defaults.
# Other systems ignore both.
set(CMAKE_OSX_ARCHITECTURES "arm64;x86_64" CACHE STRING "Architectures of the macOS build")
set(CMAKE_OSX_DEPLOYMENT_TARGET "12.0" CACHE STRING "Oldest macOS the programs run on")

# Test programs and benchmarks link test frameworks that are built for the machine's own
# architecture and system only (Homebrew's): a folder of them calls this first, and its targets
# are built that way. The libraries of the programs they link stay universal.
macro(tavrel_apple_host_only_targets)
  if(APPLE)
    set(CMAKE_OSX_ARCHITECTURES ${CMAKE_HOST_SYSTEM_PROCESSOR})
    set(CMAKE_OSX_DEPLOYMENT_TARGET "")
  endif()
endmacro()
