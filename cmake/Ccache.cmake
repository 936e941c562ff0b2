# ccache when present. The launcher brings the settings the build needs, so a fresh machine or an
# empty cache needs no ccache.conf:
# - paths below the checkout reach the cache as relative ones, and the working folder is hashed as
#   the debug information names it (relative too), so a clone or worktree at another path reuses
#   the objects of the first;
# - a precompiled header defeats ccache's checks unless it may trust the header's macros and the
#   fresh header file's times (it misses every time otherwise).
find_program(CCACHE_PROGRAM ccache)
if(NOT CCACHE_PROGRAM)
  return()
endif()
set(tovik_ccache_env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR})
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
if(TOVIK_PCH)
  # Keep whatever sloppiness the user's configuration already has.
  execute_process(COMMAND ${CCACHE_PROGRAM} --get-config sloppiness
    OUTPUT_VARIABLE tovik_sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE " " "" tovik_sloppiness "${tovik_sloppiness}")
  string(REPLACE "," ";" tovik_sloppiness "${tovik_sloppiness}")
  list(APPEND tovik_sloppiness pch_defines time_macros include_file_mtime include_file_ctime)
  list(REMOVE_DUPLICATES tovik_sloppiness)
  list(REMOVE_ITEM tovik_sloppiness "")
  list(JOIN tovik_sloppiness "," tovik_sloppiness)
  list(APPEND tovik_ccache_env CCACHE_SLOPPINESS=${tovik_sloppiness})
  # Lets ccache's preprocessor mode see the precompiled header instead of failing over it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
endif()
set(tovik_launcher ${CMAKE_COMMAND} -E env ${tovik_ccache_env} ${CCACHE_PROGRAM})
set(CMAKE_CXX_COMPILER_LAUNCHER ${tovik_launcher})
set(CMAKE_C_COMPILER_LAUNCHER ${tovik_launcher})
