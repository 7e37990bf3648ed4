// Writes the fuzz seed corpus into the directory given: pairs of small files built by the
// test fixtures (valid images of several widths, OS/2, V4 and V5 headers, top-down rows,
// palettes, trailing bytes, truncated data, compressed pixels, hostile declared sizes), one fuzz
// input per pair.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tests/bmp_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One corpus file: name is its file name in the corpus directory, and input and matrix are joined
// by join_fuzz_input.
struct Seed {
    std::string name;
    Bytes input;
    Bytes matrix;
};

// A negative height stands for top-down rows. The header keeps the sign, while the pixel generator
// is given the positive row count.
Bytes image(std::int32_t width, std::int32_t height, std::uint32_t seed) {
    BmpFixture f;
    f.width = width;
    f.height = height;
    f.pixels = pattern_pixels(width, height < 0 ? -height : height, seed);
    return make_bmp(f);
}

Bytes uniform(std::int32_t width, std::int32_t height, Rgb colour) {
    BmpFixture f;
    f.width = width;
    f.height = height;
    f.pixels = uniform_pixels(width, height < 0 ? -height : height, colour);
    return make_bmp(f);
}

// A copy of a valid file with one 32-bit header field replaced: sizes no file could hold.
Bytes with_field(Bytes bytes, std::size_t offset, std::uint32_t value) {
    // Writes value little-endian over the four bytes at offset. offset + 4 must lie within bytes,
    // which holds for the header offsets 10, 18 and 22 used below on whole files.
    for (std::size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

// Only ever shortens: a length at or above the size leaves the copy unchanged.
Bytes shortened(Bytes bytes, std::size_t length) {
    bytes.resize(length < bytes.size() ? length : bytes.size());
    return bytes;
}

std::vector<Seed> seeds() {
    const Rgb white{255, 255, 255};
    // The two matrices most seeds share.
    const Bytes white_1x1 = uniform(1, 1, white);
    const Bytes blur_3x3 = uniform(3, 3, white);
    std::vector<Seed> list;

    // Widths 1 to 4 give 3, 6, 9 and 12 pixel bytes per row, so rows with 1, 2, 3 and 0 filler
    // bytes all appear; widths 5 to 8 repeat that cycle.
    for (std::int32_t width = 1; width <= 8; ++width) {
        list.push_back({"width_" + std::to_string(width), image(width, 3, width), blur_3x3});
    }

    BmpFixture v4;  // BITMAPV4HEADER: colour masks and colour space after the 40 bytes
    v4.width = 5;
    v4.height = 3;
    v4.pixels = pattern_pixels(5, 3, 11);
    v4.info_size = 108;
    // 68 is 108 minus the 40-byte base header: the extra V4 header bytes, here all zero.
    v4.before_pixels = Bytes(68, 0);
    list.push_back({"v4_header", make_bmp(v4), white_1x1});

    BmpFixture v5 = v4;  // BITMAPV5HEADER with an embedded colour profile after the pixels
    v5.info_size = 124;
    // 84 is 124 minus 40, the same count for a V5 header.
    v5.before_pixels = Bytes(84, 0);
    // Distinct values for the trailing bytes and the row filler, so the run target can tell
    // whether they reach the output as the input's own bytes.
    v5.after_pixels = Bytes(24, 0x5A);
    v5.filler = 0xEE;
    list.push_back({"v5_header_profile", make_bmp(v5), blur_3x3});
    list.push_back({"v5_matrix", image(4, 4, 12), make_bmp(v5)});

    list.push_back({"top_down", image(6, -4, 13), image(3, -3, 14)});
    list.push_back({"top_down_matrix", image(4, 3, 15), image(2, -2, 16)});

    BmpFixture palette;  // a 16-entry palette before the pixels of a 24-bit file
    palette.width = 3;
    palette.height = 2;
    palette.pixels = pattern_pixels(3, 2, 17);
    for (int i = 0; i < 16 * 4; ++i)
        palette.before_pixels.push_back(static_cast<std::uint8_t>(i * 7));
    list.push_back({"palette_24_bit", make_bmp(palette), white_1x1});
    // The same palette bytes with a bit count of 8, next to the 24-bit file above that carries
    // them between header and pixels.
    palette.bit_count = 8;
    list.push_back({"palette_8_bit", make_bmp(palette), white_1x1});
    list.push_back({"matrix_8_bit", image(2, 2, 18), make_bmp(palette)});

    BmpFixture os2;  // OS/2 BITMAPCOREHEADER: 16-bit sizes, pixels from byte 26
    os2.width = 5;
    os2.height = 3;
    os2.pixels = pattern_pixels(5, 3, 27);
    os2.info_size = 12;
    const Bytes os2_bytes = make_bmp(os2);
    list.push_back({"os2_header", os2_bytes, white_1x1});
    // Width 5 gives 16-byte rows, and the last pixel ends at 2 * 16 + 15 = 47. The 48-byte pixel
    // block cut by 2 leaves 46 bytes, too few.
    list.push_back({"os2_truncated", shortened(os2_bytes, os2_bytes.size() - 2), white_1x1});
    BmpFixture os2_matrix = os2;
    os2_matrix.width = 3;
    os2_matrix.pixels = uniform_pixels(3, 3, white);
    list.push_back({"os2_matrix", image(4, 4, 28), make_bmp(os2_matrix)});
    BmpFixture os2_palette = os2;  // an 8-bit OS/2 file: 3-byte palette entries
    os2_palette.bit_count = 8;
    os2_palette.before_pixels = Bytes(3 * 16, 0x40);
    list.push_back({"os2_8_bit", make_bmp(os2_palette), white_1x1});
    BmpFixture os2_v2 = v4;  // OS/2 version 2 headers: 16 bytes (no compression field) or 64
    os2_v2.info_size = 16;
    os2_v2.before_pixels = {};
    // This value sits past a 16-byte header, and biCompression reads no field for headers under 20
    // bytes.
    os2_v2.compression = 1;
    list.push_back({"os2_v2_short_header", make_bmp(os2_v2), white_1x1});
    os2_v2.info_size = 64;
    os2_v2.before_pixels = Bytes(24, 0);
    os2_v2.compression = 4;  // RLE24
    list.push_back({"os2_v2_rle24", make_bmp(os2_v2), white_1x1});

    BmpFixture compressed;
    compressed.width = 4;
    compressed.height = 2;
    compressed.pixels = pattern_pixels(4, 2, 29);
    // check_image_size accepts only kBiRgb and kBiBitfields, so these seeds exercise both outcomes
    // of that test.
    for (const std::uint32_t compression : {1u, 2u, 3u, 4u, 5u, 6u}) {
        compressed.compression = compression;
        list.push_back(
            {"compression_" + std::to_string(compression), make_bmp(compressed), white_1x1});
    }
    compressed.compression = 1;
    list.push_back({"compressed_matrix", image(3, 3, 30), make_bmp(compressed)});

    BmpFixture dropped;  // the last row's filler left out: still every pixel
    dropped.width = 5;
    dropped.height = 3;
    dropped.pixels = pattern_pixels(5, 3, 19);
    dropped.drop_last_filler = true;
    const Bytes dropped_bytes = make_bmp(dropped);
    list.push_back({"dropped_last_filler", dropped_bytes, white_1x1});
    list.push_back(
        {"truncated_pixels", shortened(dropped_bytes, dropped_bytes.size() - 1), white_1x1});
    // 30 bytes keep the size fields at 18 and 22 but end where the compression field at 30 begins.
    list.push_back({"truncated_header", shortened(image(4, 4, 20), 30), white_1x1});
    list.push_back({"truncated_matrix", image(4, 4, 21), shortened(blur_3x3, blur_3x3.size() - 2)});
    list.push_back({"empty_input", {}, white_1x1});
    list.push_back({"empty_matrix", image(2, 2, 22), {}});

    const Bytes small = image(3, 3, 23);
    list.push_back({"off_bits_past_end",
                    with_field(small, 10, static_cast<std::uint32_t>(small.size() + 1)),
                    white_1x1});
    // 40 lies inside the 54-byte header, below the lowest offset a 40-byte info header allows.
    list.push_back({"off_bits_in_header", with_field(small, 10, 40), white_1x1});
    list.push_back({"width_0", uniform(0, 3, white), white_1x1});
    list.push_back({"height_0", uniform(3, 0, white), white_1x1});
    // A matrix needs at least one column and one row, so width 0 is refused here though an input
    // allows it.
    list.push_back({"matrix_width_0", small, uniform(0, 2, white)});
    list.push_back({"matrix_larger", image(2, 2, 24), image(5, 5, 25)});
    list.push_back({"even_matrix", image(5, 4, 26), uniform(2, 2, white)});
    list.push_back({"dark_matrix", small, uniform(1, 1, Rgb{0, 2, 0})});
    list.push_back({"black_matrix", small, uniform(3, 3, Rgb{})});

    // Declared sizes that no file this small can hold. 0x80000000 as a signed height is INT32_MIN,
    // giving 2^31 rows, the largest count the size check must handle without wrapping.
    list.push_back({"huge_width", with_field(small, 18, 0x7FFFFFFF), white_1x1});
    list.push_back({"huge_height", with_field(small, 22, 0x80000000), white_1x1});
    // 65536 rows at width 0, one more than an empty input may declare.
    list.push_back({"empty_too_many_rows", with_field(uniform(0, 1, white), 22, 65536), white_1x1});
    // 0xFFFFFFFF read as a signed width is -1, which check_image_size refuses.
    list.push_back({"negative_width", with_field(small, 18, 0xFFFFFFFF), white_1x1});
    list.push_back(
        {"huge_matrix", small, with_field(with_field(blur_3x3, 18, 0x7FFFFFFF), 22, 0x80000000)});
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with 2 on wrong arguments and 1 when a seed cannot be written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    std::error_code error;
    // The error is not checked: a directory that could not be made shows up as the first failed
    // write.
    std::filesystem::create_directories(argv[1], error);
    const std::vector<Seed> list = seeds();
    for (const Seed& seed : list) {
        const std::string path = std::string(argv[1]) + "/" + seed.name;
        if (!write_whole_file(path, join_fuzz_input(seed.input, seed.matrix))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    std::printf("wrote %zu seeds to %s\n", list.size(), argv[1]);
    return 0;
}
