# Install rules, the CMake package, the pkg-config file and the Debian packages.
include(CMakePackageConfigHelpers)

set(MORVIL_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/morvilVulFix")

install(TARGETS morvilVulFix EXPORT morvilVulFixTargets
  LIBRARY DESTINATION "${MORVIL_PLUGIN_INSTALL_DIR}" COMPONENT plugin)
install(TARGETS vulfix-scan
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT scan)
install(TARGETS morvil_headers morvil_ovkhost EXPORT morvilVulFixTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/morvilVulFix"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/ovk/include/ovk"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/ovkhost/include/ovkhost"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT dev)

install(EXPORT morvilVulFixTargets
  NAMESPACE morvilVulFix::
  DESTINATION "${MORVIL_CMAKE_INSTALL_DIR}"
  COMPONENT dev)
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/morvilVulFixConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/morvilVulFixConfig.cmake"
  INSTALL_DESTINATION "${MORVIL_CMAKE_INSTALL_DIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/morvilVulFixConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/morvilVulFixConfig.cmake"
    "${PROJECT_BINARY_DIR}/morvilVulFixConfigVersion.cmake"
    "${PROJECT_SOURCE_DIR}/cmake/morvilVulFixProvideOvk.cmake"
  DESTINATION "${MORVIL_CMAKE_INSTALL_DIR}" COMPONENT dev)

# The prefix as seen from the pkg-config folder, so that the file holds wherever it is unpacked.
file(RELATIVE_PATH MORVIL_PC_PREFIX_FROM_PCDIR
  "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" MORVIL_PC_PREFIX_FROM_PCDIR "${MORVIL_PC_PREFIX_FROM_PCDIR}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/morvilVulFix.pc.in"
  "${PROJECT_BINARY_DIR}/morvilVulFix.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/morvilVulFix.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT dev)

# Debian packages, one a component: the plug-in, what a host's developer builds against, and
# the command-line host.
set(CPACK_PACKAGE_NAME "morvilvulfix")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "libmorvilVulFix developers")
set(CPACK_PACKAGE_CONTACT "libmorvilVulFix developers <maintainers@invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin dev scan)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME "libmorvilvulfix-plugin")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libmorvilvulfix-dev")
set(CPACK_DEBIAN_SCAN_PACKAGE_NAME "vulfix-scan")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_SCAN_PACKAGE_SECTION "utils")
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION
  "Vulnerability-fix scan-rule plug-in\n The plug-in a host process loads with dlopen: it takes a JSON rule document and\n tells, for any file path, which rule applies.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Vulnerability-fix scan-rule plug-in: development files\n The interface headers, the host-side ovk facilities, the CMake package and the\n pkg-config file a host needs to load the plug-in.")
set(CPACK_COMPONENT_SCAN_DESCRIPTION
  "Command-line scanner using the vulnerability-fix scan-rule plug-in\n vulfix-scan walks files and prints the rule that applies to each.")
set(CPACK_COMPONENT_SCAN_DEPENDS plugin)
set(CPACK_COMPONENT_DEV_DEPENDS plugin)
include(CPack)
