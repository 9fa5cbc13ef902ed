# The Debian package of the installed tree, made by CPack from the install rules:
#   cmake --build build --target package      (or: cd build && cpack -G DEB)
# It installs under /usr, so the programs find their data in /usr/share/tavrel-speech. Its
# dependencies are the shared libraries the programs load (found by dpkg-shlibdeps) and the
# tools that speech-enrol runs.
if(NOT TAVREL_PLATFORM STREQUAL "linux")
  return()
endif()

set(TAVREL_PACKAGE_MAINTAINER "Tavrel developers <packaging@tavrel.org>"
    CACHE STRING "Maintainer field of the Debian package")

# Debian wants a compressed changelog in the package's documentation folder.
set(_changelog ${CMAKE_BINARY_DIR}/debian/changelog.gz)
string(TIMESTAMP _changelog_date "%a, %d %b %Y 00:00:00 +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/debian/changelog
     "tavrel-speech (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Packaged from the build of version ${PROJECT_VERSION}.\n\n"
     " -- ${TAVREL_PACKAGE_MAINTAINER}  ${_changelog_date}\n")
add_custom_command(
  OUTPUT ${_changelog}
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/debian/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/debian
  VERBATIM)
add_custom_target(tavrel_debian_changelog ALL DEPENDS ${_changelog})
install(FILES ${_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavrel-speech)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrel-speech)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tavrel")
set(CPACK_PACKAGE_CONTACT "${TAVREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "speech input helpers of the Tavrel lighting console")
# One string: a list of lines would lose the text's own semicolons.
set(CPACK_PACKAGE_DESCRIPTION "Two programs that the Tavrel lighting-control application starts:
speech-transcriber listens to the microphone for one spoken lighting
instruction and writes its progress and transcript as JSON lines;
audio-input-list writes the sound server's inputs as one JSON array.
Recognition runs offline, with pocketsphinx and a lighting language model.
speech-enrol adapts the acoustic model to an operator's voice.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# speech-enrol is a Python program that runs sox, sphinx_fe, pocketsphinx_mdef_convert and
# sphinxtrain's tools, and draws its session with rich.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-rich, sox, pocketsphinx, sphinxbase-utils, sphinxtrain")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
