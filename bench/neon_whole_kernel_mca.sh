#!/usr/bin/env bash
# Estimates the whole of an aarch64 kernel, not only its hot loop: cycles per output pixel over
# every block of code the kernel executes, each weighted by how often it runs. An estimate from
# models of each CPU, never a measurement.
#
# How: a small driver (neon_kernel_driver.cpp) runs the kernel once, static, under qemu-aarch64
# with -d exec,nochain, which logs every translated block's start each time it runs; the same
# run with no kernel call is subtracted, so that only the kernel's blocks (its library calls
# included) are counted. Each block's instructions are taken from the driver's disassembly and
# given to llvm-mca (-noalias=false, so that sums kept in memory show their cost) as a region of
# its own, repeated; its cycles an iteration times its count, summed, is the estimate. Blocks
# that overlap in the CPU are counted one after another, so the figures lean high.
#
# The pipe's share: the multiply-add instructions executed (UDOT for neon_dotprod, UMLAL and
# UMLAL2 for neon) over what the model issues a cycle, as a part of all cycles ("busy"); and
# the matrix's own multiply-adds (3 x pixels x matrix pixels) over the pipe's peak ("useful"),
# which counts the zero lanes of short rows as waste.
#
# Usage: bench/neon_whole_kernel_mca.sh [rows]   (default 32 rows of 1920 pixels; every band
#   but the first two and last runs as at 1080p)
#   QUIVEL_MCA_ONLY="neon_dotprod:3 neon:31:dense ..." estimates only those workloads
#     (kernel:side[:shape]), a few seconds each instead of the whole table's minutes.
#   QUIVEL_MCA_TOP=N lists the N costliest blocks of each CPU on the error stream: cycles per
#     output pixel, start, runs, multiply-adds and cycles a run, and the function.
#   QUIVEL_SOURCE=DIR estimates another checkout's kernels with this script's driver.
#   QUIVEL_MCA_CXXFLAGS adds compiler flags; QUIVEL_MCA_KEEP keeps the working directory (its
#     blocks.s holds each block as llvm-mca read it) and names it on the error stream.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=${QUIVEL_SOURCE:-$(dirname "$here")}
rows=${1:-32}
width=1920
compiler=aarch64-linux-gnu-g++
objdump=aarch64-linux-gnu-objdump
qemu=qemu-aarch64-static
# LLVM 19's Neoverse models are their own; LLVM 14's cortex-a76 is the Cortex-A57 model.
if command -v llvm-mca-19 >/dev/null; then
  mca=llvm-mca-19
  dot_cpus="neoverse-n1 neoverse-v1 apple-m1"
  # Instructions a model has no timing for are left out (none of the kernel's own).
  mca_flags=(-skip-unsupported-instructions=lack-sched)
else
  mca=$(command -v llvm-mca || command -v llvm-mca-14)
  dot_cpus="apple-m1"
  mca_flags=()
fi
widening_cpus="cortex-a72 $dot_cpus"
work=$(mktemp -d); [ -z "${QUIVEL_MCA_KEEP:-}" ] || echo "work: $work" >&2
[ -n "${QUIVEL_MCA_FUNCTIONS_ONLY:-}" ] || trap '[ -n "${QUIVEL_MCA_KEEP:-}" ] || rm -rf "$work"' EXIT

"$compiler" -std=c++20 -O3 -DNDEBUG ${QUIVEL_MCA_CXXFLAGS:-} -static -I"$source_dir" "$here/neon_kernel_driver.cpp" \
  "$source_dir/image/kernels/arm/neon_dotprod_kernel.cpp" "$source_dir/image/kernels/arm/neon_kernel.cpp" \
  -o "$work/driver"
# Each instruction as address, mnemonic, operands and the function it is in (for the list of
# the costliest blocks), the kernel's own namespaces left out.
"$objdump" -d --no-show-raw-insn "$work/driver" |
  awk -F'\t' '
    /^[0-9a-f]+ <.*>:$/ { function_name = $0; sub(/^[0-9a-f]+ </, "", function_name); sub(/>:$/, "", function_name) }
    /^ *[0-9a-f]+:\t/ { a = $1; gsub(/[ :]/, "", a); print a "\t" $2 "\t" $3 "\t" function_name }' \
    > "$work/disassembly"

# Instructions a cycle the model issues of a multiply-add, from 16 independent ones.
pipe_rate() {
  local instruction=$1 cpu=$2 cycles
  for r in $(seq 0 15); do echo "$instruction" | sed "s/DEST/v$((r + 16))/"; done > "$work/pipe.s"
  cycles=$("$mca" -mtriple=aarch64 -mcpu="$cpu" -iterations=1000 "$work/pipe.s" 2>/dev/null |
    awk '/^Total Cycles:/ { print $3 }')
  awk -v c="$cycles" 'BEGIN { printf "%.3f", 16000 / c }'
}

# Counts of each block start (hex address, no leading zeros) in a run of the driver; the
# instructions qemu put in each block go to $work/sizes. qemu ends a block at a branch, but
# also at a page's end or when its own buffer fills, so the sizes come from it, not the code.
block_counts() {
  "$qemu" -cpu max -d in_asm,exec,nochain -D "$work/exec.log" "$work/driver" "$@"
  awk -v sizes="$work/sizes" '
    function close_block() { if (start != "") size[start] = n; start = "" }
    /^Trace/ { split($0, f, "/"); a = f[2]; sub(/^0+/, "", a); count[a]++ }
    /^IN:/ { close_block(); reading = 1; n = 0; next }
    reading && /^0x[0-9a-f]+:/ {
      if (n == 0) { start = substr($1, 3, length($1) - 3); sub(/^0+/, "", start) }
      n++; next
    }
    reading { close_block(); reading = 0 }
    END {
      close_block()
      for (a in count) print a, count[a]
      for (a in size) print a, size[a] > sizes
    }' "$work/exec.log"
  rm -f "$work/exec.log"
}

estimate() {
  local kernel=$1 side=$2 cpus=$3 shape=${4:-dense}
  block_counts "$kernel" $width "$rows" "$side" 0 "$shape" | sort > "$work/base"
  block_counts "$kernel" $width "$rows" "$side" 1 "$shape" | sort > "$work/run"
  # Each block of the kernel's run with its count and its instructions as qemu cut it.
  join -a 1 -e 0 -o 0,1.2,2.2 "$work/run" "$work/base" |
    awk '{ c = $2 - $3; if (c > 0) print $1, c }' > "$work/counts"
  awk -v counts="$work/counts" -v sizes="$work/sizes" -v functions="$work/functions" '
    BEGIN {
      while ((getline line < counts) > 0) { split(line, f, " "); want[f[1]] = f[2] }
      while ((getline line < sizes) > 0) { split(line, f, " "); size[f[1]] = f[2] }
    }
    { addr[NR] = $1; text[NR] = $0; at[$1] = NR }
    END {
      print "L0:"
      for (a in want) {
        i = at[a]
        if (!i) continue
        body = ""; muls = 0
        for (last = i + size[a] - 1; i <= last; ++i) {
          split(text[i], f, "\t"); insn = f[2]; ops = f[3]
          sub(/[ \t]*\/\/.*/, "", ops)
          gsub(/[0-9a-f]+ <[^>]*>/, "L0", ops)
          if (insn ~ /^(udot|umlal2?)$/) muls++
          # A call costs what its callee'"'"'s blocks cost, which are counted on their own. The
          # C library'"'"'s atomics (in malloc, a few times a run) need LSE, which the Cortex-A72
          # model lacks.
          skip = insn ~ /^(bl|blr)$/ || insn ~ /^(ld(add|clr|eor|set|smax|smin|umax|umin)|swp|cas|st(add|clr|eor|set))/
          body = body (skip ? "nop" : insn "\t" ops) "\n"
        }
        printf "# LLVM-MCA-BEGIN %s_%d_%d\n%s# LLVM-MCA-END\n", a, want[a], muls, body
        split(text[at[a]], f, "\t")
        print a, f[4] > functions
      }
    }' "$work/disassembly" > "$work/blocks.s"
  c++filt < "$work/functions" | sed -e 's/native::(anonymous namespace):://g' -e 's/(.*$//' \
    -e 's/, /,/g' | awk '{ print $1, $NF }' > "$work/function_names"
  local pixels=$((width * rows)) macs=$((3 * width * rows * side * side))
  local row="| $kernel | ${side}x${side} $shape"
  for cpu in $cpus; do
    local rate per
    if [ "$kernel" = neon_dotprod ]; then
      rate=$(pipe_rate "udot DEST.4s, v0.16b, v1.4b[0]" "$cpu"); per=16
    else
      rate=$(pipe_rate "umlal DEST.4s, v0.4h, v1.h[0]" "$cpu"); per=4
    fi
    row+=$("$mca" "${mca_flags[@]}" -mtriple=aarch64 -mcpu="$cpu" -noalias=false -iterations=100 \
      --resource-pressure=0 --instruction-info=0 "$work/blocks.s" 2>/dev/null |
      awk -v top="${QUIVEL_MCA_TOP:-}" -v pixels=$pixels -v macs=$macs -v rate="$rate" -v per=$per \
          -v cpu="$cpu" -v functions="$work/function_names" '
        BEGIN { while ((getline line < functions) > 0) { split(line, f, " "); in_function[f[1]] = f[2] } }
        /Code Region - / { region = $NF; split(region, f, "_"); start = f[1]; count = f[2]; muls = f[3] }
        /^Total Cycles:/ {
          total += count * $3 / 100; ops += count * muls
          # The costliest blocks: cycles per output pixel, start, runs, multiply-adds and
          # cycles a run, function.
          if (top) {
            printf "%s %.3f %s %d %d %.1f %s\n", cpu, count * $3 / 100 / pixels, start, count, muls,
                   $3 / 100, in_function[start] | "sort -k2 -g -r | head -" top " >&2"
          }
        }
        END {
          if (total == 0) { print "llvm-mca gave no figures" > "/dev/stderr"; exit 1 }
          printf " | %.1f | %.0f%% | %.0f%%", total / pixels, 100 * ops / rate / total,
                 100 * macs / per / rate / total
        }')
  done
  echo "$row |"
}

[ -n "${QUIVEL_MCA_FUNCTIONS_ONLY:-}" ] && return 0
header() {
  local h="| kernel | matrix"
  for cpu in $1; do h+=" | $cpu cycles/px | busy | useful"; done
  echo "$h |"
}
cpus_of() { if [ "$1" = neon_dotprod ]; then echo "$dot_cpus"; else echo "$widening_cpus"; fi; }
echo "Whole-kernel estimate (llvm-mca $("$mca" --version | awk '/LLVM version/ { print $NF }'), -noalias=false;"
echo "blocks counted under $("$qemu" --version | head -1 | awk '{ print $3 }') at ${width}x$rows; $source_dir):"
echo "cycles per output pixel, the multiply-add pipe busy, and the useful share of its peak. Estimates."
echo
if [ -n "${QUIVEL_MCA_ONLY:-}" ]; then
  for workload in $QUIVEL_MCA_ONLY; do
    IFS=: read -r kernel side shape <<< "$workload"
    header "$(cpus_of "$kernel")"
    estimate "$kernel" "$side" "$(cpus_of "$kernel")" "${shape:-dense}"
  done
  exit 0
fi
header "$dot_cpus"
for side in 3 7 31; do estimate neon_dotprod $side "$dot_cpus"; done
echo
header "$widening_cpus"
for side in 3 31; do estimate neon $side "$widening_cpus"; done
echo
echo "Sparse matrices; \"useful\" counts the dense matrix's multiply-adds, so it is the speed against"
echo "the dense pipe peak:"
echo
for shape in diagonal centre_row centre_column single_pixel; do
  estimate neon_dotprod 31 "$dot_cpus" "$shape"
done
