# Shared settings for the project's own targets.

include(GNUInstallDirs)
set(MORVIL_PLUGIN_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/morvilVulFix"
  CACHE STRING "Where the plug-in is installed, relative to the install prefix")

# Warnings for our own code; third-party headers come in as SYSTEM and stay quiet.
add_library(morvil_warnings INTERFACE)
target_compile_options(morvil_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  # clang checks which lock guards what (scan/ThreadSafety.h); a breach fails its build.
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety -Werror=thread-safety>
  $<$<BOOL:${MORVIL_WERROR}>:-Werror>)

# The hardening a Debian package is built with: checked string and memory functions where the
# optimiser can see the sizes, and relocations resolved at load time, then made read-only.
add_library(morvil_hardening INTERFACE)
target_compile_definitions(morvil_hardening INTERFACE
  "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>")
target_link_options(morvil_hardening INTERFACE "LINKER:-z,relro" "LINKER:-z,now")

# C++17 without extensions for every target that links morvil_cxx.
add_library(morvil_cxx INTERFACE)
target_compile_features(morvil_cxx INTERFACE cxx_std_17)
# clang 14 writes DWARF 5 in forms that Debian 12's valgrind cannot read (it gives up on the whole
# program); DWARF 4, wherever debug information is asked for, keeps valgrind.plugin running.
target_compile_options(morvil_cxx INTERFACE
  $<$<CXX_COMPILER_ID:Clang>:-fdebug-default-version=4>)
target_link_libraries(morvil_cxx INTERFACE morvil_warnings morvil_hardening)
set(CMAKE_CXX_EXTENSIONS OFF)

# RapidJSON's package config sets only RAPIDJSON_INCLUDE_DIRS.
find_package(RapidJSON 1.1 CONFIG REQUIRED)
add_library(morvil_rapidjson INTERFACE)
target_include_directories(morvil_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
# RapidJSON's own SSE2 scans, for every target alike (its inline functions must be the same
# everywhere). The plug-in's parse reads through a stream of its own, with vector scans that stay
# within the text, so these serve only the reference parses of the tests, benchmarks and fuzzers
# (a DOM over a StringStream): they read aligned blocks up to 15 bytes past the NUL that ends a
# text, which a sanitizer reports, so no sanitized build, by MORVIL_SANITIZE or by
# CMAKE_CXX_FLAGS, has them.
if(MORVIL_RAPIDJSON_SSE2 AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64"
   AND MORVIL_SANITIZE STREQUAL "" AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  target_compile_definitions(morvil_rapidjson INTERFACE RAPIDJSON_SSE2)
endif()

# The declarations a host and the plug-in share, laid out in the tree as they install:
# include/morvilVulFix/ (the interface, CSingleton), ovk/include/ovk/ (the facilities the
# plug-in imports) and ovkhost/include/ovkhost/ (this project's host side). Nothing else is on the
# include path, so code in the tree includes exactly what a host can.
add_library(morvil_headers INTERFACE)
target_include_directories(morvil_headers INTERFACE
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>"
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/ovk/include>"
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/ovkhost/include>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
target_compile_features(morvil_headers INTERFACE cxx_std_17)
set_target_properties(morvil_headers PROPERTIES EXPORT_NAME headers)
add_library(morvilVulFix::headers ALIAS morvil_headers)

include(morvilVulFixProvideOvk)
