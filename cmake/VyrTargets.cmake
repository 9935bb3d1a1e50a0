# Helpers that keep the per-folder CMakeLists files to one line each.
#
# vyr_library(<name> [DEPS <targets...>])
#   A static library from every .cc file of the calling folder. Include paths
#   are rooted at src/, so code includes "core/exception.h".
#
# vyr_test_suite(<name> [DEPS <targets...>] [LABELS <labels...>])
#   One GoogleTest executable from every *_test.cc file of the calling folder,
#   linked with the shared test main; every test case is registered with CTest.

function(vyr_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC Threads::Threads ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VYR_LIBRARIES ${name})
endfunction()

function(vyr_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE vyr_test_main ${ARG_DEPS})
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# vyr_add_subdirectories()
#   Adds every folder of the calling folder that has a CMakeLists.txt, so a new
#   subsystem or test folder needs no edit here.
function(vyr_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
