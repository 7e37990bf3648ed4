// The BMP layer: header fields, row geometry, the size check, reading and writing files.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "image/bmp_file.h"
#include "image/result_file.h"
#include "tests/bmp_fixture.h"
#include "tests/run_process.h"

namespace {

// Copies at most the header's size from the vector, so a longer vector is cut and a shorter one
// fills only a prefix. file_length still records the whole vector, so size checks see the true
// file length although only the header is held.
ImageFile image_from_bytes(const std::vector<std::uint8_t>& bytes) {
    ImageFile image;
    std::memcpy(image.header.bytes.data(), bytes.data(),
                std::min(bytes.size(), image.header.bytes.size()));
    image.file_length = bytes.size();
    return image;
}

// Writes value little-endian at byte offset at; 0x0102038A becomes 8A 03 02 01.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// Width and height are signed 32-bit fields, so all-ones reads as -1 and 0x80000000 as INT32_MIN,
// while bfOffBits stays unsigned.
TEST(BmpHeader, ReadsLittleEndianFieldsAndSignedSizes) {
    std::vector<std::uint8_t> bytes(54, 0);
    put_u32(bytes, 10, 0x0102038A);  // bfOffBits
    put_u32(bytes, 18, 0xFFFFFFFF);  // biWidth: -1
    put_u32(bytes, 22, 0x80000000);  // biHeight: INT32_MIN
    bytes[28] = 24;                  // biBitCount
    // The bit count is a 16-bit field: bytes 24 and 1 give 24 + 1 * 256 = 280, which proves the
    // high byte is read too.
    bytes[29] = 1;
    const ImageFile image = image_from_bytes(bytes);
    EXPECT_EQ(bfOffBits(image.header), 0x0102038Au);
    EXPECT_EQ(biWidth(image.header), -1);
    EXPECT_EQ(biHeight(image.header), INT32_MIN);
    EXPECT_EQ(biBitCount(image.header), 280);
    // The magnitude of the most negative height is taken without overflow.
    EXPECT_EQ(pixel_geometry(image.header).rows, 2147483648u);
}

// With biSize 12, width, height and bit count are 16-bit fields at 18, 20 and 24, and everything
// after byte 26 belongs to the pixels or palette.
TEST(BmpHeader, TwelveByteHeaderHoldsSixteenBitUnsignedSizes) {
    std::vector<std::uint8_t> bytes(54, 0xEE);  // pixels or a palette follow byte 26
    put_u32(bytes, 14, 12);                     // biSize: OS/2 BITMAPCOREHEADER
    bytes[18] = 0xFF;                           // bcWidth: 65535
    bytes[19] = 0xFF;
    // The bytes 01 80 make 0x8001. Read as signed 16 bits that would be -32767, so the expected
    // 32769 shows the field is unsigned.
    bytes[20] = 0x01;  // bcHeight: 32769, unsigned
    bytes[21] = 0x80;
    bytes[24] = 24;  // bcBitCount
    bytes[25] = 0;
    // The 0xEE filler would show up as a nonzero compression if offset 30 were read from this
    // 12-byte header.
    const ImageFile image = image_from_bytes(bytes);
    EXPECT_EQ(biWidth(image.header), 65535);
    EXPECT_EQ(biHeight(image.header), 32769);
    EXPECT_EQ(biBitCount(image.header), 24);
    EXPECT_EQ(biCompression(image.header), 0u);  // no such field in 12 bytes
    EXPECT_EQ(pixel_geometry(image.header).rows, 32769u);
}

// biCompression sits at file offset 30, which is bytes 16 to 19 of the info header. A biSize of 16
// or 19 does not cover it and reads as 0, while 20 and above read the stored 4.
TEST(BmpHeader, CompressionIsReadOnlyWhereTheHeaderHoldsIt) {
    std::vector<std::uint8_t> bytes(54, 0);
    put_u32(bytes, 30, 4);  // biCompression, or pixel bytes in a short header
    for (const std::uint32_t size : {12u, 16u, 19u, 20u, 40u, 64u, 124u}) {
        put_u32(bytes, 14, size);
        EXPECT_EQ(biCompression(image_from_bytes(bytes).header), size >= 20 ? 4u : 0u) << size;
    }
}

// Each pixel takes 3 bytes and a row is padded to a multiple of 4. Width 3 gives 9 bytes, rounded
// to 12, and width 4 gives exactly 12.
TEST(BmpGeometry, RowBytesRoundUpToFour) {
    const std::uint64_t expected[] = {0, 4, 8, 12, 12, 16, 20, 24, 24};
    for (std::uint64_t width = 0; width <= 8; ++width) {
        EXPECT_EQ(bmp_row_bytes(width), expected[width]) << "width " << width;
    }
}

// One row of the size table: the fixture to build, whether it is checked as a matrix, how many
// bytes to cut from its end and the expected verdict.
struct SizeCase {
    const char* name;
    BmpFixture fixture;
    bool is_matrix;
    int trim;  // bytes cut from the end of the file
    bool valid;
};

// A width-2 row is 6 pixel bytes plus 2 filler, so cutting 3 from the OS/2 case removes one pixel
// byte. A width-4 row is exactly 12 bytes, so any cut removes pixels. A matrix needs both sizes
// nonzero, while an input may be empty.
TEST(CheckImageSize, AcceptsWholeFilesAndRefusesBrokenOnes) {
    // A negative height only means top-down order, so the pixel count uses its magnitude.
    const auto px = [](int w, int h) { return pattern_pixels(w, h < 0 ? -h : h, 1); };
    // The smallest pixel offset is where the header ends: 14 + 12 = 26 for OS/2, 54 for 40 bytes,
    // 14 + 108 = 122 for V4 and 14 + 124 = 138 for V5. Offsets 25, 53, 121, and 26 under a 40-byte
    // header, are refused. Width 5 rows hold 15 pixel bytes in 16, so dropping the last filler
    // byte passes and one byte more fails. Bit fields pass, compressions 1, 2, 4, 5 and 6 fail,
    // and a 16-byte header hides the field. With width 0, 65535 rows pass and 65536 fail either
    // way up.
    const SizeCase cases[] = {
        {"plain 2x2", {.width = 2, .height = 2, .pixels = px(2, 2)}, false, 0, true},
        {"top-down 3x2", {.width = 3, .height = -2, .pixels = px(3, 2)}, false, 0, true},
        {"last row filler missing",
         {.width = 5, .height = 3, .pixels = px(5, 3), .drop_last_filler = true},
         false,
         0,
         true},
        {"last pixel byte missing",
         {.width = 5, .height = 3, .pixels = px(5, 3), .drop_last_filler = true},
         false,
         1,
         false},
        {"one byte short with filler",
         {.width = 4, .height = 2, .pixels = px(4, 2)},
         false,
         1,
         false},
        {"a whole row missing", {.width = 4, .height = 3, .pixels = px(4, 3)}, false, 12, false},
        {"input width 0", {.width = 0, .height = 3}, false, 0, true},
        {"input height 0", {.width = 3, .height = 0}, false, 0, true},
        {"matrix width 0", {.width = 0, .height = 3}, true, 0, false},
        {"matrix height 0", {.width = 3, .height = 0}, true, 0, false},
        {"negative width",
         {.width = -2, .height = 2, .after_pixels = std::vector<std::uint8_t>(64, 0)},
         false,
         0,
         false},
        {"offset 53",
         {.width = 2, .height = 2, .pixels = px(2, 2), .off_bits = 53},
         false,
         0,
         false},
        {"offset past the end", {.off_bits = 55}, false, 0, false},
        {"offset at the end, empty image", {.off_bits = 54}, false, 0, true},
        {"V5 header before pixels",
         {.width = 2,
          .height = 2,
          .pixels = px(2, 2),
          .info_size = 124,
          .before_pixels = std::vector<std::uint8_t>(84, 7)},
         false,
         0,
         true},
        {"V5 header, offset 54 inside it",
         {.width = 2,
          .height = 2,
          .pixels = px(2, 2),
          .info_size = 124,
          .before_pixels = std::vector<std::uint8_t>(84, 7),
          .off_bits = 54},
         false,
         0,
         false},
        {"V4 header, offset one byte inside it",
         {.width = 2,
          .height = 2,
          .pixels = px(2, 2),
          .info_size = 108,
          .before_pixels = std::vector<std::uint8_t>(68, 7),
          .off_bits = 121},
         false,
         0,
         false},
        {"V4 header, offset right after it",
         {.width = 2,
          .height = 2,
          .pixels = px(2, 2),
          .info_size = 108,
          .before_pixels = std::vector<std::uint8_t>(68, 7),
          .off_bits = 122},
         false,
         0,
         true},
        {"OS/2 header, pixels at 26",
         {.width = 5, .height = 3, .pixels = px(5, 3), .info_size = 12},
         false,
         0,
         true},
        {"OS/2 matrix",
         {.width = 3, .height = 3, .pixels = px(3, 3), .info_size = 12},
         true,
         0,
         true},
        {"OS/2 header, palette before pixels",
         {.width = 2,
          .height = 2,
          .pixels = px(2, 2),
          .info_size = 12,
          .before_pixels = std::vector<std::uint8_t>(6, 9)},
         false,
         0,
         true},
        {"OS/2 header, offset 25",
         {.width = 2, .height = 2, .pixels = px(2, 2), .info_size = 12, .off_bits = 25},
         false,
         0,
         false},
        {"OS/2 header, one byte short",
         {.width = 2, .height = 2, .pixels = px(2, 2), .info_size = 12},
         false,
         3,
         false},
        {"40-byte header, offset 26",
         {.width = 2, .height = 2, .pixels = px(2, 2), .off_bits = 26},
         false,
         0,
         false},
        {"bit fields",
         {.width = 2, .height = 2, .pixels = px(2, 2), .compression = 3},
         false,
         0,
         true},
        {"RLE8", {.width = 2, .height = 2, .pixels = px(2, 2), .compression = 1}, false, 0, false},
        {"RLE4", {.width = 2, .height = 2, .pixels = px(2, 2), .compression = 2}, true, 0, false},
        {"JPEG, or OS/2 RLE24",
         {.width = 2,
          .height = 2,
          .pixels = px(2, 2),
          .info_size = 64,
          .before_pixels = std::vector<std::uint8_t>(24, 0),
          .compression = 4},
         false,
         0,
         false},
        {"PNG", {.width = 2, .height = 2, .pixels = px(2, 2), .compression = 5}, true, 0, false},
        {"alpha bit fields",
         {.width = 2, .height = 2, .pixels = px(2, 2), .compression = 6},
         false,
         0,
         false},
        {"compression past the 16-byte header",
         {.width = 2, .height = 2, .pixels = px(2, 2), .info_size = 16, .compression = 1},
         false,
         0,
         true},
        {"input width 0, 65535 rows", {.width = 0, .height = 65535}, false, 0, true},
        {"input width 0, 65536 rows", {.width = 0, .height = 65536}, false, 0, false},
        {"input width 0, 65536 rows top-down", {.width = 0, .height = -65536}, false, 0, false},
    };
    // For an accepted file, the pixel block must run from bfOffBits to the end of the file. For
    // width 5 and 3 rows with the last filler dropped, that is 16 + 16 + 15 = 47 bytes of a
    // 101-byte file.
    for (const SizeCase& c : cases) {
        auto bytes = make_bmp(c.fixture);
        bytes.resize(bytes.size() - static_cast<std::size_t>(c.trim));
        ImageFile image = image_from_bytes(bytes);
        EXPECT_EQ(check_image_size(image, c.is_matrix), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(image.pixel_block_length, bytes.size() - bfOffBits(image.header)) << c.name;
        }
    }
}

class BmpFiles : public ::testing::Test {
protected:
    TempDir dir;

    // Opens the named file in the temporary directory and reads its header. The handle goes back
    // through file so the caller can read the pixels from it next.
    ImageFile load(const std::string& name, FileHandle& file) {
        ImageFile image;
        EXPECT_TRUE(open_image_file(dir.file(name).c_str(), file));
        EXPECT_EQ(load_image_header(file, image), ReadResult::ok);
        return image;
    }
};

TEST_F(BmpFiles, ReadsPixelsFromTheirOffsetAndTheBytesBeforeThem) {
    // A V5 header, and OS/2 headers whose pixels start inside the 54 bytes read as a header.
    struct Case {
        std::uint32_t info_size;
        std::size_t before;
        std::size_t offset;
    };
    // V5 pixels start at 54 + 84 = 138. The OS/2 cases start at 26, inside the first 54 bytes, and
    // at 26 + 36 = 62.
    for (const Case c : {Case{124, 84, 138}, Case{12, 0, 26}, Case{12, 3 * 12, 62}}) {
        BmpFixture fixture{
            .width = 3, .height = 2, .pixels = pattern_pixels(3, 2, 9), .info_size = c.info_size};
        for (std::size_t i = 0; i < c.before; ++i) {
            fixture.before_pixels.push_back(static_cast<std::uint8_t>(i));
        }
        const auto bytes = make_bmp(fixture);
        write_file(dir.file("image.bmp"), bytes);

        FileHandle file;
        ImageFile image = load("image.bmp", file);
        ASSERT_TRUE(check_image_size(image, false)) << c.offset;
        // Width 3 needs 9 pixel bytes, padded to 12 per row, and 2 rows give 24.
        ASSERT_EQ(image.pixel_block_length, 24u);
        ASSERT_TRUE(obtain_block(image.pixels, image.pixel_block_length));
        ASSERT_EQ(load_pixel_block(file, image), ReadResult::ok);
        EXPECT_EQ(0, std::memcmp(image.pixels.bytes.get(), bytes.data() + c.offset, 24))
            << c.offset;

        LeadingBytes leading;
        // The leading bytes are read through image.file, so the handle used for the pixels is
        // moved into the image first.
        image.file = std::move(file);
        ASSERT_TRUE(obtain_leading_bytes(image, leading));
        ASSERT_EQ(load_leading_bytes(image, leading), ReadResult::ok);
        // The first offset bytes, header included, must come back exactly as the file holds them,
        // up to where the pixels begin.
        const std::uint8_t* held = leading_chunk(leading, 0, c.offset);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(0, std::memcmp(held, bytes.data(), c.offset)) << c.offset;
    }
}

// The file is 54 + 2 * 8 = 70 bytes when checked. Cut to 60, it leaves only 6 of the 16 pixel
// bytes, and the load must report failure, not a partial success.
TEST_F(BmpFiles, ShortPixelReadIsAnError) {
    write_file(dir.file("short.bmp"),
               make_bmp({.width = 2, .height = 2, .pixels = pattern_pixels(2, 2, 3)}));
    FileHandle file;
    ImageFile image = load("short.bmp", file);
    ASSERT_TRUE(check_image_size(image, false));
    // The file shrinks after it was measured.
    std::filesystem::resize_file(dir.file("short.bmp"), 60);
    ASSERT_TRUE(obtain_block(image.pixels, image.pixel_block_length));
    EXPECT_EQ(load_pixel_block(file, image), ReadResult::failed);
}

// An empty file still loads a header, as load expects ok, but with zero length and zero fields. A
// directory opens here yet fails at the header read, and a missing path fails at the open.
TEST_F(BmpFiles, EmptyFileGivesZeroHeaderAndDirectoryFailsToRead) {
    write_file(dir.file("empty.bmp"), {});
    FileHandle file;
    const ImageFile image = load("empty.bmp", file);
    EXPECT_EQ(image.file_length, 0u);
    EXPECT_EQ(biBitCount(image.header), 0);

    FileHandle directory;
    ASSERT_TRUE(open_image_file(dir.path.c_str(), directory));
    ImageFile from_directory;
    EXPECT_EQ(load_image_header(directory, from_directory), ReadResult::failed);

    FileHandle missing;
    EXPECT_FALSE(open_image_file(dir.file("missing.bmp").c_str(), missing));
}

TEST_F(BmpFiles, SameFileFollowsLinks) {
    write_file(dir.file("a.bmp"), {1, 2, 3});
    write_file(dir.file("b.bmp"), {1, 2, 3});
    std::filesystem::create_hard_link(dir.file("a.bmp"), dir.file("hard.bmp"));
    FileHandle a;
    ASSERT_TRUE(open_image_file(dir.file("a.bmp").c_str(), a));
    EXPECT_TRUE(is_same_file(dir.file("a.bmp").c_str(), a));
    EXPECT_TRUE(is_same_file(dir.file("hard.bmp").c_str(), a));
    EXPECT_FALSE(is_same_file(dir.file("b.bmp").c_str(), a));
    EXPECT_FALSE(is_same_file(dir.file("missing.bmp").c_str(), a));
#if !defined(_WIN32)  // symbolic links need a privilege on Windows
    std::filesystem::create_symlink("a.bmp", dir.file("soft.bmp"));
    EXPECT_TRUE(is_same_file(dir.file("soft.bmp").c_str(), a));
#endif
}

// Leading bytes held in memory, as load_leading_bytes leaves a few.
LeadingBytes held_bytes(const std::vector<std::uint8_t>& bytes) {
    // The bytes are held in memory with length set to match, so the result writer takes them from
    // leading.held.
    LeadingBytes leading;
    leading.length = bytes.size();
    EXPECT_TRUE(obtain_block(leading.held, bytes.size()));
    std::copy(bytes.begin(), bytes.end(), leading.held.bytes.get());
    return leading;
}

// open_result_file works in the current directory; these tests move there and back.
class ResultFile : public ::testing::Test {
protected:
    TempDir dir;
    // The working directory before the test; TearDown restores it so later tests do not run inside
    // this test's directory.
    std::filesystem::path previous;
    void SetUp() override {
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.path);
    }
    void TearDown() override { std::filesystem::current_path(previous); }
};

// The result is the leading bytes followed by the block, and afterwards output.bmp is the only
// entry in the directory.
TEST_F(ResultFile, WritesLeadingBytesThenBlock) {
    LeadingBytes leading = held_bytes({'B', 'M', 1, 2, 3});
    const std::uint8_t block[] = {9, 8, 7};
    ResultStream stream = open_result_file();
    ASSERT_TRUE(stream);
    EXPECT_EQ(write_result_file(stream, leading, block, 3), WriteResult::ok);
    EXPECT_FALSE(stream.buffered);
    EXPECT_EQ(read_file("output.bmp"), (std::vector<std::uint8_t>{'B', 'M', 1, 2, 3, 9, 8, 7}));
    EXPECT_EQ(directory_entries("."), std::set<std::string>{"output.bmp"});
}

// The block goes into the file beside output.bmp as its bytes become final, in whole pieces
// that end on multiples of kResultPiece, never in smaller writes; output.bmp holds nothing
// until the end, and then the whole result. Leading bytes of odd length, and more than a
// piece of them.
TEST_F(ResultFile, BlockGoesInWholePiecesAsItsBytesBecomeFinal) {
    // Two whole pieces and 12345 bytes more, so the block ends partway through a third piece.
    std::vector<std::uint8_t> block(2 * kResultPiece + 12345);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    // The first head is shorter than a piece. The second fills a piece with 7 bytes left over, so
    // the piece ends fall inside the block at odd places.
    for (const std::size_t head_length : {std::size_t{5}, std::size_t{kResultPiece + 7}}) {
        std::vector<std::uint8_t> head(head_length);
        for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(i / 3);
        LeadingBytes leading = held_bytes(head);
        ResultStream stream = open_result_file();
        ASSERT_TRUE(stream);
        begin_result_file(stream, leading, block.data(), block.size());
        ASSERT_EQ(stream.state, ReplacementState::writing);
        // Steps of 3001 reveal more final bytes between checks, and the write must follow only at
        // whole-piece ends.
        for (std::uint64_t final_bytes = 0; final_bytes < block.size(); final_bytes += 3001) {
            result_bytes_final(stream, final_bytes);
            // Rounds head plus final bytes down to a whole piece. With a 5-byte head and nothing
            // final, that is 0, but the head is already in the file, so file_end is 5 and
            // stream.written, counting block bytes, stays 0.
            const std::uint64_t pieces_end =
                (head_length + final_bytes) / kResultPiece * kResultPiece;
            const std::uint64_t file_end = std::max<std::uint64_t>(head_length, pieces_end);
            ASSERT_EQ(head_length + stream.written, file_end) << head_length << ", " << final_bytes;
            std::uint64_t length = 0;
            // The on-disk length is compared only where the platform can report it.
            if (os_file_length(stream.replacement.file, length)) {
                ASSERT_EQ(length, file_end) << head_length << ", " << final_bytes;
            }
            // Until write_result_file finishes, the output name still shows nothing of this
            // result.
            ASSERT_TRUE(read_file("output.bmp").empty()) << head_length << ", " << final_bytes;
        }
        EXPECT_EQ(write_result_file(stream, leading, block.data(), block.size()), WriteResult::ok);
        std::vector<std::uint8_t> expected = head;
        expected.insert(expected.end(), block.begin(), block.end());
        EXPECT_TRUE(read_file("output.bmp") == expected) << head_length;
        EXPECT_EQ(directory_entries("."), std::set<std::string>{"output.bmp"});
    }
}

// A null block with length 0 is accepted, and the file holds only the two leading bytes.
TEST_F(ResultFile, EmptyBlockIsASuccess) {
    LeadingBytes leading = held_bytes({1, 2});
    ResultStream stream = open_result_file();
    ASSERT_TRUE(stream);
    EXPECT_EQ(write_result_file(stream, leading, nullptr, 0), WriteResult::ok);
    EXPECT_EQ(read_file("output.bmp"), (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(ResultFile, FullDeviceFailsTheDataWriteWhateverTheSize) {
#if !defined(__linux__)
    GTEST_SKIP() << "/dev/full exists only on Linux";
#else
    // output.bmp leads to /dev/full, where opening succeeds but writing data fails.
    std::filesystem::create_symlink("/dev/full", "output.bmp");
    LeadingBytes leading = held_bytes(std::vector<std::uint8_t>(54, 1));
    // A small block fails only at the flush, a large one at the write itself.
    for (const std::size_t length : {std::size_t{16}, std::size_t{1} << 20}) {
        const std::vector<std::uint8_t> block(length, 2);
        ResultStream stream = open_result_file();
        ASSERT_TRUE(stream);
        // Both sizes must report a data failure, not success and not an open failure.
        EXPECT_EQ(write_result_file(stream, leading, block.data(), length),
                  WriteResult::data_failed)
            << length;
    }
#endif
}

TEST_F(ResultFile, LockedFileIsLeftAloneUntilTheLockGoes) {
    // The lock a first run holds; it wrote a little since.
    ResultStream holder = open_result_file();
    ASSERT_TRUE(holder);
    // Bytes written while the first run holds the lock; the refused open below must leave them
    // untouched.
    write_file("output.bmp", {1, 2, 3});
    EXPECT_FALSE(open_result_file());
    EXPECT_EQ(read_file("output.bmp"), (std::vector<std::uint8_t>{1, 2, 3}));

    // Replacing holder with an empty stream ends its record and with it the lock.
    holder = ResultStream{};
    ResultStream stream = open_result_file();
    ASSERT_TRUE(stream);
    // A successful open leaves output.bmp empty, without the 1, 2, 3 written before.
    EXPECT_TRUE(read_file("output.bmp").empty());
    // Held until the record goes: another open is refused even after the write, which
    // replaced the file that was locked first.
    LeadingBytes leading = held_bytes({4, 5});
    EXPECT_EQ(write_result_file(stream, leading, nullptr, 0), WriteResult::ok);
    EXPECT_FALSE(open_result_file());
    EXPECT_EQ(read_file("output.bmp"), (std::vector<std::uint8_t>{4, 5}));
    // Only when this stream is dropped does a further open succeed.
    stream = ResultStream{};
    EXPECT_TRUE(open_result_file());
}

// What another run does between this run's open and its lock: it renames its result over
// output.bmp and, unless it has ended by then, holds the lock on it.
bool another_run_holds_on = false;
// Set only when the rename over output.bmp succeeded; the test skips where the system refuses that
// rename.
bool another_run_renamed = false;
// The other run's stream, kept alive so its lock lasts until the test resets it.
ResultStream another_run;

// Runs once, at the step just before this run takes its lock; the renamed flag stops it repeating.
void another_run_replaces_the_result(OsStep step) {
    if (step != OsStep::before_result_lock || another_run_renamed) return;
    write_file("theirs.bmp", {7, 7, 7});
    std::error_code error;
    std::filesystem::rename("theirs.bmp", "output.bmp", error);
    another_run_renamed = !error;
    if (another_run_holds_on && another_run_renamed) {
        // The hook is cleared before the other run's own open, so that open does not re-enter this
        // function.
        os_test_step_hook = nullptr;
        another_run = open_result_file();
        // That open leaves output.bmp empty, as the lock test shows, so the other run's bytes are
        // written again.
        write_file("output.bmp", {7, 7, 7});  // as its result is written
    }
}

// The lock is on the file that the name leads to, not on one that another run has just
// replaced: the name is opened again.
TEST_F(ResultFile, LockIsOnTheFileThatHasTheName) {
    // The other run keeps its lock in the first pass and has ended in the second.
    for (const bool holds_on : {true, false}) {
        write_file("output.bmp", {1, 2});
        another_run_holds_on = holds_on;
        another_run_renamed = false;
        os_test_step_hook = another_run_replaces_the_result;
        ResultStream stream = open_result_file();
        // Cleared at once so that no later open in the test triggers the replacement.
        os_test_step_hook = nullptr;
        if (!another_run_renamed) {
            GTEST_SKIP() << "this system renames nothing over a file that is open";
        }
        // Held on: this run is refused and the other run's bytes stay. Ended: this run locks the
        // file that now bears the name, and its open leaves that file empty.
        if (holds_on) {
            EXPECT_FALSE(stream);
            EXPECT_EQ(read_file("output.bmp"), (std::vector<std::uint8_t>{7, 7, 7}));
        } else {
            ASSERT_TRUE(stream);
            EXPECT_TRUE(is_same_file("output.bmp", stream.file));
            EXPECT_TRUE(read_file("output.bmp").empty());
        }
        // Drops the other run's lock before the next pass.
        another_run = ResultStream{};
    }
}

// A directory named output.bmp makes the open fail.
TEST_F(ResultFile, DirectoryInTheWayCannotBeCreated) {
    ASSERT_TRUE(std::filesystem::create_directory("output.bmp"));
    EXPECT_FALSE(open_result_file());
}

// Only the first 3 * width bytes of each of the rows rows are pixels. Every other byte, row filler
// or bytes past the last row, must be copied, and pixel bytes left alone.
TEST(CopyNonPixelBytes, CopiesFillerAndTrailingBytesOnly) {
    for (std::uint64_t width = 0; width <= 5; ++width) {
        for (std::uint64_t rows = 0; rows <= 3; ++rows) {
            const std::uint64_t row_bytes = bmp_row_bytes(width);
            // Width 5 and 3 rows give 16-byte rows and 2 * 16 + 15 = 47. The three lengths below
            // are then 47, 48 and 53.
            const std::uint64_t pixels_end = rows == 0 ? 0 : (rows - 1) * row_bytes + 3 * width;
            // Blocks that end right after the last pixel, after the last filler, and later.
            for (const std::uint64_t length :
                 {pixels_end, rows * row_bytes, rows * row_bytes + 5}) {
                std::vector<std::uint8_t> from(length);
                for (std::uint64_t i = 0; i < length; ++i) from[i] = static_cast<std::uint8_t>(i);
                // The 0xEE fill shows which bytes the copy left alone.
                std::vector<std::uint8_t> to(length, 0xEE);
                copy_non_pixel_bytes({width, rows, row_bytes}, from.data(), to.data(), length);
                for (std::uint64_t i = 0; i < length; ++i) {
                    // The row_bytes test keeps width 0, whose rows take no bytes, from dividing by
                    // zero. Every byte of such a block is then copied.
                    const bool pixel =
                        row_bytes > 0 && i / row_bytes < rows && i % row_bytes < 3 * width;
                    EXPECT_EQ(to[i], pixel ? 0xEE : from[i])
                        << "width " << width << " rows " << rows << " length " << length << " byte "
                        << i;
                }
            }
        }
    }
}
