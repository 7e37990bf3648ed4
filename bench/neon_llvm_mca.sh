#!/usr/bin/env bash
# Estimates the multiply-adds a cycle of the aarch64 kernels' hot loops with llvm-mca, on the
# loops exactly as the cross compiler emits them with the Release flags, for three CPU models.
# These figures come from a model of each CPU, not from a run: an estimate, never a measurement.
#
# The hot loop of a kernel is the innermost loop of its compiled source (a label and the branch
# back to it, holding no other loop) with the most multiply-add instructions: for neon_dotprod
# one 16-tap chunk of a band input row (4 output rows x 16 outputs), for neon one 4-tap chunk
# of the same, for portable one step of its vectorised row of weighted sums. Per iteration, a
# UDOT is 16 multiply-adds and a UMLAL, UMLAL2 or MLA on 32-bit lanes is 4. Loops that run
# once per band input row or block (the dispatch around the chunks, the division) are left
# out: for a 15 x 15 matrix neon_dotprod's chunk loop runs once per input row.
# Usage: bench/neon_llvm_mca.sh [aarch64 C++ compiler]   (default: aarch64-linux-gnu-g++)
set -euo pipefail
cd "$(dirname "$0")/.."
compiler=${1:-aarch64-linux-gnu-g++}
mca=$(command -v llvm-mca || command -v llvm-mca-14)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The hot loop of a source file's assembly, one instruction a line, labels and directives left out.
hot_loop() {
  "$compiler" -std=c++20 -O3 -DNDEBUG -I. -S "$1" -o "$work/kernel.s"
  awk '
    { line[NR] = $0 }
    /^\.L[A-Za-z0-9_]+:/ { sub(":.*", "", $1); label[$1] = NR }
    END {
      # Loops: a branch back to a label above it.
      for (i = 1; i <= NR; ++i) {
        n = split(line[i], word, /[ \t,]+/)
        if (word[2] ~ /^(b(\.?[a-z]+)?|cbn?z|tbn?z)$/ && (word[n] in label) && label[word[n]] < i) {
          loops++; top[loops] = label[word[n]]; end[loops] = i
        }
      }
      best = 0; best_count = -1
      for (a = 1; a <= loops; ++a) {
        inner = 1
        for (b = 1; b <= loops; ++b) {
          if (b != a && top[a] <= top[b] && end[b] <= end[a]) inner = 0
        }
        if (!inner) continue
        count = 0
        for (i = top[a]; i <= end[a]; ++i) {
          if (line[i] ~ /^\t(udot|umlal2?|smlal2?|mla)\t/) count++
        }
        if (count > best_count) { best = a; best_count = count }
      }
      for (i = top[best] + 1; i <= end[best]; ++i) {
        if (line[i] ~ /^\t[a-z]/) print line[i]
      }
    }' "$work/kernel.s"
}

# Multiply-adds in one iteration of a loop.
multiply_adds() {
  awk '/^\tudot\t/ { n += 16 } /^\t(umlal2?|smlal2?|mla)\t.*\.4s/ { n += 4 } END { print n }' "$1"
}

iterations=1000
# Multiply-adds a cycle of a loop on a CPU model, two decimals.
per_cycle() {
  local loop=$1 cpu=$2 cycles
  cycles=$("$mca" -mtriple=aarch64 -mcpu="$cpu" -iterations=$iterations "$loop" 2>/dev/null |
    awk '/^Total Cycles:/ { print $3 }')
  awk -v m="$(multiply_adds "$loop")" -v i=$iterations -v c="$cycles" \
    'BEGIN { printf "%.1f", m * i / c }'
}

hot_loop image/kernels/arm/neon_dotprod_kernel.cpp > "$work/neon_dotprod.s"
hot_loop image/kernels/arm/neon_kernel.cpp > "$work/neon.s"
hot_loop image/kernels/portable_kernel.cpp > "$work/portable.s"

echo "Multiply-adds a cycle of each kernel's hot loop: an llvm-mca estimate ($("$mca" --version |
  awk '/LLVM version/ { print $NF }')), compiled by $compiler $("$compiler" -dumpfullversion) -O3"
echo
echo "| kernel | multiply-adds an iteration | apple-m1 | cortex-a76 | cortex-a72 |"
echo "|---|---|---|---|---|"
for kernel in neon_dotprod neon portable; do
  loop="$work/$kernel.s"
  row="| $kernel | $(multiply_adds "$loop")"
  for cpu in apple-m1 cortex-a76 cortex-a72; do
    if [ "$cpu" = cortex-a72 ] && grep -q $'^\tudot\t' "$loop"; then
      row+=" | no UDOT"
    else
      row+=" | $(per_cycle "$loop" "$cpu")"
    fi
  done
  echo "$row |"
done
