# What every program carries of its build, readable without running it
# (scripts/build_info.py): version, commit and target, as an ELF note
# (.note.vellane.build) or a Mach-O section (__TEXT,__vellane_build); and
# bin/build-info.json beside the programs, which adds the hashes of the
# pinned third-party sources. Both are made again at every build from the
# checkout's state and rewritten only when that changed.
if(VELLANE_PORTABLE)
  set(build_target ${VELLANE_TARGET})
else()
  string(TOLOWER "dev-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" build_target)
endif()
set(build_info_c ${CMAKE_BINARY_DIR}/build_info/build_info.c)
add_custom_target(vellane_build_stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION} -DTARGET=${build_target}
          -DPORTABLE=${VELLANE_PORTABLE} -DOUTPUT_C=${build_info_c}
          -DOUTPUT_JSON=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/build-info.json
          -P ${CMAKE_CURRENT_LIST_DIR}/write_build_info.cmake
  BYPRODUCTS ${build_info_c} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/build-info.json
  COMMENT "Build identity"
  VERBATIM)
add_library(vellane_build_info OBJECT ${build_info_c})
add_dependencies(vellane_build_info vellane_build_stamp)
