# macOS 11 or newer on 64-bit Arm. Nothing built for it runs here.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(VELLANE_TARGET darwin-arm64)
# No macOS SDK is at hand: declarations and link stubs of our own for the
# framework calls the tailnet node's Go modules make (macos-stubs/).
set(VELLANE_MACOS_STUBS ${CMAKE_CURRENT_LIST_DIR}/../macos-stubs CACHE PATH "" FORCE)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
# CMake asks for it wherever assembly is built; nothing here is a dylib.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14 REQUIRED)
