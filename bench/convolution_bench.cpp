// Benchmark of the convolution kernels against the plain loop, plus helpers for the whole-run
// timing script (writing workload files, timing the phases of one run).
//
//   convolution_bench            check every kernel against the plain loop, then time them
//   convolution_bench --quick    the agreement check only, on small workloads (a CTest test)
//   convolution_bench --vnni [--cpu-time]   avx2, avx512 and avx_vnni side by side on the
//                                workloads where the 256-bit dot products must pay; with
//                                --cpu-time, timed by the thread's CPU time and 15 runs, for a
//                                machine shared with other work
//   convolution_bench --sparse   sparse matrices against the dense one of the same size
//   convolution_bench --pipes    the multiply-add pipes' microbenchmark alone, and VPDPBUSD
//                                with its loads on and across cache lines
//   convolution_bench --amx [--sizes]   the AMX kernel's two formulations side by side, on the
//                                workloads that decide between them (or on a sweep of sizes)
//   convolution_bench --write-files DIR      the 3840 x 2160 input and its matrices as BMP files
//   convolution_bench --phases INPUT MATRIX  one run's steps, timed; progress lines to stdout
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/multiply_add_pipe.h"
#include "image/bmp_file.h"
#include "image/kernels/convolution_kernels.h"
#include "image/kernels/tap_plan.h"
#include "image/kernels/x86/x86_kernels.h"
#include "image/matrix_convolution.h"
#include "image/result_file.h"
#include "tests/bmp_fixture.h"
#include "tests/reference_convolution.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Grid {
    std::vector<std::uint8_t> bytes;
    PixelGrid view{};
};

// Noise-like pixels (or weights 1..255 for a matrix, so no weight is skipped).
Grid random_grid(std::uint64_t width, std::uint64_t rows, bool positive, std::uint32_t seed) {
    Grid g;
    const std::uint64_t row_bytes = bmp_row_bytes(width);
    g.bytes.resize(rows * row_bytes);
    std::mt19937 rng(seed);
    for (auto& b : g.bytes) {
        const auto v = static_cast<std::uint8_t>(rng() >> 24);
        b = positive && v == 0 ? 1 : v;
    }
    g.view = PixelGrid{{width, rows, row_bytes}, g.bytes.data()};
    return g;
}

struct Workload {
    std::uint64_t width, rows, matrix_width, matrix_rows;
};

constexpr Workload kFullWorkloads[] = {
    {1920, 1080, 3, 3},   {1920, 1080, 7, 7},     {1920, 1080, 15, 15}, {1920, 1080, 31, 31},
    {3840, 2160, 3, 3},   {3840, 2160, 7, 7},     {3840, 2160, 15, 15}, {3840, 2160, 31, 31},
    {3840, 2160, 63, 63}, {3840, 2160, 101, 101}, {512, 512, 201, 201},
};

constexpr Workload kVnniWorkloads[] = {
    {1920, 1080, 3, 3},   {1920, 1080, 7, 7},   {1920, 1080, 15, 15},
    {1920, 1080, 31, 31}, {3840, 2160, 63, 63},
};
constexpr const char* kVnniKernels[] = {"avx2", "avx512", "avx_vnni"};

constexpr Workload kQuickWorkloads[] = {
    {97, 61, 3, 3},   {97, 61, 7, 7},    {130, 40, 15, 15},
    {70, 45, 31, 31}, {300, 20, 63, 63}, {23, 11, 201, 201},
};

// A workload's input (noise) and matrix (random weights 1..255), its divisor, its
// multiply-adds (3 x pixels x matrix pixels) and its name in the tables.
struct PreparedWorkload {
    Grid input, matrix;
    std::int64_t divisor;
    double macs;
    char name[64];
};

PreparedWorkload prepare_workload(const Workload& load, std::uint32_t& seed) {
    PreparedWorkload w{random_grid(load.width, load.rows, false, seed),
                       random_grid(load.matrix_width, load.matrix_rows, true, seed + 1),
                       0,
                       0,
                       {}};
    seed += 2;
    w.divisor = matrix_brightness(w.matrix.view);
    w.macs = 3.0 * load.width * load.rows * load.matrix_width * load.matrix_rows;
    std::snprintf(w.name, sizeof w.name, "%" PRIu64 "x%" PRIu64 " %" PRIu64 "x%" PRIu64, load.width,
                  load.rows, load.matrix_width, load.matrix_rows);
    return w;
}

// Above these sizes the plain loop, and then the portable kernel, would take minutes: the plain
// loop is then checked on crops only, and neither is timed.
constexpr double kMaxPlainLoopMacs = 3.0 * 3840 * 2160 * 15 * 15;
constexpr double kMaxPortableMacs = 3.0 * 3840 * 2160 * 31 * 31;

// The kernels a run times: every supported one, or only those named.
std::vector<std::string> only_kernels;

std::vector<const ConvolutionKernel*> supported_kernels() {
    std::vector<const ConvolutionKernel*> kernels;
    for (const ConvolutionKernel& k : convolution_kernels()) {
        const bool named =
            only_kernels.empty() ||
            std::find(only_kernels.begin(), only_kernels.end(), k.name) != only_kernels.end();
        if (k.is_supported() && named) kernels.push_back(&k);
    }
    return kernels;
}

// With it, runs are timed by the CPU time of this thread, which leaves out the time other work
// holds the core, and repeated more often.
bool thread_cpu_time = false;

double thread_seconds() {
#if defined(CLOCK_THREAD_CPUTIME_ID) && !defined(_WIN32)  // Windows counts it in 15.6 ms ticks
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
#else
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
#endif
}

// Median time of several runs; the caller has run it once already as the warm-up, which took
// warm_up_seconds. Long runs get fewer repeats.
template <typename Run>
double median_seconds(Run run, double warm_up_seconds) {
    int repeats = warm_up_seconds < 0.5 ? 7 : warm_up_seconds < 2.0 ? 5 : 3;
    if (thread_cpu_time) repeats = 15;
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        const double cpu_start = thread_seconds();
        run();
        times.push_back(thread_cpu_time ? thread_seconds() - cpu_start : seconds_since(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string load_average() {
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    loadavg >> one >> five >> fifteen;
    return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

// The pipes' line: what each kernel's share of its pipe is measured against.
void print_pipes() {
    std::printf("multiply-add pipes, one core, fastest of 101 (load average %s):",
                load_average().c_str());
    const auto pipes = measure_multiply_add_pipes();
    if (pipes.empty()) std::printf(" none this CPU runs");
    for (const MultiplyAddPipe& p : pipes) {
        std::printf("  %s %s %.1f GMAC/s", p.kernel, p.instruction, p.gmacs);
    }
    std::printf("\n");
}

// VPDPBUSD zmm with its loads, beside the pipe: what loads that cross a cache line cost.
void print_dot_product_loads() {
    const auto rates = measure_dot_product_loads();
    if (rates.empty()) return;
    std::printf("VPDPBUSD zmm with its 64-byte load, fastest of 101:");
    for (const MultiplyAddPipe& r : rates) std::printf("  %s %.1f GMAC/s", r.instruction, r.gmacs);
    std::printf("\n");
}

std::string cpu_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown CPU";
}

// Corners, edges and middle of a picture: 32 x 8 pixel windows where the plain loop checks a
// result it is too slow to compute whole.
std::vector<std::pair<std::uint64_t, std::uint64_t>> crop_pixels(std::uint64_t width,
                                                                 std::uint64_t rows) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pixels;
    const std::uint64_t w = std::min<std::uint64_t>(32, width),
                        h = std::min<std::uint64_t>(8, rows);
    const std::uint64_t xs[] = {0, (width - w) / 2, width - w};
    const std::uint64_t ys[] = {0, (rows - h) / 2, rows - h};
    for (const std::uint64_t x0 : xs) {
        for (const std::uint64_t y0 : ys) {
            for (std::uint64_t y = y0; y < y0 + h; ++y) {
                for (std::uint64_t x = x0; x < x0 + w; ++x) pixels.emplace_back(x, y);
            }
        }
    }
    return pixels;
}

// The first pixel of the crops where result differs from the plain loop, if any.
std::optional<std::pair<std::uint64_t, std::uint64_t>> crop_difference(
    const Grid& input, const Grid& matrix, std::int64_t divisor,
    const std::vector<std::uint8_t>& result) {
    std::vector<std::uint8_t> crop = input.bytes;
    for (const auto& [x, y] : crop_pixels(input.view.width, input.view.rows)) {
        reference_pixel(input.view, matrix.view, divisor, x, y, crop.data());
        const std::uint64_t at = y * input.view.row_bytes + 3 * x;
        if (!std::equal(crop.begin() + at, crop.begin() + at + 3, result.begin() + at)) {
            return std::pair{x, y};
        }
    }
    return std::nullopt;
}

// Sets up a kernel's job on a fresh copy of the input in `result` and runs it once, as the
// warm-up; returns how long that took.
double warm_up_run(const ConvolutionKernel& kernel, const Grid& input, const Grid& matrix,
                   std::int64_t divisor, std::vector<std::uint8_t>& result, ConvolutionJob& job) {
    result = input.bytes;
    job = convolution_job(input.view, matrix.view, divisor, result.data(), nullptr, nullptr);
    const auto start = Clock::now();
    convolve_with_kernel(kernel, job);
    return seconds_since(start);
}

// Each kernel's GMAC/s as a share of its pipe's, per workload.
void print_pipe_shares(const Workload* workloads,
                       const std::vector<const ConvolutionKernel*>& kernels,
                       const std::vector<std::vector<double>>& shares) {
    std::printf("\nshare of each kernel's multiply-add pipe (its GMAC/s over the pipe's above)\n");
    std::printf("%-16s", "workload");
    for (const auto* k : kernels) {
        if (pipe_of(k->name) != nullptr) std::printf(" %9s", k->name);
    }
    std::printf("\n");
    for (std::size_t w = 0; w < shares.size(); ++w) {
        const Workload& load = workloads[w];
        char name[64];
        std::snprintf(name, sizeof name, "%" PRIu64 "x%" PRIu64 " %" PRIu64 "x%" PRIu64, load.width,
                      load.rows, load.matrix_width, load.matrix_rows);
        std::printf("%-16s", name);
        for (std::size_t i = 0; i < kernels.size(); ++i) {
            if (pipe_of(kernels[i]->name) == nullptr) continue;
            if (shares[w][i] < 0) {
                std::printf(" %9s", "-");
            } else {
                std::printf(" %8.0f%%", 100 * shares[w][i]);
            }
        }
        std::printf("\n");
    }
}

// Runs every workload through the plain loop and each kernel; with timing, prints the table:
// for each kernel the median time, GMAC/s (multiply-adds: 3 x pixels x matrix pixels) and its
// speed as a multiple of avx2's in the same run. Returns false when a kernel's result differs
// from the plain loop's (on a large workload: from avx2's, and from the plain loop's on crops).
bool run_workloads(const Workload* workloads, std::size_t count, bool timed) {
    const auto kernels = supported_kernels();
    const ConvolutionKernel* avx2 = find_convolution_kernel("avx2");
    if (avx2 != nullptr && !avx2->is_supported()) avx2 = nullptr;
    // [workload][kernel]: GMAC/s over the kernel's pipe, or -1 without one.
    std::vector<std::vector<double>> shares;
    if (timed) {
        std::printf("%s, chosen kernel: %s; median of %s runs after a warm-up\n",
                    cpu_model().c_str(), chosen_convolution_kernel().name,
                    thread_cpu_time ? "15 (thread CPU time)" : "3 to 7");
        print_pipes();
        std::printf("\n");
        std::printf("%-16s %9s", "workload", "plain ms");
        for (const auto* k : kernels) {
            std::printf(" %11s %7s %7s", (std::string(k->name) + " ms").c_str(), "GMAC/s",
                        "x avx2");
        }
        std::printf("\n");
    }
    bool all_agree = true;
    std::uint32_t seed = 1;
    for (std::size_t w = 0; w < count; ++w) {
        const Workload& load = workloads[w];
        const auto& [input, matrix, divisor, macs, name] = prepare_workload(load, seed);

        // The result every kernel must give: the plain loop's, or on large workloads avx2's (or
        // the first kernel's), itself checked against the plain loop on crops.
        const bool whole_plain = !timed || macs <= kMaxPlainLoopMacs;
        std::vector<std::uint8_t> expected = input.bytes;
        double plain_seconds = 0;
        if (whole_plain) {
            const auto start = Clock::now();
            reference_convolution(input.view, matrix.view, divisor, expected.data());
            plain_seconds = seconds_since(start);
            if (timed) {
                plain_seconds = median_seconds(
                    [&] {
                        reference_convolution(input.view, matrix.view, divisor, expected.data());
                    },
                    plain_seconds);
            }
        } else {
            const ConvolutionKernel& base = avx2 != nullptr ? *avx2 : *kernels.front();
            convolve_with_kernel(base, convolution_job(input.view, matrix.view, divisor,
                                                       expected.data(), nullptr, nullptr));
            if (const auto at = crop_difference(input, matrix, divisor, expected)) {
                std::printf("\n%s: kernel %s differs from the plain loop at (%" PRIu64 ", %" PRIu64
                            ")\n",
                            name, base.name, at->first, at->second);
                all_agree = false;
            }
        }
        if (timed) {
            if (whole_plain) {
                std::printf("%-16s %9.1f", name, plain_seconds * 1e3);
            } else {
                std::printf("%-16s %9s", name, "-");
            }
        }

        std::vector<double> seconds(kernels.size(), 0);
        for (std::size_t i = 0; i < kernels.size(); ++i) {
            const ConvolutionKernel* k = kernels[i];
            if (timed && std::strcmp(k->name, "portable") == 0 && macs > kMaxPortableMacs) continue;
            std::vector<std::uint8_t> actual;
            ConvolutionJob job;
            const double warm_up = warm_up_run(*k, input, matrix, divisor, actual, job);
            if (actual != expected) {
                std::printf("\n%s: kernel %s differs from the %s\n", name, k->name,
                            whole_plain ? "plain loop" : "reference kernel");
                all_agree = false;
                continue;
            }
            if (timed) seconds[i] = median_seconds([&] { convolve_with_kernel(*k, job); }, warm_up);
        }
        if (timed) {
            shares.emplace_back();
            for (std::size_t i = 0; i < kernels.size(); ++i) {
                const MultiplyAddPipe* pipe = pipe_of(kernels[i]->name);
                shares.back().push_back(pipe == nullptr || seconds[i] == 0
                                            ? -1
                                            : macs / seconds[i] / 1e9 / pipe->gmacs);
            }
            double avx2_seconds = 0;
            for (std::size_t i = 0; i < kernels.size(); ++i) {
                if (kernels[i] == avx2) avx2_seconds = seconds[i];
            }
            for (std::size_t i = 0; i < kernels.size(); ++i) {
                if (seconds[i] == 0) {
                    std::printf(" %11s %7s %7s", "-", "-", "-");
                } else if (avx2_seconds == 0) {
                    std::printf(" %11.1f %7.1f %7s", seconds[i] * 1e3, macs / seconds[i] / 1e9,
                                "-");
                } else {
                    std::printf(" %11.1f %7.1f %7.2f", seconds[i] * 1e3, macs / seconds[i] / 1e9,
                                avx2_seconds / seconds[i]);
                }
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    if (!timed && all_agree) std::printf("every kernel agrees with the plain loop\n");
    if (timed) print_pipe_shares(workloads, kernels, shares);
    return all_agree;
}

// Sparse matrices: random weights 1..255 on a shape, zero elsewhere.
enum class Shape { dense, diagonal, centre_row, centre_column, single_pixel };
constexpr const char* kShapeNames[] = {"dense", "diagonal", "centre row", "centre column",
                                       "single pixel"};

bool on_shape(Shape shape, std::uint64_t x, std::uint64_t y, std::uint64_t side) {
    switch (shape) {
        case Shape::dense: return true;
        case Shape::diagonal: return x == y;
        case Shape::centre_row: return y == side / 2;
        case Shape::centre_column: return x == side / 2;
        case Shape::single_pixel: return x == side / 2 && y == side / 2;
    }
    return true;
}

// The share of a matrix's units of `unit` taps that hold a non-zero weight, over its channels.
double share_of_units(const ConvolutionJob& job, std::uint64_t unit) {
    std::vector<TapRun> runs(tap_run_capacity(job, unit));
    std::uint64_t used = 0;
    for (int c = 0; c < 3; ++c) {
        const std::size_t count = plan_tap_runs(job, c, unit, runs.data());
        for (std::size_t i = 0; i < count; ++i) used += runs[i].count;
    }
    return static_cast<double>(used) / (3.0 * job.matrix_rows * tap_units(job.matrix_width, unit));
}

// 1080p under square matrices of each shape: each kernel's median time and its ratio to its
// own time on the dense matrix of the same size, beside a memcpy of the input. Every kernel
// must give the first one's bytes, and that one the plain loop's on crops.
bool run_sparse() {
    const auto kernels = supported_kernels();
    std::printf("%s; median of 3 to 7 runs after a warm-up; load average %s\n", cpu_model().c_str(),
                load_average().c_str());
    const std::uint64_t width = 1920, rows = 1080;
    Grid input = random_grid(width, rows, false, 1);
    std::vector<std::uint8_t> copy(input.bytes.size());
    const auto copy_start = Clock::now();
    std::memcpy(copy.data(), input.bytes.data(), copy.size());
    const double memcpy_seconds =
        median_seconds([&] { std::memcpy(copy.data(), input.bytes.data(), copy.size()); },
                       seconds_since(copy_start));
    std::printf("memcpy of the input: %.2f ms\n\n", memcpy_seconds * 1e3);
    std::printf("%-22s %6s %6s %6s", "matrix", "zeros", "pairs", "quads");
    for (const auto* k : kernels)
        std::printf(" %11s %6s", (std::string(k->name) + " ms").c_str(), "x dense");
    std::printf("\n");
    bool all_agree = true;
    for (const std::uint64_t side : {31, 101}) {
        std::vector<double> dense(kernels.size(), 0);
        for (int s = 0; s <= static_cast<int>(Shape::single_pixel); ++s) {
            const auto shape = static_cast<Shape>(s);
            Grid matrix = random_grid(side, side, true, 2 + static_cast<std::uint32_t>(side));
            std::uint64_t zeros = 0;
            for (std::uint64_t y = 0; y < side; ++y) {
                for (std::uint64_t x = 0; x < side; ++x) {
                    if (on_shape(shape, x, y, side)) continue;
                    std::memset(matrix.bytes.data() + y * matrix.view.row_bytes + 3 * x, 0, 3);
                    ++zeros;
                }
            }
            const std::int64_t divisor = matrix_brightness(matrix.view);
            char name[64];
            std::snprintf(name, sizeof name, "%" PRIu64 "x%" PRIu64 " %s", side, side,
                          kShapeNames[s]);
            std::vector<std::uint8_t> expected;
            const ConvolutionJob shape_job =
                convolution_job(input.view, matrix.view, divisor, nullptr, nullptr, nullptr);
            std::printf("%-22s %5.1f%% %6.3f %6.3f", name, 100.0 * zeros / (side * side),
                        share_of_units(shape_job, 2), share_of_units(shape_job, 4));
            for (std::size_t i = 0; i < kernels.size(); ++i) {
                const ConvolutionKernel* k = kernels[i];
                if (std::strcmp(k->name, "portable") == 0 && side > 31) {
                    std::printf(" %11s %6s", "-", "-");
                    continue;
                }
                std::vector<std::uint8_t> actual;
                ConvolutionJob job;
                const double warm_up = warm_up_run(*k, input, matrix, divisor, actual, job);
                if (expected.empty()) {
                    expected = actual;
                    if (crop_difference(input, matrix, divisor, actual)) {
                        std::printf("\n%s: kernel %s differs from the plain loop\n", name, k->name);
                        all_agree = false;
                    }
                } else if (actual != expected) {
                    std::printf("\n%s: kernel %s differs from %s\n", name, k->name,
                                kernels[0]->name);
                    all_agree = false;
                    continue;
                }
                const double t = median_seconds([&] { convolve_with_kernel(*k, job); }, warm_up);
                if (shape == Shape::dense) dense[i] = t;
                std::printf(" %11.2f %6.3f", t * 1e3, dense[i] > 0 ? t / dense[i] : 0.0);
                std::fflush(stdout);
            }
            std::printf("\n");
        }
    }
    return all_agree;
}

#if defined(QUIVEL_HAVE_X86_KERNELS)
constexpr Workload kFormulationWorkloads[] = {
    {512, 512, 201, 201}, {3840, 2160, 101, 101}, {3840, 2160, 63, 63},
    {1920, 1080, 31, 31}, {3840, 2160, 201, 201},
};

// Around the size where the kernel changes formulation, square and not.
constexpr Workload kFormulationSizes[] = {
    {1920, 1080, 47, 47},   {1920, 1080, 49, 49},  {1920, 1080, 50, 50},   {1920, 1080, 55, 21},
    {1920, 1080, 55, 31},   {1920, 1080, 64, 64},  {1920, 1080, 75, 75},   {1920, 1080, 98, 98},
    {1920, 1080, 101, 47},  {1920, 1080, 101, 60}, {1920, 1080, 128, 128}, {1920, 1080, 129, 129},
    {1920, 1080, 147, 147}, {1920, 1080, 150, 94}, {1920, 1080, 150, 150}, {1920, 1080, 181, 181},
    {1920, 1080, 182, 182}, {1920, 1080, 31, 31},  {1920, 1080, 101, 15},  {1920, 1080, 15, 101},
};

// The AMX kernel's input-tile and weight-tile formulations, forced, in alternating runs of one
// process (each in the column strips its working memory asks for): their medians, GMAC/s, the
// ratio, and which one the kernel chooses. Both must give the same bytes, and the plain loop's
// on crops.
bool compare_amx_formulations(const Workload* workloads, std::size_t count) {
    if (!amx_is_supported()) {
        std::printf("this CPU cannot run AMX: nothing to compare\n");
        return true;
    }
    const ConvolutionKernel input_tiles{"amx_input_tiles", amx_is_supported,
                                        native::convolve_amx_input_tiles,
                                        native::amx_input_tiles_working_bytes};
    const ConvolutionKernel weight_tiles{"amx_weight_tiles", amx_is_supported,
                                         native::convolve_amx_weight_tiles,
                                         native::amx_weight_tiles_working_bytes};
    std::printf("%s; medians of alternating runs after a warm-up\n\n", cpu_model().c_str());
    std::printf("%-20s %15s %7s %16s %7s %8s %s\n", "workload", "input tiles ms", "GMAC/s",
                "weight tiles ms", "GMAC/s", "x input", "amx runs");
    bool all_agree = true;
    std::uint32_t seed = 1;
    for (std::size_t w = 0; w < count; ++w) {
        const Workload& load = workloads[w];
        const auto& [input, matrix, divisor, macs, name] = prepare_workload(load, seed);
        std::vector<std::uint8_t> by_input = input.bytes, by_weights = input.bytes;
        const ConvolutionJob input_job =
            convolution_job(input.view, matrix.view, divisor, by_input.data(), nullptr, nullptr);
        const ConvolutionJob weight_job =
            convolution_job(input.view, matrix.view, divisor, by_weights.data(), nullptr, nullptr);
        auto run = [](const ConvolutionKernel& formulation, const ConvolutionJob& job) {
            const auto start = Clock::now();
            convolve_with_kernel(formulation, job);
            return seconds_since(start);
        };
        const double warm_up = run(input_tiles, input_job) + run(weight_tiles, weight_job);
        if (by_input != by_weights) {
            std::printf("%s: the two formulations differ\n", name);
            all_agree = false;
            continue;
        }
        if (const auto at = crop_difference(input, matrix, divisor, by_input)) {
            std::printf("%s: the formulations differ from the plain loop at (%" PRIu64 ", %" PRIu64
                        ")\n",
                        name, at->first, at->second);
            all_agree = false;
        }
        const int repeats = warm_up < 1.0 ? 9 : warm_up < 4.0 ? 5 : 3;
        std::vector<double> input_times, weight_times;
        for (int i = 0; i < repeats; ++i) {
            input_times.push_back(run(input_tiles, input_job));
            weight_times.push_back(run(weight_tiles, weight_job));
        }
        std::sort(input_times.begin(), input_times.end());
        std::sort(weight_times.begin(), weight_times.end());
        const double input_median = input_times[repeats / 2],
                     weight_median = weight_times[repeats / 2];
        // What the kernel's working memory says it runs: the weight tiles, maybe in strips.
        const std::uint64_t amx_bytes = native::amx_working_bytes(input_job);
        const bool by_weight_tiles = native::amx_weight_tiles_hold(input_job) &&
                                     amx_bytes == native::amx_weight_tiles_working_bytes(input_job);
        std::printf("%-20s %15.1f %7.1f %16.1f %7.1f %8.2f %s%s\n", name, input_median * 1e3,
                    macs / input_median / 1e9, weight_median * 1e3, macs / weight_median / 1e9,
                    input_median / weight_median, by_weight_tiles ? "weight tiles" : "input tiles",
                    amx_bytes > kWorkingBytesBudget ? " in strips" : "");
        std::fflush(stdout);
    }
    return all_agree;
}
#endif

// The input and matrix files of the whole-run timing, with the same content kinds as above.
bool write_files(const std::string& dir) {
    auto to_fixture = [](const Grid& g) {
        BmpFixture f;
        f.width = static_cast<std::int32_t>(g.view.width);
        f.height = static_cast<std::int32_t>(g.view.rows);
        for (std::uint64_t y = 0; y < g.view.rows; ++y) {
            for (std::uint64_t x = 0; x < g.view.width; ++x) {
                const std::uint8_t* p = g.bytes.data() + y * g.view.row_bytes + 3 * x;
                f.pixels.push_back(Rgb{p[2], p[1], p[0]});
            }
        }
        return f;
    };
    write_file(dir + "/input.bmp", make_bmp(to_fixture(random_grid(3840, 2160, false, 1))));
    for (const std::uint64_t side : {1, 3, 7, 15, 31, 63, 101}) {
        write_file(dir + "/matrix" + std::to_string(side) + ".bmp",
                   make_bmp(to_fixture(
                       random_grid(side, side, true, 2 + static_cast<std::uint32_t>(side)))));
    }
    return true;
}

// The progress lines and the result's pieces written while the rows are filtered, as the
// driver's callback does them, each timed apart.
struct ProgressTime {
    double seconds = 0;
    double write_seconds = 0;
    ResultStream* result = nullptr;
    PixelGeometry geometry;
    std::uint64_t length = 0;
};

void timed_progress(std::uint64_t rows_left, void* context) {
    auto& progress = *static_cast<ProgressTime*>(context);
    const auto start = Clock::now();
    std::printf("\rlines left to go       : %" PRIu64 " ...     ", rows_left);
    progress.seconds += seconds_since(start);
    const auto write_start = Clock::now();
    result_bytes_final(*progress.result,
                       result_bytes_after_row(progress.geometry, progress.length, rows_left));
    progress.write_seconds += seconds_since(write_start);
}

// The driver's steps with the same library calls, each timed. Figures go to standard error.
int time_phases(const char* input_path, const char* matrix_path) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const auto read_start = Clock::now();
    ImageFile input, matrix;
    if (!open_image_file(input_path, input.file) || !open_image_file(matrix_path, matrix.file) ||
        load_image_header(input.file, input) != ReadResult::ok ||
        load_image_header(matrix.file, matrix) != ReadResult::ok ||
        !check_image_size(input, false) || !check_image_size(matrix, true)) {
        std::fprintf(stderr, "cannot read the workload files\n");
        return 1;
    }
    LeadingBytes leading;
    Block result;
    if (!map_or_obtain_pixel_block(input.file, input) ||
        !obtain_block(matrix.pixels, matrix.pixel_block_length) ||
        !obtain_result_block(result, input.pixel_block_length) ||
        !obtain_leading_bytes(input, leading) ||
        load_pixel_block(matrix.file, matrix) != ReadResult::ok ||
        load_unmapped_pixel_block(input.file, input) != ReadResult::ok ||
        load_leading_bytes(input, leading) != ReadResult::ok) {
        std::fprintf(stderr, "cannot read the workload files\n");
        return 1;
    }
    close_file(matrix.file);
    close_file(input.file);
    const double read_seconds = seconds_since(read_start);

    // As the tool does: the bytes no pixel covers come from the input; the convolution then
    // writes every pixel, and its first touch of the result block pays the page faults.
    const auto copy_start = Clock::now();
    copy_non_pixel_bytes(pixel_geometry(input.header), pixel_block_bytes(input), result.bytes.get(),
                         input.pixel_block_length);
    const double copy_seconds = seconds_since(copy_start);

    // The tool opens the result file, emptying what an earlier run left, before it reads; it
    // is timed here apart. Its replacement begins once the filler is copied.
    const auto open_start = Clock::now();
    ResultStream stream = open_result_file();
    if (!stream) {
        std::fprintf(stderr, "cannot open output.bmp\n");
        return 1;
    }
    const double open_seconds = seconds_since(open_start);
    const auto begin_start = Clock::now();
    begin_result_file(stream, leading, result.bytes.get(), input.pixel_block_length);
    const double begin_seconds = seconds_since(begin_start);

    const auto filter_start = Clock::now();
    ProgressTime progress{0, 0, &stream, pixel_geometry(input.header), input.pixel_block_length};
    const PixelGrid matrix_grid = pixel_grid(matrix);
    convolve_image(pixel_grid(input), matrix_grid, matrix_brightness(matrix_grid),
                   result.bytes.get(), timed_progress, &progress);
    const double filter_seconds =
        seconds_since(filter_start) - progress.seconds - progress.write_seconds;

    const auto write_start = Clock::now();
    if (write_result_file(stream, leading, result.bytes.get(), input.pixel_block_length) !=
        WriteResult::ok) {
        std::fprintf(stderr, "cannot write output.bmp\n");
        return 1;
    }
    const double write_seconds = seconds_since(write_start);
    const double phases[] = {open_seconds,     read_seconds,
                             copy_seconds,     filter_seconds,
                             progress.seconds, begin_seconds + progress.write_seconds,
                             write_seconds};
    double total = 0;
    for (const double t : phases) total += t;
    for (const double t : phases)
        std::fprintf(stderr, " %5.1f ms %3.0f%%", t * 1e3, 100 * t / total);
    std::fprintf(stderr, "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--quick") == 0) {
        return run_workloads(kQuickWorkloads, std::size(kQuickWorkloads), false) ? 0 : 1;
    }
#if defined(QUIVEL_HAVE_X86_KERNELS)
    if (argc >= 2 && std::strcmp(argv[1], "--amx") == 0) {
        const bool sizes = argc >= 3 && std::strcmp(argv[2], "--sizes") == 0;
        return (sizes ? compare_amx_formulations(kFormulationSizes, std::size(kFormulationSizes))
                      : compare_amx_formulations(kFormulationWorkloads,
                                                 std::size(kFormulationWorkloads)))
                   ? 0
                   : 1;
    }
#endif
    if (argc >= 2 && std::strcmp(argv[1], "--vnni") == 0) {
        only_kernels.assign(std::begin(kVnniKernels), std::end(kVnniKernels));
        thread_cpu_time = argc >= 3 && std::strcmp(argv[2], "--cpu-time") == 0;
        return run_workloads(kVnniWorkloads, std::size(kVnniWorkloads), true) ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--sparse") == 0) return run_sparse() ? 0 : 1;
    if (argc >= 2 && std::strcmp(argv[1], "--pipes") == 0) {
        print_pipes();
        print_dot_product_loads();
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--write-files") == 0)
        return write_files(argv[2]) ? 0 : 1;
    if (argc >= 4 && std::strcmp(argv[1], "--phases") == 0) return time_phases(argv[2], argv[3]);
    if (argc == 1) return run_workloads(kFullWorkloads, std::size(kFullWorkloads), true) ? 0 : 1;
    std::fprintf(stderr,
                 "usage: %s [--quick | --vnni [--cpu-time] | --sparse | --pipes | --amx [--sizes] "
                 "| --write-files DIR | --phases INPUT MATRIX]\n",
                 argv[0]);
    return 2;
}
