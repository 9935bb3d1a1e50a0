# vyr_pkg_import(<prefix> [GLOBAL] <module>)
#   pkg_check_modules(<prefix> REQUIRED IMPORTED_TARGET ...): the module as the
#   imported target PkgConfig::<prefix>.
#
# A module whose flags hold `-isystem <dir>` (krb5-gssapi: mit-krb5) comes out
# differently on the configure that runs pkg-config, which moves the folder to
# the include directories, and on every later one, which builds the target
# from the cached flags and leaves it among the compile options. Every compile
# command would then change between the first configure and the second. The
# folders are moved here to the include directories on every run.
function(vyr_pkg_import prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  set(target PkgConfig::${prefix})
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  set(kept "")
  set(folders "")
  set(next_is_folder FALSE)
  foreach(option IN LISTS options)
    if(next_is_folder)
      list(APPEND folders "${option}")
      set(next_is_folder FALSE)
    elseif(option STREQUAL "-isystem")
      set(next_is_folder TRUE)
    elseif(option MATCHES "^-isystem(.+)$")
      list(APPEND folders "${CMAKE_MATCH_1}")
    else()
      list(APPEND kept "${option}")
    endif()
  endforeach()
  if(folders)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS "${kept}")
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${folders})
  endif()
endfunction()
