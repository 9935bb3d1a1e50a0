# Helpers for the per-folder CMakeLists files. Every folder names its own
# sources, headers included, in sorted order; nothing is collected by a glob,
# so a file joins a library, a test suite or a benchmark only where a list
# names it. vyr_check_source_lists() at the end of the top-level CMakeLists
# fails the configure run for every .cc or .h file that no list names.
#
# vyr_library(<name> [DEPS <targets...>] SOURCES <files...>)
#   A static library from the listed files of the calling folder. Include paths
#   are rooted at src/, so code includes "core/exception.h".
#
# vyr_test_suite(<name> [DEPS <targets...>] [LABELS <labels...>] SOURCES <files...>)
#   One GoogleTest executable from the listed files of the calling folder,
#   linked with the shared test main; every test case is registered with CTest.
#   VYR_TEST_COMPILE_OPTIONS apply to its files (and the test main's).
#
# Precompiled headers (VYR_PRECOMPILE_HEADERS, the checks' clang builds): the
# standard library's most used headers for the libraries, GoogleTest's and
# GoogleMock's with them for the test suites. Each set is compiled once, with
# vyr_core's flags and with vyr_test_main's, and every other library or suite
# reuses it, so their compile flags must stay those of vyr_core or
# vyr_test_main (a definition of their own is fine). Every file still includes
# what it uses, which the build without them (build/rel) shows.

# vyr_require_sorted(<what> <files...>)
#   Fails the configure run when the files are not in sorted order.
function(vyr_require_sorted what)
  set(sorted ${ARGN})
  list(SORT sorted)
  if(NOT sorted STREQUAL "${ARGN}")
    list(JOIN sorted "\n    " expected)
    message(FATAL_ERROR "The sources of ${what} in ${CMAKE_CURRENT_LIST_FILE} are not sorted; "
                        "list them so:\n    ${expected}\n")
  endif()
endfunction()

set(vyr_standard_headers
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <filesystem> <fstream> <functional> <list> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility>
  <vector>)

option(VYR_PRECOMPILE_HEADERS "Precompile the standard and GoogleTest headers" OFF)
set(VYR_TEST_COMPILE_OPTIONS "" CACHE STRING
  "Extra compile options for the test suites' own files (the checks' sanitizer builds: -O0)")

function(vyr_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  vyr_require_sorted(${name} ${ARG_SOURCES})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC Threads::Threads ${ARG_DEPS})
  if(VYR_PRECOMPILE_HEADERS AND name STREQUAL vyr_core)
    target_precompile_headers(${name} PRIVATE ${vyr_standard_headers})
  endif()
  set_property(GLOBAL APPEND PROPERTY VYR_LIBRARIES ${name})
endfunction()

# vyr_reuse_precompiled_headers()
#   Every library but vyr_core reuses vyr_core's precompiled headers; called
#   once all libraries are defined.
function(vyr_reuse_precompiled_headers)
  if(NOT VYR_PRECOMPILE_HEADERS)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY VYR_LIBRARIES)
  list(REMOVE_ITEM libraries vyr_core)
  foreach(library ${libraries})
    target_precompile_headers(${library} REUSE_FROM vyr_core)
  endforeach()
endfunction()

# vyr_test_main_headers(<target>)
#   The test main's precompiled headers and compile options (tests/CMakeLists.txt).
function(vyr_test_main_headers target)
  if(VYR_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} PRIVATE <gmock/gmock.h> <gtest/gtest.h>
      ${vyr_standard_headers})
  endif()
  target_compile_options(${target} PRIVATE ${VYR_TEST_COMPILE_OPTIONS})
endfunction()

function(vyr_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;SOURCES" ${ARGN})
  vyr_require_sorted(${name} ${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vyr_test_main ${ARG_DEPS})
  if(VYR_PRECOMPILE_HEADERS)
    target_precompile_headers(${name} REUSE_FROM vyr_test_main)
  endif()
  target_compile_options(${name} PRIVATE ${VYR_TEST_COMPILE_OPTIONS})
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
  # The script that gtest_discover_tests writes keeps only the first value of
  # a list property, so that `ctest -L kdc` would miss a suite labelled
  # `master kdc`. A script of our own, read after the discovered tests, sets
  # the whole list on each of them.
  list(LENGTH labels label_count)
  if(label_count GREATER 1)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${script}"
      "foreach(test IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# vyr_listed_unbuilt(<files...>)
#   Files of the calling folder that its lists name but that this
#   configuration builds into no target (a benchmark that needs the tests'
#   peers, say); the source-list check counts them as listed.
function(vyr_listed_unbuilt)
  foreach(file ${ARGN})
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    set_property(GLOBAL APPEND PROPERTY VYR_LISTED_UNBUILT ${file})
  endforeach()
endfunction()

# Appends to <out> the absolute paths of the sources of every target defined
# in <folder> and the folders added below it.
function(vyr_collect_listed_sources folder out)
  set(listed ${${out}})
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_target_property(target_folder ${target} SOURCE_DIR)
    foreach(source ${sources})
      if(source MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_folder} NORMALIZE)
      list(APPEND listed ${source})
    endforeach()
  endforeach()
  get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    vyr_collect_listed_sources(${child} listed)
  endforeach()
  set(${out} ${listed} PARENT_SCOPE)
endfunction()

# vyr_check_source_lists(<folders...>)
#   Fails the configure run, naming each file and the CMakeLists.txt to list it
#   in, when a .cc or .h file below the given folders (relative to the project)
#   is in no target's sources. Call it after every folder has been added. The
#   look for files is redone before every build, so that a file added later is
#   reported by the next build.
function(vyr_check_source_lists)
  set(listed)
  vyr_collect_listed_sources(${PROJECT_SOURCE_DIR} listed)
  get_property(unbuilt GLOBAL PROPERTY VYR_LISTED_UNBUILT)
  list(APPEND listed ${unbuilt})
  set(unlisted)
  foreach(folder ${ARGN})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${folder}/*.cc ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    foreach(file ${files})
      if(file IN_LIST listed)
        continue()
      endif()
      # The list belongs in the CMakeLists.txt of the file's folder, or of the
      # nearest folder above it that has one.
      cmake_path(GET file PARENT_PATH lists_folder)
      while(NOT EXISTS ${lists_folder}/CMakeLists.txt)
        cmake_path(GET lists_folder PARENT_PATH lists_folder)
      endwhile()
      cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      cmake_path(RELATIVE_PATH lists_folder BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      list(APPEND unlisted "${file}: list it in ${lists_folder}/CMakeLists.txt")
    endforeach()
  endforeach()
  if(unlisted)
    list(SORT unlisted)
    list(LENGTH unlisted count)
    list(JOIN unlisted "\n    " lines)
    message(FATAL_ERROR "${count} source file(s) named in no source list; add each to the sorted "
                        "list of the target it belongs to:\n    ${lines}\n")
  endif()
endfunction()
