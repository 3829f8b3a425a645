# Third-party libraries. The self-contained builds (a toolchain of
# cmake/toolchains/) link the static libraries that
# scripts/bootstrap-portable.sh built for the target from pinned sources;
# development builds link Debian's, but for libssh (see tunnel/).
if(VELLANE_TARGET)
  set(VELLANE_PORTABLE ON)
  # Every link is recorded for the relink kit that the LGPL libraries ask
  # for (scripts/relink-kit.sh).
  set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "${CMAKE_CURRENT_LIST_DIR}/record_link.sh ${CMAKE_BINARY_DIR}/link-commands")
  # The compiler's builtins without its copies of C library functions, ahead
  # of Zig's own (scripts/bootstrap-portable.sh says why).
  set(builtins ${VELLANE_THIRD_PARTY}/lib/libvellane_builtins.a)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    if(NOT EXISTS ${builtins})
      message(FATAL_ERROR "${builtins} not found: run scripts/bootstrap-portable.sh ${VELLANE_TARGET}")
    endif()
    string(APPEND CMAKE_C_STANDARD_LIBRARIES " ${builtins}")
    string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " ${builtins}")
  endif()
endif()

# vellane_static_libraries(NAME [PREFIX DIR] LIB...): an interface target
# linking the static libraries LIB... of DIR (the target's third-party
# folder when not given) in the order given.
function(vellane_static_libraries name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "")
  set(prefix ${VELLANE_THIRD_PARTY})
  set(target ${VELLANE_TARGET})
  if(arg_PREFIX)
    set(prefix ${arg_PREFIX})
    get_filename_component(target ${arg_PREFIX} NAME)
  endif()
  add_library(${name} INTERFACE)
  target_include_directories(${name} SYSTEM INTERFACE ${prefix}/include)
  foreach(lib IN LISTS arg_UNPARSED_ARGUMENTS)
    set(file ${prefix}/lib/lib${lib}.a)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${file} not found: run scripts/bootstrap-portable.sh ${target}")
    endif()
    target_link_libraries(${name} INTERFACE ${file})
  endforeach()
endfunction()
