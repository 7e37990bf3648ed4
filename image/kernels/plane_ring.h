// Which input row each slot of a kernel's ring of padded single-channel rows holds, written once
// for every kernel that keeps one. A ring keeps the rows under a band of output rows across
// bands: each input row is held once, in slot (row mod slots), so a ring of an image shorter than
// the matrix holds every row and no more, and the rows of one band, consecutive once clamped and
// no more than the slots, never share a slot. Nothing here is vector code: the kernels split the
// rows this says are missing.
#pragma once

#include <algorithm>
#include <cstdint>

#include "image/kernels/convolution_kernels.h"
#include "image/kernels/kernel_support.h"

inline constexpr std::uint64_t kNoRow = UINT64_MAX;

struct RingSlots {
    std::uint64_t slots = 0;        // the rows under a band, or the image's rows if fewer
    std::uint64_t* held = nullptr;  // the input row each slot holds; kNoRow for none
    std::uint64_t image_rows = 0;
    std::uint64_t half_y = 0;  // matrix rows / 2

    // The input row under matrix row j of output row y: j - half_y rows away, clamped.
    std::uint64_t source_row(std::uint64_t y, std::uint64_t j) const {
        return clamp_index(static_cast<std::int64_t>(y + j) - static_cast<std::int64_t>(half_y),
                           image_rows);
    }
    std::uint64_t slot_of(std::uint64_t row) const { return row % slots; }
    // Notes that the slot of row holds it; false when it did already, and nothing need be split.
    bool take(std::uint64_t row) const {
        std::uint64_t& slot = held[slot_of(row)];
        if (slot == row) return false;
        slot = row;
        return true;
    }
};

// Bytes for a padded row of at least `bytes`: whole 64-byte lines, an odd number of them. Rows
// of 2 KiB or 4 KiB would put the same column of every slot in one or two sets of the
// first-level cache, whose dozen ways a ring of more rows than that evicts line by line; an odd
// count of lines sends the rows' columns to different sets.
inline std::uint64_t ring_row_length(std::uint64_t bytes) {
    const std::uint64_t lines = (bytes + 63) / 64;
    return 64 * (lines % 2 == 0 ? lines + 1 : lines);
}

// The slots of a ring of the rows under `rows_under` output rows' worth of input rows.
inline std::uint64_t ring_slots(const ConvolutionJob& job, std::uint64_t rows_under) {
    return std::min<std::uint64_t>(rows_under, job.rows);
}

// A ring whose held array (slots entries) is emptied.
inline RingSlots ring_of(const ConvolutionJob& job, std::uint64_t slots, std::uint64_t* held) {
    std::fill_n(held, slots, kNoRow);
    return RingSlots{slots, held, job.rows, job.matrix_rows / 2};
}
