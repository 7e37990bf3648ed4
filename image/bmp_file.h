// 24-bit BMP files: the header record, the loaded image, the row geometry, and the
// operations that read an input file. Writing the result is image/result_file.h's. Nothing here
// prints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/os.h"

inline constexpr std::size_t kBmpHeaderSize = 54;  // file header (14) + BITMAPINFOHEADER (40)
inline constexpr std::uint32_t kOs2InfoSize = 12;  // biSize of the OS/2 BITMAPCOREHEADER

// biCompression values whose pixels are plain blue-green-red triples in a 24-bit file.
inline constexpr std::uint32_t kBiRgb = 0;
inline constexpr std::uint32_t kBiBitfields = 3;

// An image with no columns still reports every row; more rows than a 16-bit size holds would
// print gigabytes of progress for nothing.
inline constexpr std::uint64_t kMaxEmptyRows = 65535;

// The first 54 bytes of a BMP file exactly as stored (little-endian). A few fields are read;
// every byte is carried through to the result file unchanged.
struct BmpHeader {
    std::array<std::uint8_t, kBmpHeaderSize> bytes{};
};

// The fields as the header's own layout places them: a 12-byte OS/2 header holds 16-bit
// unsigned sizes at 18 and 20 and the bit count at 24, every other header 32-bit signed sizes
// at 18 and 22 and the bit count at 28.
std::uint32_t bfOffBits(const BmpHeader& header);
std::uint32_t biSize(const BmpHeader& header);
std::int32_t biWidth(const BmpHeader& header);
std::int32_t biHeight(const BmpHeader& header);
std::uint16_t biBitCount(const BmpHeader& header);
// kBiRgb for a header too short to hold the field (biSize below 20).
std::uint32_t biCompression(const BmpHeader& header);

// Gives a block back with the alignment it was obtained with.
struct BlockRelease {
    std::size_t alignment = alignof(std::max_align_t);
    std::size_t mapped_length = 0;  // pages mapped from the system, given back as such
    void operator()(std::uint8_t* bytes) const;
};

// An owned heap block. Obtaining one never throws; a failed obtain leaves it empty.
struct Block {
    std::unique_ptr<std::uint8_t[], BlockRelease> bytes;
    std::size_t size = 0;
};
[[nodiscard]] bool obtain_block(Block& block, std::uint64_t size);

// A block for a whole result image: zero pages mapped from the system in whole 2 MiB blocks,
// so that huge pages can back every byte of it and its first touch takes a few page faults,
// not thousands. Small blocks are obtained as obtain_block obtains them.
[[nodiscard]] bool obtain_result_block(Block& block, std::uint64_t size);

// An open input or result file, closed on destruction or by close_file.
using FileHandle = OsFile;
void close_file(FileHandle& file);

// One loaded input image. Starts zero-filled, so a short header read leaves zeros behind.
struct ImageFile {
    FileHandle file;
    std::uint64_t file_length = 0;
    BmpHeader header;
    std::uint64_t pixel_block_length = 0;  // file length - bfOffBits
    Block pixels;                          // pixel_block_length bytes read from bfOffBits
    OsMapping mapping;                     // or, instead of pixels, a view of them in the file
};

// Width, stored rows and row stride of an image, taken from a checked header.
struct PixelGeometry {
    std::uint64_t width = 0;
    std::uint64_t rows = 0;  // |biHeight|: top-down files are taken in storage order too
    std::uint64_t row_bytes = 0;
};

// Bytes per stored row: 3 per pixel, rounded up to a multiple of 4.
constexpr std::uint64_t bmp_row_bytes(std::uint64_t width) { return (3 * width + 3) / 4 * 4; }

PixelGeometry pixel_geometry(const BmpHeader& header);

// Copies the bytes of a pixel block that no pixel covers (each row's filler and anything after
// the last row) from one block of length bytes to another; pixel bytes are left alone.
void copy_non_pixel_bytes(const PixelGeometry& geometry, const std::uint8_t* from, std::uint8_t* to,
                          std::uint64_t length);

enum class ReadResult { ok, failed };

// Opens a file read-only, announcing sequential reading.
[[nodiscard]] bool open_image_file(const char* path, FileHandle& file);

// Measures the file and reads its first 54 bytes; a short read is not an error.
[[nodiscard]] ReadResult load_image_header(FileHandle& file, ImageFile& image);

// True when the header describes plain pixels (uncompressed, not an empty picture of more
// than kMaxEmptyRows rows) and, with the file length, a pixel block that holds every pixel.
// A matrix must also have at least one pixel. Sets pixel_block_length on success.
[[nodiscard]] bool check_image_size(ImageFile& image, bool is_matrix);

// The pixel block as a view into a read-only mapping of the file where the system can map it
// (no copy, no fresh memory), and otherwise as a block obtained to read it into. False only
// when that block cannot be obtained.
[[nodiscard]] bool map_or_obtain_pixel_block(const FileHandle& file, ImageFile& image);

// Reads the pixel block into the block obtained for it, as load_pixel_block does; a mapped
// block is there already.
[[nodiscard]] ReadResult load_unmapped_pixel_block(FileHandle& file, ImageFile& image);

// The pixel block's first byte, in the mapping or in the block.
const std::uint8_t* pixel_block_bytes(const ImageFile& image);

// Gives the pixel block back, mapped or read.
void release_pixel_block(ImageFile& image);

// Reads the whole pixel block from bfOffBits into image.pixels, which must already hold
// pixel_block_length bytes. A read that delivers fewer bytes counts as a failure.
[[nodiscard]] ReadResult load_pixel_block(FileHandle& file, ImageFile& image);

// The input's first bfOffBits bytes (header, colour masks, palette), which the result repeats.
// Up to kLeadingChunk of them are held in memory; more (bfOffBits may be 4 GiB) are read again
// from the input, a chunk at a time, when the result is written, so the input then stays open
// until that.
inline constexpr std::size_t kLeadingChunk = std::size_t{1} << 20;
struct LeadingBytes {
    std::uint64_t length = 0;
    Block held;         // the bytes, or room for one chunk of them
    FileHandle source;  // the input, open only when the bytes are read again
};

// Obtains the room for the input's leading bytes (at most kLeadingChunk).
[[nodiscard]] bool obtain_leading_bytes(const ImageFile& image, LeadingBytes& leading);

// Reads the leading bytes into memory, or, when there are more than kLeadingChunk, takes
// over the image's file to read them from later.
[[nodiscard]] ReadResult load_leading_bytes(ImageFile& image, LeadingBytes& leading);

// length of the leading bytes from offset (at most kLeadingChunk): where they are held, or
// read into the room for them; nullptr when the read fails or delivers fewer.
[[nodiscard]] const std::uint8_t* leading_chunk(LeadingBytes& leading, std::uint64_t offset,
                                                std::size_t length);

// True when path names an existing file that is the same file (device and inode) as the
// open one, following links.
[[nodiscard]] bool is_same_file(const char* path, const FileHandle& file);
