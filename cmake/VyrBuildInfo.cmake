# Writes the build's date and source revision into a header, run by the build
# (`cmake -P`) on every build:
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<header> -P VyrBuildInfo.cmake
#
# The header is rewritten only when the revision differs from the one it holds,
# so a build without a new commit recompiles nothing, and the date is the time
# of the first build of that revision. Outside a git checkout (or without git)
# the revision is empty and the program reports it as "Unknown".

find_program(GIT_PROGRAM git)
set(hash "")
if(GIT_PROGRAM)
  execute_process(
    COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --short=10 HEAD
    OUTPUT_VARIABLE hash
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT hash MATCHES "^[0-9a-f]+$")
    set(hash "")
  endif()
endif()

set(hashLine "inline constexpr std::string_view kBuildHash = \"${hash}\";")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
  string(FIND "${previous}" "${hashLine}" found)
  if(found GREATER_EQUAL 0)
    return()
  endif()
endif()

# CMake's own timestamps know no UTC offset; date(1) does.
execute_process(
  COMMAND date "+%Y-%m-%d %H:%M:%S %z"
  OUTPUT_VARIABLE date
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  set(date "")
endif()

file(WRITE ${OUTPUT} "// Written by the build from the clock and the git revision; do not edit.
#pragma once

#include <string_view>

inline constexpr std::string_view kBuildDate = \"${date}\";
${hashLine}
")
