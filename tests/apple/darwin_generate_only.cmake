# A toolchain that lets CMake generate the macOS build on another system, so that the link and
# compile lines of the programs can be read. Nothing is compiled or linked with it: the compiler
# checks stop at static libraries and the SDK is an empty folder. The clang to name comes from
# the environment (TAVREL_PROBE_CC, TAVREL_PROBE_CXX).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 21.0)
set(CMAKE_C_COMPILER $ENV{TAVREL_PROBE_CC})
set(CMAKE_CXX_COMPILER $ENV{TAVREL_PROBE_CXX})
set(CMAKE_OBJCXX_COMPILER $ENV{TAVREL_PROBE_CXX})
# An existing folder stands in for the SDK.
set(CMAKE_OSX_SYSROOT ${CMAKE_CURRENT_LIST_DIR})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
find_program(CMAKE_INSTALL_NAME_TOOL true)
