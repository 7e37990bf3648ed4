#!/bin/sh
# The POSIX side of the platform layer and the tests' POSIX parts, compiled as macOS would see
# them: no SDK for macOS can be had here, so this compiles them against glibc's headers with
# __linux__ taken away, __APPLE__ set, sysctlbyname declared as macOS declares it, and every
# Linux-only name (posix_fadvise, pipe2, fdatasync, syscall, O_TMPFILE, ...) out of reach.
# x86-64 with the build machine's g++; arm64 with aarch64-linux-gnu-g++ where it is installed.
# Usage: check.sh <source dir> <scratch dir>
set -eu
source_dir=$(cd "$1" && pwd)
mkdir -p "$2"
scratch=$(cd "$2" && pwd)
cd "$source_dir"
here=$source_dir/platform/posix/macos_check
# GoogleTest's headers alone, for a cross compiler that must not see the rest of /usr/include.
mkdir -p "$scratch/gtest-only"
ln -sfn /usr/include/gtest "$scratch/gtest-only/gtest"
status=0
check() {
  compiler=$1
  name=$2
  for file in platform/os.cpp platform/posix/*.cpp tests/platform_test.cpp tests/run_process.cpp tests/run_tool_test.cpp \
              tests/interrupt_guard_test.cpp tests/bmp_file_test.cpp tests/mapping_test.cpp; do
    if ! "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra \
        -U__linux__ -U__linux -Ulinux -U__gnu_linux__ -D__APPLE__ -D__MACH__ \
        -I"$here" -isystem "$scratch/gtest-only" -include "$here/macos_shim.h" \
        -I"$source_dir" -DQUIVEL_BINARY='"quivel"' "$source_dir/$file"; then
      echo "does not compile as for macOS on $name: $file"
      status=1
    fi
  done
  [ $status = 0 ] && echo "the POSIX side compiles as for macOS on $name, with no Linux-only call"
}
check g++ x86-64
if command -v aarch64-linux-gnu-g++ >/dev/null; then
  check aarch64-linux-gnu-g++ arm64
else
  echo "arm64 not checked: aarch64-linux-gnu-g++ (g++-aarch64-linux-gnu) is not installed"
fi
exit $status
