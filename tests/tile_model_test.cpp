// The tile model that stands in for the AMX instructions in the tests: its multiply-add
// against the instruction's definition, and the faults it must catch, since AddressSanitizer
// does not see tile loads.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "image/kernels/x86/amx_tiles.h"

namespace {

using namespace emulated;

TEST(TileModel, MultiplyAddIsTheUnsignedByteDotProductWrappingAt32Bits) {
    std::mt19937 rng(5);
    std::vector<std::uint8_t> a(1024), b(1024);
    std::vector<std::uint32_t> c(256), expected(256);
    for (auto& v : a) v = static_cast<std::uint8_t>(rng());
    for (auto& v : b) v = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng());
    for (auto& v : c) v = static_cast<std::uint32_t>(rng()) | 0xFFF00000u;  // some wrap
    for (int m = 0; m < 16; ++m) {
        for (int n = 0; n < 16; ++n) {
            std::uint32_t sum = c[16 * m + n];
            for (int k = 0; k < 64; ++k)
                sum += std::uint32_t{a[64 * m + k]} * b[64 * (k / 4) + 4 * n + k % 4];
            expected[16 * m + n] = sum;
        }
    }
    tile_configure(full_tiles());
    tile_load<1>(c.data(), 64, TileBounds{c.data(), c.data() + 256});
    tile_load<2>(a.data(), 64, TileBounds{a.data(), a.data() + 1024});
    tile_load<3>(b.data(), 64, TileBounds{b.data(), b.data() + 1024});
    tile_multiply_add<1, 2, 3>();
    tile_store<1>(c.data(), 64, TileBounds{c.data(), c.data() + 256});
    tile_release();
    EXPECT_EQ(c, expected);
}

TEST(TileModel, OverlappingWindowsLoadWithTheirStride) {
    std::vector<std::uint8_t> row(16 * 15 + 64);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> out(1024);
    tile_configure(full_tiles());
    tile_load<0>(row.data(), 16, TileBounds{row.data(), row.data() + row.size()});
    tile_store<0>(out.data(), 64, TileBounds{out.data(), out.data() + out.size()});
    tile_release();
    for (int m = 0; m < 16; ++m) {
        for (int k = 0; k < 64; ++k) ASSERT_EQ(out[64 * m + k], row[16 * m + k]);
    }
}

using TileModelDeathTest = testing::Test;

TEST(TileModelDeathTest, FaultsEndTheRun) {
    std::vector<std::uint8_t> bytes(1024 + 64);
    const TileBounds all{bytes.data() + 64, bytes.data() + bytes.size()};
    // The last window of an overlapping load ends one byte past its buffer.
    EXPECT_DEATH(
        {
            tile_configure(full_tiles());
            tile_load<0>(bytes.data() + bytes.size() - 16 * 15 - 63, 16, all);
        },
        "row outside its buffer");
    // A store that starts before its buffer.
    EXPECT_DEATH(
        {
            tile_configure(full_tiles());
            tile_store<0>(bytes.data() + 63, 64, all);
        },
        "row outside its buffer");
    EXPECT_DEATH(
        {
            tile_release();
            tile_zero<0>();
        },
        "used before configuration");
}

}  // namespace
