# Installs the build into a scratch prefix, then builds and runs a separate host project against
# it, once through the CMake package and once through pkg-config.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DSCRATCH=... -DCXX=... -P InstallCheck.cmake
include("${CMAKE_CURRENT_LIST_DIR}/Run.cmake")

file(REMOVE_RECURSE "${SCRATCH}")
set(prefix "${SCRATCH}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(file
    include/morvilVulFix/IVulFixInterface.h include/morvilVulFix/CSingleton.h
    include/ovk/FileInfo.h include/ovk/MutexUtil.h include/ovk/StringUtil.h
    include/ovkhost/OvkHost.h include/ovkhost/PluginLoader.h
    lib/libmorvilVulFix_ovkhost.a lib/morvilVulFix/libmorvilVulFix.so bin/vulfix-scan
    lib/cmake/morvilVulFix/morvilVulFixConfig.cmake lib/pkgconfig/morvilVulFix.pc)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The CMake package.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples/consumer" -B "${SCRATCH}/consumer"
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build "${SCRATCH}/consumer")
expect_output("match: harden app.conf\n" "the CMake-package host" "${SCRATCH}/consumer/vulfix-consumer")

# The pkg-config file.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run(${PKG_CONFIG} --cflags morvilVulFix)
string(STRIP "${run_output}" cflags)
run(${PKG_CONFIG} --libs morvilVulFix)
string(STRIP "${run_output}" libs)
run(${PKG_CONFIG} --variable=plugin morvilVulFix)
string(STRIP "${run_output}" plugin)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
run(${CXX} -std=c++17 ${cflags} "-DVULFIX_PLUGIN_PATH=\"${plugin}\""
  "${SOURCE_DIR}/examples/consumer/main.cpp" -o "${SCRATCH}/pc-consumer" ${libs})
expect_output("match: harden app.conf\n" "the pkg-config host" "${SCRATCH}/pc-consumer")

# The installed program finds the installed plug-in beside it.
expect_output("4\n" "installed vulfix-scan"
  "${prefix}/bin/vulfix-scan" --count "${SOURCE_DIR}/examples/rules.json"
  "${SOURCE_DIR}/examples/tree")
message(STATUS "install, CMake package, pkg-config and installed vulfix-scan: ok")
