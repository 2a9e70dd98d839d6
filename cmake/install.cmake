# Install rules, the CMake package, pkg-config files and the Debian package.
#
# The installed tree keeps the build tree's shape where the libraries find each other
# at run time: libcapvox.so beside libcapvox_host.so (the runtime's default plug-in
# path) and Frameworks/ beside libcapvox_platform.so (the Folder Manager's default).
# Every run path is relative to $ORIGIN, so a tree installed with DESTDIR and moved
# elsewhere still runs.
include(CMakePackageConfigHelpers)

set(CAPVOX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Capvox)
set(CAPVOX_FRAMEWORKS_DIR ${CMAKE_INSTALL_LIBDIR}/Frameworks/ApplicationServices.framework)
file(RELATIVE_PATH _capvox_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})

# Host programs link the runtime and the platform by soname; the plug-in is opened by
# its file name and the QuickDraw library by its path, so neither gets a version.
set_target_properties(capvox_host capvox_platform capvox_platform_testing capvox_host_testing PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(capvox_platform_testing capvox_host_testing PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(capvox_host PROPERTIES EXPORT_NAME host INSTALL_RPATH "$ORIGIN")
set_target_properties(capvox_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(capvox_abi PROPERTIES EXPORT_NAME abi)
set_target_properties(capvox PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(capvox-capture capvox-serve PROPERTIES INSTALL_RPATH "$ORIGIN/${_capvox_bin_to_lib}")
# The public headers ask no more of a host program than C++17.
target_compile_features(capvox_platform INTERFACE cxx_std_17)

install(TARGETS capvox_abi capvox_platform capvox_host EXPORT CapvoxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS capvox LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(TARGETS capvox_frameworks LIBRARY DESTINATION ${CAPVOX_FRAMEWORKS_DIR} NAMELINK_SKIP)
install(TARGETS capvox-capture capvox-serve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The desktop window system and capvox-view, where GTK 4 was found: the program with
# its menu entry and icon, the library with its header.
if(TARGET capvox_desktop)
  set_target_properties(capvox_desktop PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME desktop INSTALL_RPATH "$ORIGIN")
  set_target_properties(capvox-view PROPERTIES INSTALL_RPATH "$ORIGIN/${_capvox_bin_to_lib}")
  install(TARGETS capvox_desktop EXPORT CapvoxTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS capvox-view RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES runtime/include/capvox/desktop.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/capvox)
  install(FILES packaging/desktop/capvox-view.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES packaging/desktop/capvox-view.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# Only the public headers: the runtime's, the plug-in interface records, and the
# platform's. The testing APIs, their headers and libraries, are for tests: installed
# only when their component is asked for (cmake --install BUILD --component testing),
# and in no package.
install(FILES runtime/include/capvox/host.h abi/capvox/abi.h abi/capvox/class_definition.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/capvox)
install(DIRECTORY platform/include/platform DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/capvox
  FILES_MATCHING PATTERN "*.h" PATTERN "testing.h" EXCLUDE)
install(FILES platform/include/platform/testing.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/capvox/platform
  COMPONENT testing EXCLUDE_FROM_ALL)
install(FILES runtime/include/capvox/host_testing.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/capvox
  COMPONENT testing EXCLUDE_FROM_ALL)
install(TARGETS capvox_platform_testing capvox_host_testing LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT testing EXCLUDE_FROM_ALL)

install(EXPORT CapvoxTargets NAMESPACE Capvox:: DESTINATION ${CAPVOX_CMAKE_DIR})
configure_package_config_file(cmake/CapvoxConfig.cmake.in ${CMAKE_BINARY_DIR}/CapvoxConfig.cmake
  INSTALL_DESTINATION ${CAPVOX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/CapvoxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/CapvoxConfig.cmake ${CMAKE_BINARY_DIR}/CapvoxConfigVersion.cmake
  DESTINATION ${CAPVOX_CMAKE_DIR})

# pkg-config files find their prefix from where they lie, so they move with the tree.
file(RELATIVE_PATH _capvox_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" _capvox_pc_to_prefix "${_capvox_pc_to_prefix}")
foreach(pc capvox-host capvox-platform)
  configure_file(cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The host programs' manuals, compressed as manuals are installed.
set(_capvox_manuals)
set(_capvox_pages apps/capvox-capture.1 apps/serve/capvox-serve.1)
if(TARGET capvox-view)
  list(APPEND _capvox_pages apps/view/capvox-view.1)
endif()
foreach(page ${_capvox_pages})
  get_filename_component(_name ${page} NAME)
  configure_file(${page} ${CMAKE_BINARY_DIR}/man/${_name} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${_name}.gz
    COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/man/${_name}
    DEPENDS ${CMAKE_BINARY_DIR}/man/${_name} VERBATIM)
  list(APPEND _capvox_manuals ${CMAKE_BINARY_DIR}/man/${_name}.gz)
endforeach()
add_custom_target(capvox_manual ALL DEPENDS ${_capvox_manuals})
install(FILES ${_capvox_manuals} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
