# Builds the Debian packages with CPack, unpacks each into a scratch folder and checks its
# fields and contents, has lintian find no error in it, then runs the unpacked vulfix-scan
# against the unpacked plug-in.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DSCRATCH=... -DVERSION=... -DPREFIX=... -DLIBDIR=...
#         -DPLUGIN_DIR=... -P DebCheck.cmake
include("${CMAKE_CURRENT_LIST_DIR}/Run.cmake")

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
find_program(CPACK cpack HINTS "${CMAKE_COMMAND}/.." REQUIRED)
find_program(LINTIAN lintian REQUIRED)
run(${CPACK} -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${SCRATCH}/out")

set(root "${SCRATCH}/root")
# Each package: the files it must hold, and a dependency it must declare.
string(REGEX REPLACE "^/" "" prefix "${PREFIX}")
set(files_libmorvilvulfix-plugin ${prefix}/${PLUGIN_DIR}/libmorvilVulFix.so)
set(depends_libmorvilvulfix-plugin libstdc++6)
set(files_libmorvilvulfix-dev
  ${prefix}/include/morvilVulFix/IVulFixInterface.h ${prefix}/include/ovk/MutexUtil.h
  ${prefix}/include/ovkhost/OvkHost.h ${prefix}/${LIBDIR}/libmorvilVulFix_ovkhost.a
  ${prefix}/${LIBDIR}/cmake/morvilVulFix/morvilVulFixConfig.cmake
  ${prefix}/${LIBDIR}/pkgconfig/morvilVulFix.pc)
set(depends_libmorvilvulfix-dev libmorvilvulfix-plugin)
set(files_vulfix-scan ${prefix}/bin/vulfix-scan ${prefix}/share/man/man1/vulfix-scan.1.gz
  ${prefix}/share/bash-completion/completions/vulfix-scan
  ${prefix}/share/zsh/vendor-completions/_vulfix-scan
  ${prefix}/share/fish/vendor_completions.d/vulfix-scan.fish
  ${prefix}/lib/systemd/system/vulfix-scan-watch@.service
  ${prefix}/lib/systemd/system/vulfix-scan-fswatch@.service
  ${prefix}/share/doc/vulfix-scan/README.md
  ${prefix}/share/doc/vulfix-scan/docs/guide/watch.md
  ${prefix}/share/doc/vulfix-scan/examples/rules.json
  ${prefix}/share/doc/vulfix-scan/examples/systemd/watch.conf
  ${prefix}/share/doc/vulfix-scan/examples/tree/etc/nginx/nginx.conf)
set(depends_vulfix-scan libmorvilvulfix-plugin)
set(files_vulfix-fleet-collector ${prefix}/sbin/vulfix-fleet-setup
  ${prefix}/share/vulfix-fleet/schema.sql ${prefix}/share/vulfix-fleet/page.sql
  ${prefix}/share/vulfix-fleet/rsyslog-vulfix-fleet.conf
  ${prefix}/lib/systemd/system/vulfix-fleet-collect.service
  ${prefix}/share/doc/vulfix-fleet-collector/fleet.md)
set(depends_vulfix-fleet-collector rsyslog-pgsql)
set(files_vulfix-fleet-host ${prefix}/sbin/vulfix-fleet-enroll
  ${prefix}/share/vulfix-fleet-host/rsyslog-vulfix-fleet-host.conf
  ${prefix}/lib/systemd/system/vulfix-fleet-forward.service
  ${prefix}/share/doc/vulfix-fleet-host/fleet.md)
set(depends_vulfix-fleet-host rsyslog-relp)
foreach(name libmorvilvulfix-plugin libmorvilvulfix-dev vulfix-scan vulfix-fleet-collector
        vulfix-fleet-host)
  set(files ${files_${name}})
  set(dependency ${depends_${name}})
  file(GLOB deb "${SCRATCH}/out/${name}_${VERSION}_*.deb")
  if(NOT deb)
    message(FATAL_ERROR "no package ${name}_${VERSION}_*.deb in ${SCRATCH}/out")
  endif()
  run(dpkg-deb -f "${deb}" Package Version Architecture Depends)
  set(fields "${run_output}")
  string(REGEX MATCH "Depends: [^\n]*" depends "${fields}")
  string(FIND "${fields}" "Version: ${VERSION}\n" at_version)
  string(FIND "${depends}" "${dependency}" at_dependency)
  if(at_version EQUAL -1 OR at_dependency EQUAL -1)
    message(FATAL_ERROR "${name}: unexpected fields:\n${fields}")
  endif()
  string(FIND "${depends}" "libc6" at_libc)
  if(NOT name MATCHES "^(libmorvilvulfix-dev|vulfix-fleet-collector|vulfix-fleet-host)$" AND
     at_libc EQUAL -1)
    message(FATAL_ERROR "${name}: shared-library dependencies were not computed:\n${fields}")
  endif()
  run(dpkg-deb -x "${deb}" "${root}")
  list(APPEND files ${prefix}/share/doc/${name}/copyright ${prefix}/share/doc/${name}/changelog.gz)
  foreach(file IN LISTS files)
    if(NOT EXISTS "${root}/${file}")
      message(FATAL_ERROR "${name} lacks ${file}")
    endif()
  endforeach()
  file(READ "${root}/${prefix}/share/doc/${name}/copyright" copyright)
  file(READ "${SOURCE_DIR}/LICENSE" license)
  if(NOT copyright STREQUAL license)
    message(FATAL_ERROR "${name}: its copyright file is not the project's LICENSE")
  endif()
  run(${LINTIAN} --fail-on error --tag-display-limit 0 "${deb}")
  message(STATUS "${name}: ${fields}lintian: ${run_output}")
endforeach()

# The manual's FILES: each path it names under /usr is in the packages, where it says.
file(READ "${BUILD_DIR}/scan-docs/vulfix-scan.1" manual)
string(REGEX MATCH "\n\\.SH FILES\n.*" files_section "${manual}")
string(REGEX REPLACE "^\n\\.SH FILES\n" "" files_section "${files_section}")
string(REGEX REPLACE "\n\\.SH .*" "" files_section "${files_section}")
string(REGEX MATCHALL "\n\\.I [^\n]+" named "\n${files_section}")
if(NOT named)
  message(FATAL_ERROR "the manual has no FILES section, or names no file in it")
endif()
foreach(line IN LISTS named)
  string(REGEX REPLACE "^\n\\.I " "" path "${line}")
  string(REPLACE "\\-" "-" path "${path}")
  if(path MATCHES "^/usr/" AND NOT EXISTS "${root}${path}")
    message(FATAL_ERROR "the manual's FILES names ${path}, which no package holds")
  endif()
endforeach()

# Built and stripped as Debian builds and strips: relocations bound at load time, no
# compilers' notes.
foreach(binary ${PLUGIN_DIR}/libmorvilVulFix.so bin/vulfix-scan)
  run(file "${root}/${prefix}/${binary}")
  if(NOT run_output MATCHES "stripped" OR run_output MATCHES "not stripped")
    message(FATAL_ERROR "the packaged ${binary} is not stripped: ${run_output}")
  endif()
  run(readelf -d -S -W "${root}/${prefix}/${binary}")
  if(NOT run_output MATCHES "BIND_NOW" OR run_output MATCHES "\\.comment")
    message(FATAL_ERROR "the packaged ${binary} lacks BIND_NOW or keeps .comment:\n${run_output}")
  endif()
endforeach()
file(STRINGS "${root}/${prefix}/${LIBDIR}/pkgconfig/morvilVulFix.pc" pc_prefix REGEX "^prefix=")
if(NOT pc_prefix STREQUAL "prefix=${PREFIX}")
  message(FATAL_ERROR "the packaged pkg-config file says ${pc_prefix}, not prefix=${PREFIX}")
endif()
expect_output("vulfix-scan ${VERSION}\n" "packaged vulfix-scan --version"
  "${root}/${prefix}/bin/vulfix-scan" --version)
expect_output("4\n" "packaged vulfix-scan"
  "${root}/${prefix}/bin/vulfix-scan" --count "${SOURCE_DIR}/examples/rules.json"
  "${SOURCE_DIR}/examples/tree")
# The service units as systemd reads them, where systemd-analyze is installed: each one with its
# program at its unpacked place, since it is not installed here.
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  foreach(unit vulfix-scan-watch@ vulfix-scan-fswatch@)
    file(READ "${root}/${prefix}/lib/systemd/system/${unit}.service" text)
    string(REPLACE "/usr/bin/vulfix-scan" "${root}/${prefix}/bin/vulfix-scan" text "${text}")
    file(WRITE "${SCRATCH}/units/${unit}.service" "${text}")
    execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no "./${unit}check.service"
      WORKING_DIRECTORY "${SCRATCH}/units" RESULT_VARIABLE result OUTPUT_VARIABLE out
      ERROR_VARIABLE err)
    if(NOT result EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
      message(FATAL_ERROR "systemd-analyze verify ${unit}.service (${result}):\n${out}${err}")
    endif()
  endforeach()
  message(STATUS "service units: systemd-analyze verify finds nothing")
endif()
message(STATUS "Debian packages: ok")
