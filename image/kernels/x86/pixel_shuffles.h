// Byte-shuffle masks that move 16 pixels between 48 interleaved bytes (three 16-byte chunks)
// and three 16-byte planes (blue, green, red), for the in-lane byte shuffles of the SIMD
// kernels. Entries 0x80 give zero.
#pragma once

#include <cstdint>

struct ShuffleMasks {
    std::uint8_t to_plane[3][3][16];    // [plane][chunk]: chunk bytes into plane positions
    std::uint8_t from_plane[3][3][16];  // [chunk][plane]: plane bytes into chunk positions
};

constexpr ShuffleMasks make_shuffle_masks() {
    ShuffleMasks masks{};
    for (int plane = 0; plane < 3; ++plane) {
        for (int chunk = 0; chunk < 3; ++chunk) {
            for (int i = 0; i < 16; ++i) {
                const int source = 3 * i + plane - 16 * chunk;  // byte of pixel i in this chunk
                masks.to_plane[plane][chunk][i] =
                    source >= 0 && source < 16 ? static_cast<std::uint8_t>(source) : 0x80;
                const int byte = 16 * chunk + i;  // interleaved byte i of this chunk
                masks.from_plane[chunk][plane][i] =
                    byte % 3 == plane ? static_cast<std::uint8_t>(byte / 3) : 0x80;
            }
        }
    }
    return masks;
}

inline constexpr ShuffleMasks kPixelShuffles = make_shuffle_masks();
