# Cross-build for 32-bit ARM hard-float Linux (Debian armhf, Raspberry Pi OS 32-bit)
# with Debian's arm-linux-gnueabihf toolchain (package g++-arm-linux-gnueabihf).
#
#   cmake --preset armhf            or
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Tests run under qemu-user (package qemu-user) with the target's libraries from
# the cross toolchain's sysroot; ctest prefixes every test command with the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(MEASURE_ARMHF_TRIPLET arm-linux-gnueabihf)
set(MEASURE_ARMHF_SYSROOT /usr/${MEASURE_ARMHF_TRIPLET})

set(CMAKE_C_COMPILER ${MEASURE_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MEASURE_ARMHF_TRIPLET}-g++)

# 64-bit file offsets and time, as current 32-bit Debian and Raspberry Pi OS build
# with: open, ioctl, clock_gettime and friends then resolve to their 64-bit entry
# points, which is what runs on the Pi and what the simulator must also intercept.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# -Wno-psabi: g++ notes on every std::vector iterator that GCC 7.1 changed how
# such arguments are passed on ARM; it matters only when mixing objects built by
# a g++ older than 7.1, which this build never does.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")

# Libraries and headers come from the target's sysroot only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH ${MEASURE_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where qemu finds the target's dynamic loader and libraries.
find_program(MEASURE_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MEASURE_QEMU_ARM} -L ${MEASURE_ARMHF_SYSROOT})
