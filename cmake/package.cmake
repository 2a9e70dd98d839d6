# The Debian package: `cpack -G DEB` in the build folder. Files go under /usr; the
# dependencies come from the shared libraries themselves (dpkg-shlibdeps).
set(CAPVOX_MAINTAINER "Capvox maintainers <maintainers@users.noreply.c-seed-1bd6da12.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME capvox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Capvox")
set(CPACK_PACKAGE_CONTACT "${CAPVOX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "video and sound capture plug-in library for host programs")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CAPVOX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Capvox gives host programs video and sound capture through a plug-in loaded
at run time: device and input lists, preview with every frame decoded into a
32-bit frame buffer and handed to host code as a picture, recording, channel
parameters, digitizer image controls, saved settings and sound input levels.
.
This package holds the plug-in, the host runtime that loads it, the capture
platform beneath it, their headers, the CMake package
and pkg-config files, the capvox-capture tool, the capvox-serve web host and,
where built with GTK 4, the capvox-view camera window and its desktop runtime.")
# A shlibs file for the two versioned libraries, and ldconfig run by trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The copyright file and changelog every Debian package carries; harmless elsewhere.
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/doc/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog VERBATIM)
add_custom_target(capvox_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
