// Input files mapped instead of read: the view holds the file's bytes at the offset asked
// for, also once the file is closed; what cannot be mapped is refused, so that the caller
// reads it instead; and a mapped input filters to the same bytes as a read one.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/bmp_file.h"
#include "image/matrix_convolution.h"
#include "platform/os.h"
#include "tests/bmp_fixture.h"
#include "tests/run_process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

std::vector<std::uint8_t> numbered_bytes(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

OsFile open_for_reading(const std::string& path) {
    OsFile file;
    EXPECT_TRUE(os_open_for_reading(path.c_str(), file)) << path;
    return file;
}

// Both ends of a pipe; the reading end is what a mapping is asked for.
struct Pipe {
    OsFile read_end, write_end;
    Pipe() {
#if defined(_WIN32)
        HANDLE in = nullptr, out = nullptr;
        if (CreatePipe(&in, &out, nullptr, 0)) {
            read_end = OsFile(reinterpret_cast<std::intptr_t>(in));
            write_end = OsFile(reinterpret_cast<std::intptr_t>(out));
        }
#else
        int ends[2];
        if (pipe(ends) == 0) {
            read_end = OsFile(ends[0]);
            write_end = OsFile(ends[1]);
        }
#endif
    }
};

TEST(Mapping, ViewHoldsTheFileBytesAtAnyOffsetAlsoOnceTheFileIsClosed) {
    TempDir dir;
    const std::string path = dir.file("bytes.bin");
    const std::vector<std::uint8_t> bytes = numbered_bytes(3 * 65536 + 123);
    write_file(path, bytes);
    struct Range {
        std::uint64_t offset, length;
    };
    // On and off the page size (4 KiB) and the allocation granularity of Windows (64 KiB), up
    // to the last byte.
    const Range ranges[] = {{0, bytes.size()}, {54, bytes.size() - 54}, {4095, 2},
                            {4096, 4096},      {65536 + 54, 70000},     {bytes.size() - 1, 1}};
    for (const Range& r : ranges) {
        SCOPED_TRACE("offset " + std::to_string(r.offset) + ", length " + std::to_string(r.length));
        OsMapping mapping;
        {
            OsFile file = open_for_reading(path);
            ASSERT_TRUE(os_map_file(file, r.offset, r.length, mapping));
        }
        ASSERT_TRUE(mapping.is_mapped());
        ASSERT_EQ(mapping.length, r.length);
        EXPECT_EQ(std::memcmp(mapping.bytes, bytes.data() + r.offset, r.length), 0);
        // A record moved on keeps the view; the one left behind holds none.
        OsMapping moved = std::move(mapping);
        EXPECT_FALSE(mapping.is_mapped());
        EXPECT_EQ(moved.bytes[r.length - 1], bytes[r.offset + r.length - 1]);
    }
}

TEST(Mapping, RefusesWhatItCannotServe) {
    TempDir dir;
    const std::string path = dir.file("bytes.bin");
    write_file(path, numbered_bytes(5000));
    OsFile file = open_for_reading(path);
    OsFile directory = open_for_reading(dir.path);
    Pipe pipe;
    ASSERT_TRUE(pipe.read_end.is_open());
    ASSERT_TRUE(pipe.write_end.is_open());
#if defined(_WIN32)
    OsFile device = open_for_reading("NUL");
#else
    OsFile device = open_for_reading("/dev/zero");  // a device that could be mapped
#endif
    struct Case {
        const char* name;
        const OsFile& file;
        std::uint64_t offset, length;
    } const cases[] = {
        {"nothing to map", file, 100, 0},
        {"one byte past the end", file, 1, 5000},
        {"an offset past the end", file, 5001, 1},
        {"a length beyond any file", file, 1, ~std::uint64_t{0}},
        {"a directory", directory, 0, 1},
        {"a pipe", pipe.read_end, 0, 1},
        {"a device", device, 0, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OsMapping mapping;
        ASSERT_TRUE(os_map_file(file, 0, 10, mapping));  // refusing also gives this one back
        EXPECT_FALSE(os_map_file(c.file, c.offset, c.length, mapping));
        EXPECT_FALSE(mapping.is_mapped());
        EXPECT_EQ(mapping.bytes, nullptr);
    }
}

// An input with its pixels at an offset on no page boundary, filler in every row and bytes
// after the last row, over 4 MiB: its view and its result block span several 2 MiB blocks.
BmpFixture wide_input() {
    BmpFixture fixture{
        .width = 1001, .height = 1500, .pixels = pattern_pixels(1001, 1500, 5), .filler = 0xA5};
    fixture.before_pixels = numbered_bytes(4099);
    fixture.after_pixels = {'t', 'a', 'i', 'l'};
    return fixture;
}

// Opens and checks an image, and takes its pixel block by mapping (or reading where it must)
// or by reading only.
void load(const std::string& path, bool may_map, ImageFile& image) {
    ASSERT_TRUE(open_image_file(path.c_str(), image.file));
    ASSERT_EQ(load_image_header(image.file, image), ReadResult::ok);
    ASSERT_TRUE(check_image_size(image, false));
    if (may_map) {
        ASSERT_TRUE(map_or_obtain_pixel_block(image.file, image));
        ASSERT_EQ(load_unmapped_pixel_block(image.file, image), ReadResult::ok);
    } else {
        ASSERT_TRUE(obtain_block(image.pixels, image.pixel_block_length));
        ASSERT_EQ(load_pixel_block(image.file, image), ReadResult::ok);
    }
    close_file(image.file);
}

std::vector<std::uint8_t> filtered(const ImageFile& input, const ImageFile& matrix) {
    std::vector<std::uint8_t> result(input.pixel_block_length);
    copy_non_pixel_bytes(pixel_geometry(input.header), pixel_block_bytes(input), result.data(),
                         result.size());
    const PixelGrid matrix_grid = pixel_grid(matrix);
    convolve_image(pixel_grid(input), matrix_grid, matrix_brightness(matrix_grid), result.data(),
                   nullptr, nullptr);
    return result;
}

TEST(MappedPixelBlock, FiltersToTheSameBytesAsTheReadOne) {
    TempDir dir;
    const std::vector<std::uint8_t> bytes = make_bmp(wide_input());
    write_file(dir.file("in.bmp"), bytes);
    write_file(dir.file("m.bmp"),
               make_bmp({.width = 3, .height = 3, .pixels = pattern_pixels(3, 3, 6)}));
    ImageFile mapped, read, matrix;
    load(dir.file("in.bmp"), true, mapped);
    load(dir.file("in.bmp"), false, read);
    load(dir.file("m.bmp"), false, matrix);
    ASSERT_TRUE(mapped.mapping.is_mapped());
    EXPECT_EQ(mapped.pixels.size, 0u);  // no block besides the view
    ASSERT_EQ(mapped.pixel_block_length, bytes.size() - bfOffBits(mapped.header));
    EXPECT_EQ(std::memcmp(pixel_block_bytes(mapped), bytes.data() + bfOffBits(mapped.header),
                          mapped.pixel_block_length),
              0);
    EXPECT_EQ(filtered(mapped, matrix), filtered(read, matrix));
    release_pixel_block(mapped);
    EXPECT_FALSE(mapped.mapping.is_mapped());
}

TEST(MappedPixelBlock, WhatCannotBeMappedGetsABlockToReadInto) {
    // A pipe cannot be mapped; the header says how long its pixel block would be.
    ImageFile image;
    const std::vector<std::uint8_t> bytes = make_bmp(wide_input());
    std::memcpy(image.header.bytes.data(), bytes.data(), kBmpHeaderSize);
    image.file_length = bytes.size();
    ASSERT_TRUE(check_image_size(image, false));
    Pipe pipe;
    ASSERT_TRUE(map_or_obtain_pixel_block(pipe.read_end, image));
    EXPECT_FALSE(image.mapping.is_mapped());
    EXPECT_EQ(image.pixels.size, image.pixel_block_length);
    EXPECT_EQ(pixel_block_bytes(image), image.pixels.bytes.get());
    // ...which is then read: from a pipe with no writer left that fails, and no view hides it.
    os_close(pipe.write_end);
    EXPECT_EQ(load_unmapped_pixel_block(pipe.read_end, image), ReadResult::failed);

    // A pixel block of no bytes has nothing to map either, and reads as nothing.
    TempDir dir;
    write_file(dir.file("empty.bmp"), make_bmp({.width = 0, .height = 3}));
    ImageFile empty;
    ASSERT_TRUE(open_image_file(dir.file("empty.bmp").c_str(), empty.file));
    ASSERT_EQ(load_image_header(empty.file, empty), ReadResult::ok);
    ASSERT_TRUE(check_image_size(empty, false));
    ASSERT_EQ(empty.pixel_block_length, 0u);
    ASSERT_TRUE(map_or_obtain_pixel_block(empty.file, empty));
    EXPECT_FALSE(empty.mapping.is_mapped());
    EXPECT_EQ(load_unmapped_pixel_block(empty.file, empty), ReadResult::ok);
}

// The whole run on a mapped input writes what the library makes of the input read.
TEST(MappedPixelBlock, WholeRunWritesTheSameBytes) {
    TempDir dir;
    const BmpFixture input = wide_input();
    const std::vector<std::uint8_t> bytes = make_bmp(input);
    write_file(dir.file("in.bmp"), bytes);
    write_file(dir.file("m.bmp"),
               make_bmp({.width = 3, .height = 3, .pixels = pattern_pixels(3, 3, 6)}));
    ImageFile read, matrix;
    load(dir.file("in.bmp"), false, read);
    load(dir.file("m.bmp"), false, matrix);
    std::vector<std::uint8_t> expected(bytes.begin(), bytes.begin() + bfOffBits(read.header));
    const std::vector<std::uint8_t> pixels = filtered(read, matrix);
    expected.insert(expected.end(), pixels.begin(), pixels.end());

    const ProcessResult r = run_process(QUIVEL_BINARY, {"in.bmp", "m.bmp"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(read_file(dir.file("output.bmp")) == expected) << "output.bmp differs";
    EXPECT_EQ(read_file(dir.file("in.bmp")), bytes);
}

}  // namespace
