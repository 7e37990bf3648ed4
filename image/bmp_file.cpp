// Reading 24-bit BMP input files.
#include "image/bmp_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Little-endian read from the zero-filled header record. The offsets used here, at most 30 plus
// four bytes, stay within kBmpHeaderSize.
std::uint32_t get_u32(const BmpHeader& header, std::size_t offset) {
    const auto* b = header.bytes.data() + offset;
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

std::uint16_t get_u16(const BmpHeader& header, std::size_t offset) {
    const auto* b = header.bytes.data() + offset;
    // The bytes are combined as int after promotion, then narrowed back to 16 bits.
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

}  // namespace

std::uint32_t bfOffBits(const BmpHeader& header) { return get_u32(header, 10); }
std::uint32_t biSize(const BmpHeader& header) { return get_u32(header, 14); }

std::int32_t biWidth(const BmpHeader& header) {
    // The OS/2 width is unsigned 16-bit, so it is never negative and is at most 65535.
    if (biSize(header) == kOs2InfoSize) return get_u16(header, 18);  // bcWidth
    return static_cast<std::int32_t>(get_u32(header, 18));
}

std::int32_t biHeight(const BmpHeader& header) {
    if (biSize(header) == kOs2InfoSize) return get_u16(header, 20);  // bcHeight: bottom-up
    return static_cast<std::int32_t>(get_u32(header, 22));
}

std::uint16_t biBitCount(const BmpHeader& header) {
    return get_u16(header, biSize(header) == kOs2InfoSize ? 24 : 28);  // bcBitCount at 24
}

std::uint32_t biCompression(const BmpHeader& header) {
    // Headers shorter than 20 bytes end before offset 30 and have no compression field, so they
    // count as kBiRgb.
    return biSize(header) >= 20 ? get_u32(header, 30) : kBiRgb;
}

// A nonzero mapped_length marks memory mapped by obtain_result_block. Anything else came from
// aligned operator new[] and must be freed with the same alignment.
void BlockRelease::operator()(std::uint8_t* bytes) const {
    if (mapped_length > 0) {
        os_unmap(bytes, mapped_length);
        return;
    }
    ::operator delete[](bytes, std::align_val_t{alignment});
}

bool obtain_block(Block& block, std::uint64_t size) {
    block = Block{};
    // Sizes above SIZE_MAX / 2 are refused, so the cast to size_t below keeps every bit.
    if (size > SIZE_MAX / 2) return false;
    // Large blocks start on a huge-page boundary and ask for huge pages: a whole image's
    // worth of 4 KiB page faults costs more than reading the file.
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    // A 5 MiB block is aligned to 2 MiB. A 3 MiB block, below 2 * kHugePage, gets ordinary
    // alignment.
    const std::size_t alignment = size >= 2 * kHugePage ? kHugePage : alignof(std::max_align_t);
    // At least one byte, so an empty block still has an address.
    auto* bytes = static_cast<std::uint8_t*>(::operator new[](
        size == 0 ? 1 : static_cast<std::size_t>(size), std::align_val_t{alignment}, std::nothrow));
    if (bytes == nullptr) return false;
    block.bytes = std::unique_ptr<std::uint8_t[], BlockRelease>(bytes, BlockRelease{alignment});
    block.size = static_cast<std::size_t>(size);
    // Only whole huge pages are advised: for 5 MiB, 5 / 2 = 2 pages, so 4 MiB.
    if (alignment == kHugePage) os_advise_huge_pages(bytes, block.size / kHugePage * kHugePage);
    return true;
}

bool obtain_result_block(Block& block, std::uint64_t size) {
    constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;
    // Below 4 MiB this is just obtain_block. Above that, the size is rounded up to whole 2 MiB
    // pages and mapped zeroed: 5 MiB maps 6 MiB, while block.size stays 5 MiB.
    if (size < 2 * kHugePage || size > SIZE_MAX / 2) return obtain_block(block, size);
    block = Block{};
    // Linux places a mapping of whole 2 MiB blocks on a 2 MiB boundary.
    const auto length = static_cast<std::size_t>((size + kHugePage - 1) / kHugePage * kHugePage);
    auto* bytes = static_cast<std::uint8_t*>(os_map_zeroed(length));
    if (bytes == nullptr) return false;
    // The mapped length is what makes BlockRelease unmap this memory rather than delete it.
    block.bytes = std::unique_ptr<std::uint8_t[], BlockRelease>(bytes, BlockRelease{1, length});
    block.size = static_cast<std::size_t>(size);
    os_advise_huge_pages(bytes, length);
    return true;
}

void close_file(FileHandle& file) { os_close(file); }

PixelGeometry pixel_geometry(const BmpHeader& header) {
    PixelGeometry geometry;
    const std::int64_t width = biWidth(header);
    const std::int64_t height = biHeight(header);  // 64-bit, so |INT32_MIN| fits
    // A negative width becomes zero columns here. check_image_size refuses negative widths before
    // relying on this geometry.
    geometry.width = width < 0 ? 0 : static_cast<std::uint64_t>(width);
    geometry.rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
    geometry.row_bytes = bmp_row_bytes(geometry.width);
    return geometry;
}

// Copies every byte that no pixel covers. For width 5 and 3 rows of 16 bytes, it copies byte 15
// and byte 31, then everything from 47 up to length.
void copy_non_pixel_bytes(const PixelGeometry& geometry, const std::uint8_t* from, std::uint8_t* to,
                          std::uint64_t length) {
    const std::uint64_t pixel_bytes = 3 * geometry.width;
    std::uint64_t covered_end = 0;  // end of the last pixel byte seen so far
    if (pixel_bytes > 0) {
        for (std::uint64_t y = 0; y < geometry.rows; ++y) {
            const std::uint64_t start = y * geometry.row_bytes;
            // A row starting at or past length ends the loop. covered_end keeps the end of the
            // last row that started, where the final copy begins.
            if (start >= length) break;
            covered_end = std::min(start + pixel_bytes, length);
            const std::uint64_t filler_end = std::min(start + geometry.row_bytes, length);
            // The last row's filler is left to the final copy, which also takes any bytes after
            // it.
            if (y + 1 < geometry.rows && filler_end > covered_end) {
                std::memcpy(to + covered_end, from + covered_end, filler_end - covered_end);
            }
        }
    }
    // The last row's filler, and whatever follows the last row.
    if (length > covered_end)
        std::memcpy(to + covered_end, from + covered_end, length - covered_end);
}

// Maps the block straight from the file when it can. Only when mapping fails is memory obtained,
// which load_unmapped_pixel_block then fills.
bool map_or_obtain_pixel_block(const FileHandle& file, ImageFile& image) {
    // The view stays valid once the file is closed.
    if (os_map_file(file, bfOffBits(image.header), image.pixel_block_length, image.mapping)) {
        return true;
    }
    return obtain_block(image.pixels, image.pixel_block_length);
}

ReadResult load_unmapped_pixel_block(FileHandle& file, ImageFile& image) {
    if (image.mapping.is_mapped()) return ReadResult::ok;
    return load_pixel_block(file, image);
}

const std::uint8_t* pixel_block_bytes(const ImageFile& image) {
    return image.mapping.is_mapped() ? image.mapping.bytes : image.pixels.bytes.get();
}

void release_pixel_block(ImageFile& image) {
    os_unmap_file(image.mapping);
    image.pixels = Block{};
}

bool open_image_file(const char* path, FileHandle& file) { return os_open_for_reading(path, file); }

ReadResult load_image_header(FileHandle& file, ImageFile& image) {
    if (!os_file_length(file, image.file_length)) return ReadResult::failed;
    image.header = BmpHeader{};
    // The record was just zeroed, so a file shorter than kBmpHeaderSize leaves its missing bytes
    // 0. Only a negative result counts as failure, not a short read.
    if (os_read_at(file, image.header.bytes.data(), kBmpHeaderSize, 0) < 0) {
        return ReadResult::failed;
    }
    return ReadResult::ok;
}

bool check_image_size(ImageFile& image, bool is_matrix) {
    // The pixels follow the whole header at the earliest: a 12-byte OS/2 header directly, a
    // V4 or V5 header only after its 108 or 124 bytes, never before the 54 bytes read.
    const std::uint64_t info_end = 14 + std::uint64_t{biSize(image.header)};
    const std::uint64_t lowest_offset = biSize(image.header) == kOs2InfoSize
                                            ? info_end
                                            : std::max<std::uint64_t>(kBmpHeaderSize, info_end);
    const std::uint64_t offset = bfOffBits(image.header);
    // offset equal to file_length passes, giving an empty pixel block.
    if (offset < lowest_offset || offset > image.file_length) return false;
    const std::uint32_t compression = biCompression(image.header);
    if (compression != kBiRgb && compression != kBiBitfields) return false;
    if (biWidth(image.header) < 0) return false;
    const PixelGeometry g = pixel_geometry(image.header);
    if (is_matrix && (g.width < 1 || g.rows < 1)) return false;
    // A 0-wide input needs no pixel bytes, so only the row count bounds it.
    if (g.width == 0 && g.rows > kMaxEmptyRows) return false;

    // The block is everything after bfOffBits, trailing bytes included. Width 5 with 3 rows needs
    // 2 * 16 + 15 = 47 bytes, since the last row's filler is not required.
    const std::uint64_t block_length = image.file_length - offset;
    if (g.width > 0 && g.rows > 0) {
        // width < 2^31 and rows <= 2^31, so row_bytes < 2^33 and the product < 2^64:
        // unsigned arithmetic cannot wrap here.
        const std::uint64_t needed = (g.rows - 1) * g.row_bytes + 3 * g.width;
        if (block_length < needed) return false;
    }
    image.pixel_block_length = block_length;
    return true;
}

ReadResult load_pixel_block(FileHandle& file, ImageFile& image) {
    const std::size_t length = static_cast<std::size_t>(image.pixel_block_length);
    // The block must already have been obtained for at least pixel_block_length bytes.
    if (image.pixels.size < length) return ReadResult::failed;
    const std::int64_t got =
        os_read_at(file, image.pixels.bytes.get(), length, bfOffBits(image.header));
    // A short read, as from a file truncated after it was measured, fails instead of leaving stale
    // bytes in the block.
    return got == static_cast<std::int64_t>(length) ? ReadResult::ok : ReadResult::failed;
}

bool obtain_leading_bytes(const ImageFile& image, LeadingBytes& leading) {
    leading.length = bfOffBits(image.header);
    // At most kLeadingChunk bytes are held. A longer leading part is read again from the file
    // chunk by chunk.
    return obtain_block(leading.held, std::min<std::uint64_t>(leading.length, kLeadingChunk));
}

ReadResult load_leading_bytes(ImageFile& image, LeadingBytes& leading) {
    if (leading.length > kLeadingChunk) {
        // Too long to hold: the file handle passes to leading.source, which leading_chunk reads
        // from on each call.
        leading.source = std::move(image.file);
        return ReadResult::ok;
    }
    const std::size_t length = static_cast<std::size_t>(leading.length);
    if (leading.held.size < length) return ReadResult::failed;
    // The header as already read and checked (pixels of an OS/2 file may start inside it),
    // then whatever lies between it and the pixels.
    const std::size_t from_header = std::min(length, kBmpHeaderSize);
    std::memcpy(leading.held.bytes.get(), image.header.bytes.data(), from_header);
    const std::size_t rest = length - from_header;
    const std::int64_t got =
        os_read_at(image.file, leading.held.bytes.get() + from_header, rest, from_header);
    return got == static_cast<std::int64_t>(rest) ? ReadResult::ok : ReadResult::failed;
}

const std::uint8_t* leading_chunk(LeadingBytes& leading, std::uint64_t offset, std::size_t length) {
    // Written as length > leading.length - offset so that offset + length cannot overflow.
    if (offset > leading.length || length > leading.length - offset) return nullptr;
    if (!leading.source.is_open()) {
        return offset + length <= leading.held.size ? leading.held.bytes.get() + offset : nullptr;
    }
    if (length > leading.held.size) return nullptr;
    // Each call reuses the same held buffer, so a pointer returned earlier then shows the newest
    // chunk.
    const std::int64_t got = os_read_at(leading.source, leading.held.bytes.get(), length, offset);
    return got == static_cast<std::int64_t>(length) ? leading.held.bytes.get() : nullptr;
}

bool is_same_file(const char* path, const FileHandle& file) { return os_same_file(path, file); }
