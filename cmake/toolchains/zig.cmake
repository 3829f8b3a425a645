# The self-contained builds: Zig's clang and libc++ for VELLANE_TARGET (set by
# the target's toolchain file beside this one), linking only the target's C
# library, and the third-party libraries that scripts/bootstrap-portable.sh
# built for the target from pinned sources.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../zig/${VELLANE_TARGET}/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../zig/${VELLANE_TARGET}/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/../zig/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/../zig/ranlib CACHE FILEPATH "" FORCE)
set(VELLANE_THIRD_PARTY "$ENV{HOME}/.cache/vellane/portable/${VELLANE_TARGET}" CACHE PATH
    "Third-party libraries built for the target (scripts/bootstrap-portable.sh)")
set(CMAKE_FIND_ROOT_PATH ${VELLANE_THIRD_PARTY})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
