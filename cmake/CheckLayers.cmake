# Checks the floors of the source tree: a folder of src/tovik includes only folders on a lower
# floor, never one on its own floor or above it, and a command includes no other command's files
# (only the frame every command shares).
#
#   cmake -DSOURCE_DIR=<tree>/src/tovik -P cmake/CheckLayers.cmake
#
# Prints every offending include as "file:line: folder includes higher-or-same-floor folder" and
# fails when there is one, or when a folder is on no floor.

# The floors, lowest first. A new folder must be given a floor here.
set(TOVIK_FLOORS
  "util"                                          # the platform: fs, env, process, json, http client
  "layout"                                        # the names of every file the home and the store own
  "core config"                                   # contracts and records; settings and the registry
  "vecdb azure http_server infer"                 # embedded database, cloud clients, HTTP core, inference
  "mcp graph sources writeback stores"            # protocol, graph store, sources, write-back, collections
  "embedders pipelines rerankers auth preingest scheduler"
  "authz factory"                                 # grants; the one place that builds concrete systems
  "ingestion"                                     # loaders and the ingest steps every command shares
  "snapshot audit eval"
  "server"
  "commands")                                     # the programs' wing                                     # the programs' wing

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "CheckLayers: SOURCE_DIR must name the src/tovik folder")
endif()

set(floor 0)
foreach(names IN LISTS TOVIK_FLOORS)
  string(REPLACE " " ";" names "${names}")
  foreach(name IN LISTS names)
    set(floor_of_${name} ${floor})
  endforeach()
  math(EXPR floor "${floor} + 1")
endforeach()

set(faults "")
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.in")
list(SORT files)
foreach(file IN LISTS files)
  if(NOT file MATCHES "^([a-z_]+)/")
    continue()  # files at the root (the version) include nothing of ours
  endif()
  set(folder ${CMAKE_MATCH_1})
  if(NOT DEFINED floor_of_${folder})
    list(APPEND faults "${file}: folder '${folder}' is on no floor (add it to cmake/CheckLayers.cmake)")
    continue()
  endif()
  set(command "")
  if(file MATCHES "^commands/([a-z_]+)/")
    set(command ${CMAKE_MATCH_1})
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"tovik/")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "\"tovik/([a-z_]+)/([a-z_]+/)?")
      continue()
    endif()
    set(target ${CMAKE_MATCH_1})
    set(target_command "")
    if(target STREQUAL "commands" AND CMAKE_MATCH_2)
      string(REPLACE "/" "" target_command "${CMAKE_MATCH_2}")
    endif()
    if(target STREQUAL folder)
      if(command AND target_command AND NOT target_command STREQUAL command AND NOT target_command STREQUAL "frame")
        list(APPEND faults "${file}: command '${command}' includes command '${target_command}' (${line})")
      endif()
      continue()
    endif()
    if(NOT DEFINED floor_of_${target})
      list(APPEND faults "${file}: includes folder '${target}', which is on no floor (${line})")
    elseif(NOT floor_of_${target} LESS floor_of_${folder})
      list(APPEND faults "${file}: '${folder}' includes '${target}', which is not on a lower floor (${line})")
    endif()
  endforeach()
endforeach()

if(faults)
  list(LENGTH faults count)
  foreach(fault IN LISTS faults)
    message("${fault}")
  endforeach()
  message(FATAL_ERROR "${count} include(s) break the floors of the source tree")
endif()
message(STATUS "every folder includes only lower floors")
