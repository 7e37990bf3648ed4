// The AVX-512 kernel, for CPUs with VNNI but no AMX: the direct sum as VPDPBUSD byte dot
// products. Built twice (see convolution_kernels.h): with the instructions for the table, and
// against SIMDe's portable AVX-512 for the tests.
//
// How it works, for one channel: VPDPBUSD adds to each 32-bit lane the four products of its
// bytes in one operand (unsigned) by those in the other (signed). The weights are the unsigned
// operand: four taps of a matrix row, broadcast to every lane. The input is the signed one:
// padded single-channel rows with every byte XOR 0x80, that is p - 128. The sum of w (p - 128)
// over every tap is the true sum less 128 x the channel's weight sum, which every output uses
// whole (the edges are repeated, never cut), so that is added back once per output.
//
// A 64-byte load at byte x0 + p + 4 g of a padded row puts bytes x0 + p + 4 i + 4 g .. + 3 in
// lane i: taps 4 g .. 4 g + 3 of output x0 + p + 4 i. The four phases p = 0..3 cover 64
// outputs, and every load serves the four output rows of a band that this input row reaches
// (through four matrix rows), so one load feeds four dot products. The phases' quotients
// interleave back into output order by byte shifts: lane i of phase p is byte 4 i + p.
//
// Why the 32-bit sums cannot overflow: a term w (p - 128) lies in [-128 x 255, 127 x 255], so
// up to kMaxMatrixPixelsFor32BitSums taps any partial sum is at most 128 x 255 x 33,025 <
// 2^30 in magnitude, and the final sum after the correction, at most 255 x 255 x 33,025, is
// below 2^31. Larger matrices move the sums into 64-bit ones every flush_rows input rows,
// before matrix width x flush_rows x 128 x 255 can pass 2^31 - 1.
#include "image/kernels/convolution_kernels.h"

#if defined(QUIVEL_HAVE_AVX2_KERNEL)

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/kernels/avx512_rows.h"
#include "image/kernels/kernel_support.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

constexpr std::size_t kBandRows = 4;  // output rows that share each loaded input vector
constexpr std::size_t kPhases = 4;
constexpr std::size_t kBlock = 64;  // outputs of one block: 4 phases x 16 lanes
constexpr std::uint64_t kLargestTerm = 128 * 255;
constexpr std::uint64_t kLargestSigned32 = 0x7FFFFFFF;

using Sums = __m512i[kBandRows][kPhases];

struct Avx512Layout {
    std::size_t blocks = 0;        // of kBlock outputs
    std::size_t groups = 0;        // of 4 taps per matrix row
    std::size_t plane_length = 0;  // bytes of one padded single-channel row, whole 64-byte lines
    std::size_t ring_rows = 0;     // the input rows under a band: matrix rows + kBandRows - 1
    bool wide = false;             // 64-bit sums
    std::size_t flush_rows = 0;    // with wide: input rows after which the sums move out
};

bool fits_32_bit_rows(const ConvolutionJob& job) {
    return job.matrix_width * kLargestTerm <= kLargestSigned32;
}

Avx512Layout avx512_layout(const ConvolutionJob& job) {
    Avx512Layout l;
    l.blocks = (job.width + kBlock - 1) / kBlock;
    l.groups = (job.matrix_width + 3) / 4;
    // The last load starts at (blocks - 1) x 64 + 3 + 4 (groups - 1) and spans 64 bytes; the
    // padded row holds half_x + width + the right half of the matrix.
    l.plane_length = (l.blocks * kBlock + 4 * l.groups + 64 + 63) / 64 * 64;
    l.ring_rows = job.matrix_rows + kBandRows - 1;
    l.wide = job.matrix_width * job.matrix_rows > kMaxMatrixPixelsFor32BitSums;
    l.flush_rows = kLargestSigned32 / (job.matrix_width * kLargestTerm);
    return l;
}

// Each matrix row's weights as words of four taps (zeros past the last), the groups between
// its first and last nonzero word, and 128 x each channel's weight sum.
struct TapWords {
    const std::uint32_t* words;  // [channel][matrix row][group]
    const std::uint32_t* first;  // [channel][matrix row]: first nonzero group
    const std::uint32_t* end;    // [channel][matrix row]: one past the last nonzero group
    std::size_t groups;
    std::size_t matrix_rows;
    std::int64_t correction[3];
    std::size_t row(int channel, std::size_t matrix_row) const {
        return channel * matrix_rows + matrix_row;
    }
};

TapWords build_tap_words(const ConvolutionJob& job, std::size_t groups, std::uint32_t* words,
                         std::uint32_t* first, std::uint32_t* end) {
    TapWords t{words, first, end, groups, job.matrix_rows, {0, 0, 0}};
    for (int c = 0; c < 3; ++c) {
        std::int64_t weight_sum = 0;
        for (std::size_t my = 0; my < job.matrix_rows; ++my) {
            const std::uint8_t* row = job.matrix + my * job.matrix_row_bytes + c;
            std::uint32_t* row_words = words + t.row(c, my) * groups;
            std::uint32_t nonzero_first = static_cast<std::uint32_t>(groups), nonzero_end = 0;
            for (std::size_t g = 0; g < groups; ++g) {
                std::uint32_t word = 0;
                for (std::size_t k = 0; k < 4 && 4 * g + k < job.matrix_width; ++k) {
                    const std::uint8_t weight = row[3 * (4 * g + k)];
                    word |= std::uint32_t{weight} << (8 * k);
                    weight_sum += weight;
                }
                row_words[g] = word;
                if (word != 0) {
                    nonzero_first = std::min(nonzero_first, static_cast<std::uint32_t>(g));
                    nonzero_end = static_cast<std::uint32_t>(g + 1);
                }
            }
            first[t.row(c, my)] = nonzero_first;
            end[t.row(c, my)] = nonzero_end;
        }
        t.correction[c] = 128 * weight_sum;
    }
    return t;
}

// Adds the taps of groups [g_begin, g_end) of one input row to the band's sums: output row i,
// for kFirst <= i <= kLast, through the matrix row whose words are w[i]. The rows are
// template arguments so that every variant is a loop of register operations.
template <std::size_t kFirst, std::size_t kLast>
QUIVEL_AVX512_VNNI inline __attribute__((always_inline)) void add_row_taps(
    Sums& sums, const std::uint8_t* row, const std::uint32_t* const (&w)[kBandRows],
    std::size_t g_begin, std::size_t g_end) {
    for (std::size_t g = g_begin; g < g_end; ++g) {
        __m512i weights[kBandRows];
        for (std::size_t i = kFirst; i <= kLast; ++i) {
            weights[i] = _mm512_set1_epi32(static_cast<int>(w[i][g]));
        }
        for (std::size_t p = 0; p < kPhases; ++p) {
            const __m512i values = _mm512_loadu_si512(row + p + 4 * g);
            for (std::size_t i = kFirst; i <= kLast; ++i) {
                sums[i][p] = _mm512_dpbusd_epi32(sums[i][p], weights[i], values);
            }
        }
    }
}

// add_row_taps for the output rows first .. last that an input row reaches.
QUIVEL_AVX512_VNNI inline __attribute__((always_inline)) void add_row_taps(
    Sums& sums, const std::uint8_t* row, const std::uint32_t* const (&w)[kBandRows],
    std::size_t first, std::size_t last, std::size_t g_begin, std::size_t g_end) {
    static_assert(kBandRows == 4);
    switch (first * kBandRows + last) {
        case 0: return add_row_taps<0, 0>(sums, row, w, g_begin, g_end);
        case 1: return add_row_taps<0, 1>(sums, row, w, g_begin, g_end);
        case 2: return add_row_taps<0, 2>(sums, row, w, g_begin, g_end);
        case 3: return add_row_taps<0, 3>(sums, row, w, g_begin, g_end);
        case 5: return add_row_taps<1, 1>(sums, row, w, g_begin, g_end);
        case 6: return add_row_taps<1, 2>(sums, row, w, g_begin, g_end);
        case 7: return add_row_taps<1, 3>(sums, row, w, g_begin, g_end);
        case 10: return add_row_taps<2, 2>(sums, row, w, g_begin, g_end);
        case 11: return add_row_taps<2, 3>(sums, row, w, g_begin, g_end);
        case 15: return add_row_taps<3, 3>(sums, row, w, g_begin, g_end);
        default: return;
    }
}

// One input row of a band, for one channel: its padded row, the output rows first .. last
// that it reaches (row i through the matrix row whose words are w[i]), and the groups of taps
// that any of those matrix rows has nonzero.
struct RowStep {
    const std::uint8_t* plane;
    std::size_t first, last;
    const std::uint32_t* w[kBandRows];
    std::size_t g_begin, g_end;
};

// The steps of every input row under the band of output rows from y (row j weighs output row
// i through matrix row j - i), the same for each block of the band.
void band_steps(const PlaneRing& ring, const TapWords& t, int channel, std::uint64_t y,
                RowStep* steps) {
    for (std::size_t j = 0; j < t.matrix_rows + kBandRows - 1; ++j) {
        RowStep& step = steps[j];
        step.plane = ring.plane(channel, (y + j) % ring.slots);
        step.first = j < t.matrix_rows ? 0 : j - t.matrix_rows + 1;
        step.last = std::min(kBandRows - 1, j);
        step.g_begin = t.groups;
        step.g_end = 0;
        for (std::size_t i = step.first; i <= step.last; ++i) {
            const std::size_t r = t.row(channel, j - i);
            step.w[i] = t.words + r * t.groups;
            step.g_begin = std::min<std::size_t>(step.g_begin, t.first[r]);
            step.g_end = std::max<std::size_t>(step.g_end, t.end[r]);
        }
    }
}

// The sums of input rows [j_begin, j_end) of the band for the block at x0. A function of its
// own, so that the compiler keeps the sums in registers across the loop.
QUIVEL_AVX512_VNNI __attribute__((noinline)) void sum_band_rows(Sums& band_sums, const RowStep* steps,
                                                                std::size_t x0, std::size_t j_begin,
                                                                std::size_t j_end) {
    Sums sums;
    for (auto& row : sums) {
        for (auto& phase : row) phase = _mm512_setzero_si512();
    }
    for (std::size_t j = j_begin; j < j_end; ++j) {
        const RowStep& step = steps[j];
        add_row_taps(sums, step.plane + x0, step.w, step.first, step.last, step.g_begin, step.g_end);
    }
    for (std::size_t i = 0; i < kBandRows; ++i) {
        for (std::size_t p = 0; p < kPhases; ++p) band_sums[i][p] = sums[i][p];
    }
}

// Adds the block's sums to 64-bit sums in output order (wide[i][4 lane + phase]).
QUIVEL_AVX512 void add_to_wide(const Sums& sums, std::int64_t (&wide)[kBandRows][kBlock]) {
    for (std::size_t i = 0; i < kBandRows; ++i) {
        for (std::size_t p = 0; p < kPhases; ++p) {
            alignas(64) std::int32_t lanes[16];
            _mm512_store_si512(lanes, sums[i][p]);
            for (std::size_t l = 0; l < 16; ++l) wide[i][4 * l + p] += lanes[l];
        }
    }
}

// One output row's four phases of corrected sums into 64 quotient bytes in output order.
QUIVEL_AVX512 inline __attribute__((always_inline)) void store_quotients(const __m512i (&phases)[kPhases], const RowDivisor& d,
                                   std::uint8_t* out) {
    if (d.value > kMaxVectorDivisor) {
        alignas(64) std::int32_t sums[kBlock];
        for (std::size_t p = 0; p < kPhases; ++p) {
            alignas(64) std::int32_t lanes[16];
            _mm512_store_si512(lanes, phases[p]);
            for (std::size_t l = 0; l < 16; ++l) sums[4 * l + p] = lanes[l];
        }
        for (std::size_t i = 0; i < kBlock; ++i) {
            out[i] = static_cast<std::uint8_t>(std::min<std::int64_t>(sums[i] / d.value, 255));
        }
        return;
    }
    __m512i bytes = divide_sums(phases[0], d);
    for (std::size_t p = 1; p < kPhases; ++p) {
        bytes = _mm512_or_si512(bytes, _mm512_slli_epi32(divide_sums(phases[p], d), 8 * p));
    }
    _mm512_storeu_si512(out, bytes);
}

// The quotient rows of one channel for the band's rows (rows of them; quotients[i] for row i)
// with 32-bit sums, which stay in registers from the first tap to the division.
QUIVEL_AVX512_VNNI void convolve_band_channel(const Avx512Layout& l, const RowStep* steps,
                                              std::size_t band_inputs, std::int64_t correction,
                                              const RowDivisor& d, std::size_t rows,
                                              std::uint8_t* const (&quotients)[kBandRows]) {
    const __m512i corrections = _mm512_set1_epi32(static_cast<int>(correction));
    for (std::size_t x0 = 0; x0 < l.blocks * kBlock; x0 += kBlock) {
        Sums sums;
        sum_band_rows(sums, steps, x0, 0, band_inputs);
        for (std::size_t i = 0; i < rows; ++i) {
            __m512i phases[kPhases];
            for (std::size_t p = 0; p < kPhases; ++p) phases[p] = _mm512_add_epi32(sums[i][p], corrections);
            store_quotients(phases, d, quotients[i] + x0);
        }
    }
}

// The same with 64-bit sums, into which the 32-bit sums move every flush_rows input rows.
QUIVEL_AVX512_VNNI void convolve_band_channel_wide(const Avx512Layout& l, const RowStep* steps,
                                                   std::size_t band_inputs, std::int64_t correction,
                                                   std::int64_t divisor, std::size_t rows,
                                                   std::uint8_t* const (&quotients)[kBandRows]) {
    for (std::size_t x0 = 0; x0 < l.blocks * kBlock; x0 += kBlock) {
        std::int64_t wide[kBandRows][kBlock] = {};
        for (std::size_t j = 0; j < band_inputs; j += l.flush_rows) {
            Sums sums;
            sum_band_rows(sums, steps, x0, j, std::min(band_inputs, j + l.flush_rows));
            add_to_wide(sums, wide);
        }
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t x = 0; x < kBlock; ++x) {
                const std::int64_t sum = wide[i][x] + correction;
                quotients[i][x0 + x] = static_cast<std::uint8_t>(std::min<std::int64_t>(sum / divisor, 255));
            }
        }
    }
}

QUIVEL_AVX512_VNNI bool convolve_avx512_rows(const ConvolutionJob& job) {
    const Avx512Layout l = avx512_layout(job);
    const std::size_t word_rows = 3 * job.matrix_rows;
    const std::size_t quotient_width = l.blocks * kBlock;
    auto ring_bytes = try_obtain_aligned<std::uint8_t>(3 * l.ring_rows * l.plane_length);
    auto ring_held = try_obtain<std::int64_t>(l.ring_rows);
    auto words = try_obtain<std::uint32_t>(word_rows * l.groups);
    auto first = try_obtain<std::uint32_t>(word_rows);
    auto end = try_obtain<std::uint32_t>(word_rows);
    auto quotients = try_obtain_aligned<std::uint8_t>(kBandRows * 3 * quotient_width);
    auto steps = try_obtain<RowStep>(l.ring_rows);
    if (!ring_bytes || !ring_held || !words || !first || !end || !quotients || !steps) return false;

    const TapWords taps = build_tap_words(job, l.groups, words.get(), first.get(), end.get());
    const PlaneRing ring{ring_bytes.get(), l.ring_rows, l.plane_length, ring_held.get(), true};
    std::fill_n(ring.held, ring.slots, INT64_MIN);
    const RowDivisor divisor = row_divisor(job.divisor);
    auto quotient_row = [&](std::size_t row, int c) {
        return quotients.get() + (3 * row + c) * quotient_width;
    };

    for (std::uint64_t y = 0; y < job.rows; y += kBandRows) {
        fill_ring(job, y, ring);
        const std::size_t rows = std::min<std::uint64_t>(kBandRows, job.rows - y);
        for (int c = 0; c < 3; ++c) {
            std::uint8_t* const out[kBandRows] = {quotient_row(0, c), quotient_row(1, c),
                                                  quotient_row(2, c), quotient_row(3, c)};
            band_steps(ring, taps, c, y, steps.get());
            if (l.wide) {
                convolve_band_channel_wide(l, steps.get(), l.ring_rows, taps.correction[c],
                                           job.divisor, rows, out);
            } else {
                convolve_band_channel(l, steps.get(), l.ring_rows, taps.correction[c], divisor,
                                      rows, out);
            }
        }
        for (std::size_t i = 0; i < rows; ++i) {
            const std::uint8_t* const planes[3] = {quotient_row(i, 0), quotient_row(i, 1),
                                                   quotient_row(i, 2)};
            join_row(planes, job.width, job.result + (y + i) * job.row_bytes);
            report_row(job, y + i);
        }
    }
    return true;
}

}  // namespace

bool convolve_avx512(const ConvolutionJob& job) {
    if (report_rows_of_empty_image(job)) return true;
    if (!fits_32_bit_rows(job)) {
#if defined(QUIVEL_EMULATED_ISA)
        return convolve_portable(job);
#else
        return convolve_avx2(job);
#endif
    }
    return convolve_avx512_rows(job);
}

QUIVEL_AVX512 void divide_sums_avx512(const std::int32_t* sums, std::size_t count,
                                      std::int64_t divisor, std::uint8_t* quotients) {
    const RowDivisor d = row_divisor(divisor);
    for (std::size_t i = 0; i < count; i += kGroupPixels) {
        const std::size_t n = std::min(kGroupPixels, count - i);
        alignas(64) std::int32_t group[kGroupPixels] = {};
        alignas(64) std::uint8_t bytes[kGroupPixels];
        std::memcpy(group, sums + i, n * sizeof(std::int32_t));
        divide_row(group, kGroupPixels, d, bytes);
        std::memcpy(quotients + i, bytes, n);
    }
}

}  // namespace QUIVEL_ISA_NAMESPACE

#endif
