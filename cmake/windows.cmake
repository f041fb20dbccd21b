# The Windows x64 build (MinGW-w64, see mingw-w64-x86_64.cmake): Lua 5.1 from the
# set-up cache, GoogleTest from Debian's sources, every program and DLL in one
# folder so that Windows finds the DLLs next to the programs, and the runtime
# DLLs of the compiler copied beside them.

set(KORVANE_LUA_ROOT "$ENV{HOME}/.cache/korvane/lua51-mingw" CACHE PATH
    "Lua 5.1 built for Windows by scripts/setup.sh --windows (bin, include, lib)")
if(NOT EXISTS "${KORVANE_LUA_ROOT}/lib/liblua51.dll.a")
  message(FATAL_ERROR "No Lua 5.1 for Windows in ${KORVANE_LUA_ROOT}: run scripts/setup.sh --windows")
endif()
add_library(PkgConfig::LUA51 SHARED IMPORTED)
set_target_properties(PkgConfig::LUA51 PROPERTIES
  IMPORTED_LOCATION "${KORVANE_LUA_ROOT}/bin/lua51.dll"
  IMPORTED_IMPLIB "${KORVANE_LUA_ROOT}/lib/liblua51.dll.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KORVANE_LUA_ROOT}/include")

set(KORVANE_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${KORVANE_BIN_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${KORVANE_BIN_DIR})
# The plug-in is loaded by its Windows name, without the "lib" prefix.
set(CMAKE_SHARED_LIBRARY_PREFIX "")

file(MAKE_DIRECTORY ${KORVANE_BIN_DIR})
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE KORVANE_LIBSTDCXX_DLL OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
                OUTPUT_VARIABLE KORVANE_LIBGCC_DLL OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(KORVANE_WINPTHREAD_DLL libwinpthread-1.dll PATHS /usr/${KORVANE_MINGW_PREFIX}/lib NO_DEFAULT_PATH)
foreach(dll "${KORVANE_LUA_ROOT}/bin/lua51.dll" ${KORVANE_LIBSTDCXX_DLL} ${KORVANE_LIBGCC_DLL} ${KORVANE_WINPTHREAD_DLL})
  if(NOT EXISTS "${dll}")
    message(FATAL_ERROR "Runtime DLL not found: ${dll}")
  endif()
  file(COPY "${dll}" DESTINATION ${KORVANE_BIN_DIR})
endforeach()

# Windows keeps DLLs' symbols private unless marked: the plug-in marks its
# callbacks; the stand-in exports everything, as its shared object does.
function(korvane_export_all target)
  target_link_options(${target} PRIVATE -Wl,--export-all-symbols)
endfunction()

# GoogleTest built with the cross compiler from Debian's googletest sources.
function(korvane_windows_gtest)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endfunction()

# Wine starts slowly: the unit tests run as a few shards of one program rather
# than one process per test case.
set(KORVANE_WINDOWS_TEST_SHARDS 6 CACHE STRING "Processes the unit tests are split into under Wine")
function(korvane_windows_tests target)
  foreach(i RANGE 1 ${KORVANE_WINDOWS_TEST_SHARDS})
    math(EXPR index "${i} - 1")
    add_test(NAME ${target}_shard_${i} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target}_shard_${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${KORVANE_WINDOWS_TEST_SHARDS};GTEST_SHARD_INDEX=${index}"
      TIMEOUT 600)  # a Wine that waits for an answer fails the run rather than stalling it
  endforeach()
endfunction()

# nanoflann is one header; the cross compiler must not see the rest of /usr/include.
find_file(KORVANE_NANOFLANN_HEADER nanoflann.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KORVANE_NANOFLANN_HEADER)
  message(FATAL_ERROR "nanoflann.hpp not found (Debian package libnanoflann-dev)")
endif()
file(COPY ${KORVANE_NANOFLANN_HEADER} DESTINATION ${CMAKE_BINARY_DIR}/nanoflann)
include_directories(SYSTEM ${CMAKE_BINARY_DIR}/nanoflann)
