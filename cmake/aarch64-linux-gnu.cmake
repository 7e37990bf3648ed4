# Cross-building for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; the tests run under
# qemu-aarch64 (qemu-user-static) as CMake's cross-compiling emulator. The emulator takes the
# CPU it models from QEMU_CPU (its own default, "max", has every extension it knows).
# The aarch64 preset builds GoogleTest for aarch64 along with the tests, from the sources in
# /usr/src/googletest (QUIVEL_GTEST_SOURCE), as the Windows preset does.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QUIVEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(QUIVEL_QEMU_AARCH64)
  # -L: where the emulated program finds the aarch64 loader and C++ runtime.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUIVEL_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()

# SIMDe is headers only and the same for every target. The tests see the build machine's copy
# through a folder that holds nothing else, so that no other header of the build machine can
# stand in for the cross compiler's own.
if(EXISTS /usr/include/simde AND NOT EXISTS ${CMAKE_BINARY_DIR}/simde-include/simde)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/simde-include)
  file(CREATE_LINK /usr/include/simde ${CMAKE_BINARY_DIR}/simde-include/simde SYMBOLIC)
endif()
set(QUIVEL_SIMDE_INCLUDE ${CMAKE_BINARY_DIR}/simde-include CACHE PATH "SIMDe's include folder")
