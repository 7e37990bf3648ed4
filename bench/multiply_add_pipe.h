// The multiply-add pipe of each x86 kernel family, measured: independent instances of the
// instruction a kernel's inner loop is built on, with nothing else in the loop, on one core.
// A kernel's GMAC/s over its pipe's is the share of the pipe it keeps busy.
#pragma once

#include <span>
#include <vector>

struct MultiplyAddPipe {
    const char* kernel;       // the table's kernel that multiplies with it
    const char* instruction;  // as the benchmark prints it
    double gmacs = 0;         // multiply-adds (byte or 16-bit products) a second; 0 if not run
};

// Measures every pipe whose kernel this CPU runs (the fastest of many short runs).
std::span<const MultiplyAddPipe> measure_multiply_add_pipes();

// The measured pipe of a kernel, or nullptr when it has none or it was not run.
const MultiplyAddPipe* pipe_of(const char* kernel);

// VPDPBUSD zmm with its 64-byte input loaded in the same instruction, where the CPU runs
// avx512: loads on whole lines, at the byte offsets of the four phases (three in four across a
// line), and every load across a line. The instruction field says which.
std::vector<MultiplyAddPipe> measure_dot_product_loads();
