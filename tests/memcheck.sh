#!/usr/bin/env bash
# valgrind's memcheck: no uninitialised byte reaches output.bmp and nothing leaks, on the
# examples and, in-process, on every seed pair (row filler, V5 headers, trailing bytes,
# refusals). memcheck runs the avx2 kernel: valgrind knows neither AVX-512 nor AMX and hides
# them from CPUID, so the sanitizers and the kernel tests cover those kernels instead.
# Usage: tests/memcheck.sh <build dir>   (a build of the default preset)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "memcheck needs valgrind (apt-get install valgrind)"; exit 1; }
source_dir=$(pwd)
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
memcheck() {
  valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
    --errors-for-leak-kinds=all --track-origins=yes --log-file="$scratch/memcheck.log" \
    "$@" >"$scratch/out.log" 2>&1 ||
    { cat "$scratch/memcheck.log"; tail -5 "$scratch/out.log"; return 1; }
}
cd "$scratch"
memcheck "$build/quivel" "$source_dir/examples/picture.bmp" "$source_dir/examples/box_blur_3x3.bmp"
test -s output.bmp
"$build/fuzz/quivel_fuzz_seeds" seeds >/dev/null
memcheck "$build/fuzz/quivel_replay_run_tool" seeds
echo "memcheck on the examples and the seed corpus: clean (the avx2 kernel)"
