# Cross-compiling for macOS on 64-bit Arm with Zig's clang, libc++ and
# macOS's libc headers and libSystem (ziglang from PyPI, pinned in
# scripts/macos-requirements.txt). A build check: nothing built here runs.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/ranlib CACHE FILEPATH "" FORCE)
# No macOS SDK is at hand: declarations and link stubs of our own for the
# framework calls the tailnet node's Go modules make (macos-stubs/).
set(VELLANE_MACOS_STUBS ${CMAKE_CURRENT_LIST_DIR}/macos-stubs CACHE PATH "" FORCE)
# Libraries built for the target (libssh with mbedTLS) live here.
set(VELLANE_MACOS_PREFIX "$ENV{HOME}/.cache/vellane/macos-arm64" CACHE PATH "Target libraries (scripts/bootstrap-macos.sh)")
set(CMAKE_FIND_ROOT_PATH ${VELLANE_MACOS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
