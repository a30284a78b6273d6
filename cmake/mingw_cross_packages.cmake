# What a MinGW cross build on a Debian host needs besides the compiler.
#
# The cross build looks for libraries only under the MinGW prefix, where
# Debian installs none of the project's dependencies. GoogleTest is built
# here from Debian's source package; the header-only libraries are taken from
# the host, exposing only their own folders, because /usr/include as a whole
# holds the host's C library and would shadow MinGW's.
include(FetchContent)

set(VR_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources to build for the cross target (Debian's googletest package)")
set(VR_HOST_PREFIX /usr CACHE PATH
    "Where the host's header-only libraries (nlohmann/json, CLI11) are installed")

if(VR_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # OVERRIDE_FIND_PACKAGE makes find_package(GTest) pick up these targets.
  FetchContent_Declare(GTest SOURCE_DIR ${VR_GTEST_SOURCE_DIR} OVERRIDE_FIND_PACKAGE)
  FetchContent_MakeAvailable(GTest)
  # Listing a test program's cases means running it, under Wine here: leave
  # that to test time, so that building needs no Wine at all.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# Serves find_package(<package>) with an imported target over the host's
# headers in `folder`; the version is the host package's own.
function(vr_host_header_package package target folder host_version_file)
  set(headers ${CMAKE_BINARY_DIR}/host_headers/${package})
  if(NOT EXISTS ${VR_HOST_PREFIX}/include/${folder})
    return()
  endif()
  file(MAKE_DIRECTORY ${headers})
  if(NOT EXISTS ${headers}/${folder})
    file(CREATE_LINK ${VR_HOST_PREFIX}/include/${folder} ${headers}/${folder} SYMBOLIC)
  endif()
  string(TOLOWER ${package} lower)
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${lower}-config.cmake
       "if(NOT TARGET ${target})\n"
       "  add_library(${target} INTERFACE IMPORTED)\n"
       "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${headers}\")\n"
       "endif()\n")
  if(EXISTS ${host_version_file})
    file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${lower}-config-version.cmake
         "include(\"${host_version_file}\")\n")
  endif()
endfunction()

vr_host_header_package(nlohmann_json nlohmann_json::nlohmann_json nlohmann
                       ${VR_HOST_PREFIX}/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
vr_host_header_package(CLI11 CLI11::CLI11 CLI
                       ${VR_HOST_PREFIX}/share/cmake/CLI11/CLI11ConfigVersion.cmake)
