#!/bin/sh
# Configures the source tree as if GoogleTest were not installed, then builds and runs the tool
# on the shipped example, as the README's first command does: configure must succeed and say in
# one line that the tests are left out, and the test command must fail rather than pass empty.
# Usage: build_without_googletest_test.sh <cmake> <source directory> <C++ compiler>
#        [emulator command, for a compiler of another CPU...]
set -u
cmake=$1
source=$2
compiler=$3
shift 3
build=$(mktemp -d) || exit 1
trap 'rm -rf "$build"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

"$cmake" -S "$source" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_CXX_COMPILER="$compiler" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; fail "configure without GoogleTest failed"; }
said=$(grep -c 'GoogleTest.* not found: configuring without the tests' "$build/configure.log")
[ "$said" -eq 1 ] || { cat "$build/configure.log"; fail "configure said so $said times, not once"; }

"$cmake" --build "$build" --target quivel -j2 >"$build/build.log" 2>&1 ||
    { tail -30 "$build/build.log"; fail "building the tool without GoogleTest failed"; }
(cd "$build" && "$@" ./quivel "$source/examples/picture.bmp" "$source/examples/box_blur_3x3.bmp" \
    >run.log) || { cat "$build/run.log"; fail "the tool failed on the example"; }
[ -s "$build/output.bmp" ] || fail "no output.bmp"

ctest=$(dirname "$cmake")/ctest
if "$ctest" --test-dir "$build" --output-on-failure >"$build/ctest.log" 2>&1; then
    cat "$build/ctest.log"
    fail "the test command passed without GoogleTest"
fi
grep -q 'install libgtest-dev.* and configure again' "$build/ctest.log" ||
    { cat "$build/ctest.log"; fail "the test command did not say why it failed"; }
echo "configured, built and ran without GoogleTest; the test command fails and says why"
