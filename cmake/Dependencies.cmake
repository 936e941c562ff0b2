find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
# Header-only: Beast and Asio for every HTTP listener the product opens.
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)

# ONNX Runtime is optional at build time: without it the ONNX-backed models
# report that they are unavailable and the built-in hashed embedder still works.
set(TOVIK_ORT_DIR ${TOVIK_DEPS_DIR}/onnxruntime)
find_library(ONNXRUNTIME_LIBRARY NAMES onnxruntime PATHS ${TOVIK_ORT_DIR}/lib NO_DEFAULT_PATH)
find_path(ONNXRUNTIME_INCLUDE_DIR NAMES onnxruntime_cxx_api.h PATHS ${TOVIK_ORT_DIR}/include NO_DEFAULT_PATH)
if(ONNXRUNTIME_LIBRARY AND ONNXRUNTIME_INCLUDE_DIR)
  set(TOVIK_HAVE_ONNXRUNTIME ON)
  add_library(onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime PROPERTIES
    IMPORTED_LOCATION ${ONNXRUNTIME_LIBRARY}
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES ${ONNXRUNTIME_INCLUDE_DIR})
  # The library lives outside the system paths: the build tree gets its folder as run path
  # automatically, and installed commands keep it too so they start without LD_LIBRARY_PATH.
  set(CMAKE_INSTALL_RPATH_USE_LINK_PATH ON)
  message(STATUS "ONNX Runtime: ${ONNXRUNTIME_LIBRARY}")
else()
  set(TOVIK_HAVE_ONNXRUNTIME OFF)
  message(STATUS "ONNX Runtime: not found under ${TOVIK_ORT_DIR}")
endif()

# Tokenizer data and the Node.js packages that tests and benchmarks drive; scripts/setup puts them there.
if(NOT EXISTS ${TOVIK_DEPS_DIR}/tokenizer/cl100k_base.tiktoken OR NOT EXISTS ${TOVIK_DEPS_DIR}/node/node_modules)
  message(WARNING "Pinned packages missing under ${TOVIK_DEPS_DIR}: run scripts/setup")
endif()

if(TOVIK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
# cpp-httplib serves the loopback mocks of tests and benchmarks only.
if(TOVIK_BUILD_TESTS OR TOVIK_BUILD_BENCH)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(TOVIK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
