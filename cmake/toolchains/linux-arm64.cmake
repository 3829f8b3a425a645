# Linux on 64-bit Arm, glibc 2.28 or newer.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELLANE_TARGET linux-arm64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
