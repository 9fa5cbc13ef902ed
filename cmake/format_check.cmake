# The format check: every C, C++ and Objective-C++ source of the project must be as clang-format
# leaves it with the style in .clang-format (a dry run, its warnings as errors). clang-format's
# output differs between its major versions, so the check runs with the version the tree is
# formatted with (Debian 12's) and is skipped, saying why, under any other.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(TAVREL_CLANG_FORMAT NAMES clang-format clang-format-14)
if(NOT TAVREL_CLANG_FORMAT)
  set(TAVREL_CLANG_FORMAT clang-format)  # the test then fails, naming what is missing
endif()
file(GLOB_RECURSE _format_sources CONFIGURE_DEPENDS
  LIST_DIRECTORIES false RELATIVE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.mm
  ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h ${PROJECT_SOURCE_DIR}/tests/*.mm
  ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.h
  ${PROJECT_SOURCE_DIR}/programs/*.cpp ${PROJECT_SOURCE_DIR}/programs/*.h
  ${PROJECT_SOURCE_DIR}/programs/*.mm
  ${PROJECT_SOURCE_DIR}/tools/*.cpp ${PROJECT_SOURCE_DIR}/tools/*.h)
list(SORT _format_sources)
string(REPLACE ";" "\n" _format_list "${_format_sources}")
file(WRITE ${CMAKE_BINARY_DIR}/format_sources.txt "${_format_list}\n")
add_test(NAME format
         COMMAND Python3::Interpreter -B ${PROJECT_SOURCE_DIR}/tests/format_check.py
                 --clang-format ${TAVREL_CLANG_FORMAT} --major 14
                 --root ${PROJECT_SOURCE_DIR} --sources ${CMAKE_BINARY_DIR}/format_sources.txt)
set_tests_properties(format PROPERTIES LABELS format SKIP_RETURN_CODE 77 TIMEOUT 120)
