# Precompiled headers. nlohmann-json, GoogleTest/GoogleMock and the standard headers that nearly
# every file includes take a large share of each file's compile time; they are parsed once per
# target group instead: one header for the library and the commands over it, one that adds the test
# frameworks for the test binaries. Only third-party and standard headers go in, so editing our
# own headers never rebuilds a precompiled header.
option(TOVIK_PCH "Precompile the heavy third-party and standard headers" ON)

set(TOVIK_PCH_HEADERS
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
  <stdexcept> <string> <string_view> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp>)
set(TOVIK_TEST_PCH_HEADERS ${TOVIK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# tovik_precompile(<target> HEADERS <header>...) gives <target> its own precompiled header;
# tovik_precompile(<target> REUSE <other>) makes it use <other>'s. A precompiled header is only
# valid where the macros it saw are the same (-pthread's _REENTRANT, say), so only targets with
# the same compile flags can share one; -Winvalid-pch and -Werror report any that cannot.
function(tovik_precompile target)
  if(NOT TOVIK_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "REUSE" "HEADERS")
  if(arg_REUSE)
    target_precompile_headers(${target} REUSE_FROM ${arg_REUSE})
  else()
    target_precompile_headers(${target} PRIVATE ${arg_HEADERS})
  endif()
endfunction()

# tovik_pch_host(<name> LINK <target>... HEADERS <header>...) builds a precompiled header with
# the usage flags of <target>s alone, for the programs over them to share.
function(tovik_pch_host name)
  if(NOT TOVIK_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINK;HEADERS")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the shared precompiled header ${name}.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${arg_LINK})
  tovik_warnings(${name})
  target_precompile_headers(${name} PRIVATE ${arg_HEADERS})
endfunction()
