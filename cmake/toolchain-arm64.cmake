# Cross-build for 64-bit ARM Linux (Debian arm64, Raspberry Pi OS 64-bit) with
# Debian's aarch64-linux-gnu toolchain (package g++-aarch64-linux-gnu).
#
#   cmake --preset arm64            or
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
#
# Tests run under qemu-user (package qemu-user) with the target's libraries from
# the cross toolchain's sysroot; ctest prefixes every test command with the emulator.
# File offsets and time are 64-bit on arm64 without any flag.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(MEASURE_ARM64_TRIPLET aarch64-linux-gnu)
set(MEASURE_ARM64_SYSROOT /usr/${MEASURE_ARM64_TRIPLET})

set(CMAKE_C_COMPILER ${MEASURE_ARM64_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MEASURE_ARM64_TRIPLET}-g++)

# Libraries and headers come from the target's sysroot only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH ${MEASURE_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where qemu finds the target's dynamic loader and libraries.
find_program(MEASURE_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MEASURE_QEMU_AARCH64} -L ${MEASURE_ARM64_SYSROOT})
