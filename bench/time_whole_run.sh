#!/usr/bin/env bash
# Times quivel as a whole process on a 3840 x 2160 input, beside cp of the input file and beside
# cp followed by fdatasync of the copy (what quivel promises before the result takes its name),
# with its peak resident memory and the share of emptying the result file of the round before,
# reading, copying the bytes no pixel covers, filtering, progress output and writing (while
# filtering, and what is left after the last row).
# Usage: bench/time_whole_run.sh [build directory] [rounds] [build to compare]
#   (defaults: build, 11, none). With a build to compare (another version's build directory),
#   its quivel runs in the same rounds, and each matrix gets its median beside the first's.
# Each round runs every command once, one after another, so that a change in the machine's
# load shows in all of them alike; the figures are the medians over the rounds. Both cp and
# quivel replace a file left by the round before, as a user's second run would.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-11}
other=""
if [ -n "${3:-}" ]; then other=$(cd "$3" && pwd); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bench/convolution_bench" --write-files "$work"
sizes=(1 3 7 15 31 63 101)

# Wall time of a command in microseconds; its standard output goes to a file, as when the
# console is redirected.
micros() {
  local start end
  start=$(date +%s%N)
  "$@" > "$work/stdout.txt"
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))
}

copy_and_sync() { cp input.bmp copy.bmp && sync --data copy.bmp; }

# The median of the numbers in a file, one a line, in ms.
median_ms() {
  sort -n "$1" | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f", m / 1000 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }'; }

cp input.bmp copy.bmp
"$build/quivel" input.bmp matrix1.bmp > /dev/null
for _ in $(seq "$rounds"); do
  micros cp input.bmp copy.bmp >> cp.us
  micros copy_and_sync >> cp_sync.us
  for side in "${sizes[@]}"; do
    micros "$build/quivel" input.bmp "matrix$side.bmp" >> "quivel$side.us"
    if [ -n "$other" ]; then
      micros "$other/quivel" input.bmp "matrix$side.bmp" >> "other$side.us"
    fi
  done
done

input_bytes=$(stat -c %s input.bmp)
cp_ms=$(median_ms cp.us)
cp_sync_ms=$(median_ms cp_sync.us)
echo "input: 3840 x 2160, $input_bytes bytes; medians of $rounds rounds; load average:" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "cp of the input file: $cp_ms ms; cp + fdatasync of the copy: $cp_sync_ms ms" \
  "($(ratio "$cp_sync_ms" "$cp_ms") x cp)"
if [ -n "$other" ]; then echo "compared with: $other/quivel"; fi
compared_head=""
if [ -n "$other" ]; then compared_head=$(printf ' %11s %10s' "compared ms" "x compared"); fi
printf '%-8s %10s %6s %11s%s %9s %10s  %s\n' matrix "quivel ms" "x cp" "x cp+sync" \
  "$compared_head" "peak MiB" "limit MiB" "one run's phases: emptying the old result,\
 read, filler copy, filter, progress output, write while filtering, write and sync after the last row"
for side in "${sizes[@]}"; do
  matrix=matrix$side.bmp
  ms=$(median_ms "quivel$side.us")
  compared=""
  if [ -n "$other" ]; then
    other_ms=$(median_ms "other$side.us")
    compared=$(printf ' %11s %10s' "$other_ms" "$(ratio "$ms" "$other_ms")")
  fi
  /usr/bin/time -v "$build/quivel" input.bmp "$matrix" > /dev/null 2> time.txt
  peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  # 2 x DI + DM + 16 MiB, with DI and DM the pixel-block lengths.
  limit_kib=$(( (2 * (input_bytes - 54) + $(stat -c %s "$matrix") - 54) / 1024 + 16 * 1024 ))
  phases=$("$build/bench/convolution_bench" --phases input.bmp "$matrix" 2>&1 > "$work/stdout.txt")
  printf '%-8s %10s %6s %11s%s %9s %10s  %s\n' "${side}x$side" "$ms" "$(ratio "$ms" "$cp_ms")" \
    "$(ratio "$ms" "$cp_sync_ms")" "$compared" "$(( peak_kib / 1024 ))" "$(( limit_kib / 1024 ))" \
    "$phases"
done
