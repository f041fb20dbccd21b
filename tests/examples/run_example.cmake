# Runs one example scene script as a newcomer would, in a fresh folder of the
# build tree, and checks how it ends and what it writes.
#   SHELL     korvane-host
#   EMULATOR  what runs it when it is built for another platform (optional)
#   SCRIPT    the example script
#   WORK_DIR  a folder made afresh for the run: the script's out/ and user path
#   ERRORS    the error lines the plug-in is expected to log, in order, separated by "|"
#   PLY       the PLY file the script writes, under WORK_DIR (optional)
#   VERTICES  the vertex count that file must hold
cmake_minimum_required(VERSION 3.25)

foreach(var SHELL SCRIPT WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_example.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/out")
execute_process(COMMAND ${EMULATOR} "${SHELL}" --user-path out "${SCRIPT}"
                WORKING_DIRECTORY "${WORK_DIR}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
# A Windows console ends its lines with CR LF.
string(REPLACE "\r" "" output "${output}")

if(NOT result STREQUAL "0")
  message(FATAL_ERROR "${SCRIPT} ended with ${result}\n--- output\n${output}\n--- errors\n${errors}")
endif()
if(NOT errors STREQUAL "")
  message(FATAL_ERROR "${SCRIPT} wrote to standard error:\n${errors}")
endif()

# Every error line of the log, in order, against those expected.
string(REGEX MATCHALL "\\[(error|fatal)\\] [^\n]*" logged "${output}")
set(expected "")
if(DEFINED ERRORS AND NOT ERRORS STREQUAL "")
  string(REPLACE "|" ";" expected "${ERRORS}")
  list(TRANSFORM expected PREPEND "[error] ")
endif()
if(NOT "${logged}" STREQUAL "${expected}")
  string(REPLACE ";" "\n  " shownLogged "${logged}")
  string(REPLACE ";" "\n  " shownExpected "${expected}")
  message(FATAL_ERROR "${SCRIPT}: error lines\n  ${shownLogged}\nexpected\n  ${shownExpected}")
endif()

if(DEFINED PLY)
  set(ply "${WORK_DIR}/${PLY}")
  if(NOT EXISTS "${ply}")
    message(FATAL_ERROR "${SCRIPT} did not write ${PLY}")
  endif()
  file(STRINGS "${ply}" lines)
  list(FIND lines "end_header" headerEnd)
  list(FILTER lines INCLUDE REGEX ".")
  set(vertices -1)
  set(faces 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^element vertex ([0-9]+)$")
      set(vertices ${CMAKE_MATCH_1})
    elseif(line MATCHES "^element face ([0-9]+)$")
      set(faces ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(headerEnd LESS 0 OR NOT vertices EQUAL VERTICES)
    message(FATAL_ERROR "${PLY}: header gives ${vertices} vertices, expected ${VERTICES}")
  endif()
  # The body holds one line per vertex (position, colour, weight), then one per face.
  list(LENGTH lines count)
  math(EXPR body "${count} - ${headerEnd} - 1")
  math(EXPR wanted "${vertices} + ${faces}")
  if(NOT body EQUAL wanted)
    message(FATAL_ERROR "${PLY}: ${body} lines after the header, expected ${wanted}")
  endif()
  math(EXPR first "${headerEnd} + 1")
  list(GET lines ${first} vertex)
  if(NOT vertex MATCHES "^[-0-9.e+]+ [-0-9.e+]+ [-0-9.e+]+ [0-9]+ [0-9]+ [0-9]+ [-0-9.e+]+$")
    message(FATAL_ERROR "${PLY}: vertex line \"${vertex}\" is not x y z red green blue weight")
  endif()
endif()
