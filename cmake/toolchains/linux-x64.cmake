# Linux on x86-64, glibc 2.28 or newer, any x86-64 CPU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELLANE_TARGET linux-x64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
