// The tile operations of the AMX kernel: configure, zero, load, multiply-add (TDPBUUD), store,
// release. Built with the instructions, or, with QUIVEL_EMULATED_ISA, as a plain model of the
// same operations that also checks every byte a load or store touches against the buffer it
// was given (AddressSanitizer does not see tile loads).
//
// Tiles are numbered 0..7 at compile time, as the instructions encode them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/kernels/x86/avx512_isa.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

// The 64-byte tile configuration that LDTILECFG reads (palette 1).
struct alignas(64) TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t start_row = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytes_per_row[16] = {};  // only the first 8 are used
    std::uint8_t rows[16] = {};
};
static_assert(sizeof(TileConfig) == 64);

// Every tile as 16 rows of 64 bytes: the largest shape, the only one the kernel uses.
inline TileConfig full_tiles() {
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.bytes_per_row[t] = 64;
        config.rows[t] = 16;
    }
    return config;
}

// The buffer a load or store belongs to: [begin, end).
struct TileBounds {
    const void* begin;
    const void* end;
};

#if !defined(QUIVEL_EMULATED_ISA)

// The whole record is an input operand: g++ 12's _tile_loadconfig declares only 8 of its 64
// bytes as read, so the stores to the rest could be dropped before LDTILECFG runs.
QUIVEL_AMX inline void tile_configure(const TileConfig& config) {
    __asm__ volatile("ldtilecfg %0" : : "m"(config));
}

QUIVEL_AMX inline void tile_release() { __asm__ volatile("tilerelease" ::: "memory"); }

template <int kTile>
QUIVEL_AMX inline void tile_zero() {
    __asm__ volatile("tilezero %%tmm%c0" : : "i"(kTile));
}

// The memory clobbers keep the compiler's own loads and stores of these buffers in order with
// the tile instructions, which it cannot see into.
template <int kTile>
QUIVEL_AMX inline void tile_load(const void* base, std::size_t stride, TileBounds) {
    __asm__ volatile("tileloadd (%0,%1,1), %%tmm%c2"
                     :
                     : "r"(base), "r"(stride), "i"(kTile)
                     : "memory");
}

template <int kTile>
QUIVEL_AMX inline void tile_store(void* base, std::size_t stride, TileBounds) {
    __asm__ volatile("tilestored %%tmm%c2, (%0,%1,1)"
                     :
                     : "r"(base), "r"(stride), "i"(kTile)
                     : "memory");
}

// sums += a x b: unsigned bytes by unsigned bytes into 32-bit sums.
template <int kSums, int kA, int kB>
QUIVEL_AMX inline void tile_multiply_add() {
    __asm__ volatile("tdpbuud %%tmm%c2, %%tmm%c1, %%tmm%c0" : : "i"(kSums), "i"(kA), "i"(kB));
}

#else

struct TileModel {
    TileConfig config;
    bool configured = false;
    std::uint8_t tiles[8][16][64] = {};
};

inline TileModel& tile_model() {
    static TileModel model;
    return model;
}

[[noreturn]] inline void tile_fault(const char* what, int tile) {
    std::fprintf(stderr, "tile model: %s (tile %d)\n", what, tile);
    std::abort();
}

inline void tile_configure(const TileConfig& config) {
    TileModel& model = tile_model();
    model.config = config;
    model.configured = true;
    std::memset(model.tiles, 0, sizeof model.tiles);
}

inline void tile_release() { tile_model() = TileModel{}; }

inline void check_tile(int tile) {
    const TileModel& model = tile_model();
    if (!model.configured) tile_fault("used before configuration", tile);
    if (model.config.rows[tile] == 0 || model.config.rows[tile] > 16 ||
        model.config.bytes_per_row[tile] == 0 || model.config.bytes_per_row[tile] > 64) {
        tile_fault("shape out of range", tile);
    }
}

// Every row's bytes [row start, row start + bytes per row) must lie inside the bounds.
inline void check_rows(const void* base, std::size_t stride, TileBounds bounds, int tile) {
    const TileConfig& config = tile_model().config;
    const auto* first = static_cast<const std::uint8_t*>(base);
    const auto* begin = static_cast<const std::uint8_t*>(bounds.begin);
    const auto* end = static_cast<const std::uint8_t*>(bounds.end);
    for (int r = 0; r < config.rows[tile]; ++r) {
        const std::uintptr_t row = reinterpret_cast<std::uintptr_t>(first) + r * stride;
        if (row < reinterpret_cast<std::uintptr_t>(begin) ||
            row + config.bytes_per_row[tile] > reinterpret_cast<std::uintptr_t>(end)) {
            tile_fault("row outside its buffer", tile);
        }
    }
}

template <int kTile>
void tile_zero() {
    check_tile(kTile);
    std::memset(tile_model().tiles[kTile], 0, sizeof tile_model().tiles[kTile]);
}

// Rows and bytes past the configured shape read as zero, as the instruction leaves them.
template <int kTile>
void tile_load(const void* base, std::size_t stride, TileBounds bounds) {
    check_tile(kTile);
    check_rows(base, stride, bounds, kTile);
    TileModel& model = tile_model();
    std::memset(model.tiles[kTile], 0, sizeof model.tiles[kTile]);
    for (int r = 0; r < model.config.rows[kTile]; ++r) {
        std::memcpy(model.tiles[kTile][r], static_cast<const std::uint8_t*>(base) + r * stride,
                    model.config.bytes_per_row[kTile]);
    }
}

template <int kTile>
void tile_store(void* base, std::size_t stride, TileBounds bounds) {
    check_tile(kTile);
    check_rows(base, stride, bounds, kTile);
    TileModel& model = tile_model();
    for (int r = 0; r < model.config.rows[kTile]; ++r) {
        std::memcpy(static_cast<std::uint8_t*>(base) + r * stride, model.tiles[kTile][r],
                    model.config.bytes_per_row[kTile]);
    }
}

// sums[m][n] += sum over k of a[m][k] x b[k / 4][4 n + k % 4], in 32-bit lanes that wrap, with
// the shape checks of the instruction: a has the rows of sums, b the 32-bit columns of sums,
// and a's row holds four bytes for each row of b.
template <int kSums, int kA, int kB>
void tile_multiply_add() {
    check_tile(kSums);
    check_tile(kA);
    check_tile(kB);
    TileModel& model = tile_model();
    const TileConfig& config = model.config;
    const int rows = config.rows[kSums];
    const int columns = config.bytes_per_row[kSums] / 4;
    const int depth = config.bytes_per_row[kA];
    if (config.rows[kA] != rows || config.bytes_per_row[kB] != config.bytes_per_row[kSums] ||
        depth != 4 * config.rows[kB] || config.bytes_per_row[kSums] % 4 != 0) {
        tile_fault("shapes do not fit a multiply-add", kSums);
    }
    // Only products of nonzero bytes are formed: the kernel's tiles of weights (b in one
    // formulation, a in the other) are mostly zeros, and the tests run every multiply-add of the
    // kernel through here.
    struct Term {
        int n;
        std::uint32_t b;
    };
    Term terms[64][16];
    int count[64] = {};
    for (int k = 0; k < depth; ++k) {
        for (int n = 0; n < columns; ++n) {
            const std::uint8_t b = model.tiles[kB][k / 4][4 * n + k % 4];
            if (b != 0) terms[k][count[k]++] = Term{n, b};
        }
    }
    for (int m = 0; m < rows; ++m) {
        std::uint32_t sums[16];
        std::memcpy(sums, model.tiles[kSums][m], sizeof sums);
        for (int k = 0; k < depth; ++k) {
            const std::uint32_t a = model.tiles[kA][m][k];
            if (a == 0) continue;
            for (int t = 0; t < count[k]; ++t) sums[terms[k][t].n] += a * terms[k][t].b;
        }
        std::memcpy(model.tiles[kSums][m], sums, sizeof sums);
    }
}

#endif

}  // namespace
}  // namespace QUIVEL_ISA_NAMESPACE
