# Install rules, the CMake package, the pkg-config file and the Debian packages.
include(CMakePackageConfigHelpers)

set(MORVIL_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/morvilVulFix")

install(TARGETS morvilVulFix EXPORT morvilVulFixTargets
  LIBRARY DESTINATION "${MORVIL_PLUGIN_INSTALL_DIR}" COMPONENT plugin)
install(TARGETS vulfix-scan
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT scan)
install(FILES "${MORVIL_SCAN_DOCS_DIR}/vulfix-scan.1.gz"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT scan)
install(FILES "${MORVIL_SCAN_DOCS_DIR}/vulfix-scan.bash"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions" RENAME vulfix-scan
  COMPONENT scan)
install(FILES "${MORVIL_SCAN_DOCS_DIR}/_vulfix-scan"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions" COMPONENT scan)
install(FILES "${MORVIL_SCAN_DOCS_DIR}/vulfix-scan.fish"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d" COMPONENT scan)
install(TARGETS morvil_headers morvil_ovkhost EXPORT morvilVulFixTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/morvilVulFix"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/ovk/include/ovk"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/ovkhost/include/ovkhost"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)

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

# The pkg-config file names the prefix it is installed under (/usr in the packages), as an
# absolute path: made at install time, when that prefix is known.
set(MORVIL_PC_PREFIX "@MORVIL_INSTALL_PREFIX@")
configure_file("${PROJECT_SOURCE_DIR}/cmake/morvilVulFix.pc.in"
  "${PROJECT_BINARY_DIR}/morvilVulFix.pc.in" @ONLY)
install(CODE "
  set(MORVIL_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/morvilVulFix.pc.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/morvilVulFix.pc\"
    @ONLY)" COMPONENT dev)

# Debian packages, one a component: the plug-in, what a host's developer builds against, the
# command-line host, what a fleet's collector runs to keep every host's matches in a database,
# and what a fleet's host runs to send them there. Each carries the licence as its copyright file and the project's
# changelog, in its own documentation folder.
set(MORVIL_DEB_PACKAGES plugin libmorvilvulfix-plugin dev libmorvilvulfix-dev scan vulfix-scan
  collector vulfix-fleet-collector fleethost vulfix-fleet-host)

# The changelog's newest entry must be this version.
file(STRINGS "${PROJECT_SOURCE_DIR}/cmake/deb/changelog" _morvil_changelog_top LIMIT_COUNT 1)
if(NOT _morvil_changelog_top MATCHES "^morvilvulfix \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/deb/changelog starts with '${_morvil_changelog_top}', "
    "not an entry for ${PROJECT_VERSION}")
endif()
find_program(MORVIL_GZIP gzip REQUIRED)
execute_process(COMMAND "${MORVIL_GZIP}" -9 -n -c "${PROJECT_SOURCE_DIR}/cmake/deb/changelog"
  OUTPUT_FILE "${PROJECT_BINARY_DIR}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/cmake/deb/changelog")

while(MORVIL_DEB_PACKAGES)
  list(POP_FRONT MORVIL_DEB_PACKAGES _component _package)
  string(TOUPPER "${_component}" _upper)
  set(CPACK_DEBIAN_${_upper}_PACKAGE_NAME "${_package}")
  set(_docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}")
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${_docdir}" RENAME copyright
    COMPONENT ${_component})
  install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" DESTINATION "${_docdir}"
    COMPONENT ${_component})
endwhile()
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/libmorvilvulfix-dev" COMPONENT dev)
# The guides the README links to, where its links lead.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/guide"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/libmorvilvulfix-dev/docs" COMPONENT dev)
# vulfix-scan: its README and examples, and the service that runs --watch (a template: an
# instance reads /etc/vulfix/watch-NAME.conf).
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/vulfix-scan" COMPONENT scan)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/guide"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/vulfix-scan/docs" COMPONENT scan)
install(FILES "${PROJECT_SOURCE_DIR}/examples/rules.json"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/vulfix-scan/examples" COMPONENT scan)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/tree" "${PROJECT_SOURCE_DIR}/examples/systemd"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/vulfix-scan/examples" COMPONENT scan)
install(FILES "${PROJECT_SOURCE_DIR}/examples/systemd/vulfix-scan-watch@.service"
  "${PROJECT_SOURCE_DIR}/examples/systemd/vulfix-scan-fswatch@.service"
  DESTINATION "lib/systemd/system" COMPONENT scan)

# The collector: the database's schema, its own rsyslog's configuration and unit, and the
# program that makes the authority, the database and the enrolments (fleet/).
install(FILES "${PROJECT_SOURCE_DIR}/fleet/schema.sql" "${PROJECT_SOURCE_DIR}/fleet/page.sql"
  "${PROJECT_SOURCE_DIR}/fleet/rsyslog-vulfix-fleet.conf"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/vulfix-fleet" COMPONENT collector)
install(FILES "${PROJECT_SOURCE_DIR}/fleet/vulfix-fleet-collect.service"
  "${PROJECT_SOURCE_DIR}/fleet/vulfix-fleet-load@.service"
  DESTINATION "lib/systemd/system" COMPONENT collector)
install(PROGRAMS "${PROJECT_SOURCE_DIR}/fleet/vulfix-fleet-setup"
  "${PROJECT_SOURCE_DIR}/fleet/vulfix-fleet-load"
  DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT collector)
# A host of the fleet: its own rsyslog's configuration and unit, and the program that enrols it.
install(FILES "${PROJECT_SOURCE_DIR}/fleet/rsyslog-vulfix-fleet-host.conf"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/vulfix-fleet-host" COMPONENT fleethost)
install(FILES "${PROJECT_SOURCE_DIR}/fleet/vulfix-fleet-forward.service"
  DESTINATION "lib/systemd/system" COMPONENT fleethost)
install(PROGRAMS "${PROJECT_SOURCE_DIR}/fleet/vulfix-fleet-enroll"
  DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT fleethost)
foreach(_component_package collector:vulfix-fleet-collector fleethost:vulfix-fleet-host)
  string(REPLACE ":" ";" _component_package "${_component_package}")
  list(GET _component_package 0 _component)
  list(GET _component_package 1 _package)
  install(FILES "${PROJECT_SOURCE_DIR}/docs/guide/fleet.md"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}" COMPONENT ${_component})
endforeach()

set(CPACK_PACKAGE_NAME "morvilvulfix")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "libmorvilVulFix developers")
set(CPACK_PACKAGE_CONTACT "libmorvilVulFix developers <maintainers@morvilvulfix.invalid>")
# Each component's description below carries its own synopsis; CPack indents the lines after it
# and marks the empty one as a paragraph break. CPack puts the package summary in
# front of it unless the summary is CPack's own default, so that is what it is set to.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
# Stripped as Debian strips: without the compilers' .comment notes either.
find_program(MORVIL_OBJCOPY NAMES objcopy "${CMAKE_OBJCOPY}")
foreach(_morvil_binary "${CMAKE_INSTALL_BINDIR}/vulfix-scan:scan"
                       "${MORVIL_PLUGIN_INSTALL_DIR}/libmorvilVulFix.so:plugin")
  string(REPLACE ":" ";" _morvil_binary "${_morvil_binary}")
  list(GET _morvil_binary 0 _morvil_file)
  list(GET _morvil_binary 1 _morvil_component)
  install(CODE "execute_process(COMMAND \"${MORVIL_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_morvil_file}\" COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT ${_morvil_component})
endforeach()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin dev scan collector fleethost)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_SCAN_PACKAGE_SECTION "utils")
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION [[
scan-rule plug-in for vulnerability-fix hosts
libmorvilVulFix is a plug-in that a host process loads with dlopen. The
host hands it a rule document, a JSON object mapping path texts to rule
texts, and then asks, for any file path it meets, whether a rule applies
and which rule text goes with it.

This package holds the plug-in itself, in a private library folder.]])
set(CPACK_COMPONENT_DEV_DESCRIPTION [[
development files for hosts of the libmorvilVulFix plug-in
libmorvilVulFix is a scan-rule plug-in that a host process loads with
dlopen to learn which rule applies to a file path.

This package holds what a host's developer builds against: the interface
headers, the declarations of the ovk facilities the plug-in imports, a
static host-side implementation of them with a plug-in loader, the CMake
package and the pkg-config file.]])
set(CPACK_COMPONENT_SCAN_DESCRIPTION [[
scan files against vulnerability-fix rules
vulfix-scan puts the libmorvilVulFix plug-in to work: it loads a JSON rule
document, walks the given files and folders (or reads paths from standard
input) and prints the rule that applies to each matching path, as text or
JSON Lines. It can also check a rule document and explain a match.

With --watch it keeps running: it reports each file that comes to match
as it appears or changes, withdraws each match that ends, and follows the
rule document as it is replaced. This package holds a systemd template
unit that runs it as a sandboxed service, and its README and examples.]])
set(CPACK_COMPONENT_COLLECTOR_DESCRIPTION [[
collector of the vulfix-scan watches of a fleet
vulfix-scan --watch, run as a service on every host, sends its records to
the journal, and the host's vulfix-fleet-host sends them on. This package
makes a machine the fleet's collector: its own rsyslog takes the hosts'
records over RELP and TLS to a spool on disk, and its loaders apply the
spool to PostgreSQL in batches, where a schema keeps every
host's current matches under the name its certificate was issued for,
every record it refused and why, and tells which feeds are in step, stale
or in conflict.

vulfix-fleet-setup makes the fleet's authority, the database and its
roles, and enrols each host: its certificate, and a port of its own.]])
set(CPACK_COMPONENT_FLEETHOST_DESCRIPTION [[
sender of a host's vulfix-scan records to a fleet's collector
vulfix-scan --watch, run as a service, writes its records to the journal.
This package sends them on to the fleet's collector (vulfix-fleet-
collector) with a rsyslog of its own, over RELP and TLS under the
certificate the collector's authority issued to this host, from a queue on
disk, so that no record is lost through a restart, a kill or a link down.

vulfix-fleet-enroll makes this host's key and its request to the
collector, and installs what the collector issued.]])
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_ARCHITECTURE "all")
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_DEPENDS
  "postgresql (>= 15), rsyslog, rsyslog-pgsql, rsyslog-relp, openssl, python3, python3-psycopg2")
set(CPACK_DEBIAN_FLEETHOST_PACKAGE_ARCHITECTURE "all")
set(CPACK_DEBIAN_FLEETHOST_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_FLEETHOST_PACKAGE_DEPENDS "rsyslog, rsyslog-relp, openssl")
set(CPACK_DEBIAN_SCAN_PACKAGE_SUGGESTS "vulfix-fleet-host")
set(CPACK_COMPONENT_SCAN_DEPENDS plugin)
set(CPACK_COMPONENT_DEV_DEPENDS plugin)
include(CPack)
