# The self-contained builds: Zig's clang and libc++ for VELLANE_TARGET (a
# target of targets.txt, set by its configure preset), linking only the
# target's C library, and the third-party libraries that
# scripts/bootstrap-portable.sh built for the target from pinned sources,
# beside the target's compiler commands.
if(NOT VELLANE_TARGET)
  message(FATAL_ERROR "VELLANE_TARGET is not set: configure with a target's preset (cmake --preset linux-x64)")
endif()
# The checks CMake compiles on its own see the same target.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELLANE_TARGET VELLANE_THIRD_PARTY)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../../targets.txt target_line REGEX "^target +${VELLANE_TARGET} ")
if(NOT target_line)
  message(FATAL_ERROR "${VELLANE_TARGET} is not a target of targets.txt")
endif()
string(REGEX REPLACE " +" ";" target_line "${target_line}")
list(GET target_line 2 zig_target)   # x86_64-linux-gnu.2.28
list(GET target_line 3 go_target)    # linux/amd64
string(REPLACE "/" ";" go_target "${go_target}")
list(GET go_target 0 VELLANE_GOOS)
list(GET go_target 1 VELLANE_GOARCH)
string(REGEX MATCH "^[^-]+" zig_arch "${zig_target}")

if(VELLANE_TARGET MATCHES "^darwin-")
  set(CMAKE_SYSTEM_NAME Darwin)
  # Apple's name for 64-bit Arm.
  string(REPLACE "aarch64" "arm64" CMAKE_SYSTEM_PROCESSOR "${zig_arch}")
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
  set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
  # No macOS SDK is at hand: declarations and link stubs of our own for the
  # framework calls the tailnet node's Go modules make (macos-stubs/).
  set(VELLANE_MACOS_STUBS ${CMAKE_CURRENT_LIST_DIR}/../macos-stubs CACHE PATH "" FORCE)
  # CMake asks for it wherever assembly is built; nothing here is a dylib.
  find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14 REQUIRED)
else()
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR "${zig_arch}")
endif()

set(VELLANE_THIRD_PARTY "$ENV{HOME}/.cache/vellane/portable/${VELLANE_TARGET}" CACHE PATH
    "Third-party libraries built for the target (scripts/bootstrap-portable.sh)")
set(CMAKE_C_COMPILER ${VELLANE_THIRD_PARTY}/bin/cc)
set(CMAKE_CXX_COMPILER ${VELLANE_THIRD_PARTY}/bin/c++)
if(NOT EXISTS ${CMAKE_C_COMPILER})
  message(FATAL_ERROR "${CMAKE_C_COMPILER} not found: run scripts/bootstrap-portable.sh ${VELLANE_TARGET}")
endif()
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/../zig/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/../zig/ranlib CACHE FILEPATH "" FORCE)
set(CMAKE_FIND_ROOT_PATH ${VELLANE_THIRD_PARTY})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
