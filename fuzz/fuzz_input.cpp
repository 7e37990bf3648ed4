// Splitting a fuzz input into two files, and the private directory they are written to.
#include "fuzz/fuzz_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

// Both spans point into data, so they are valid only as long as the fuzzer's buffer is.
FuzzFiles split_fuzz_input(const std::uint8_t* data, std::size_t size) {
    // Fewer than two bytes cannot hold the length prefix. Whatever there is, zero or one byte,
    // becomes the input and the matrix is empty.
    if (size < 2) return FuzzFiles{{data, size}, {}};
    const std::size_t declared = std::size_t{data[0]} | std::size_t{data[1]} << 8;
    // A declared length beyond the remaining bytes is cut to them, so every split fits: with size
    // 10 and a declared 20, the input takes the 8 bytes after the prefix and the matrix gets none.
    const std::size_t input_length = declared < size - 2 ? declared : size - 2;
    return FuzzFiles{{data + 2, input_length}, {data + 2 + input_length, size - 2 - input_length}};
}

std::vector<std::uint8_t> join_fuzz_input(std::span<const std::uint8_t> input,
                                          std::span<const std::uint8_t> matrix) {
    // The prefix holds only 16 bits. A longer input loses its tail rather than having it counted
    // as matrix bytes.
    if (input.size() > 0xFFFF) input = input.first(0xFFFF);
    std::vector<std::uint8_t> joined(2 + input.size() + matrix.size());
    // Low byte first, the order split_fuzz_input reads: a 300-byte input gives 44, then 1.
    joined[0] = static_cast<std::uint8_t>(input.size());
    joined[1] = static_cast<std::uint8_t>(input.size() >> 8);
    std::copy(input.begin(), input.end(), joined.begin() + 2);
    std::copy(matrix.begin(), matrix.end(),
              joined.begin() + 2 + static_cast<std::ptrdiff_t>(input.size()));
    return joined;
}

// Builds the value byte by byte, little-endian. A byte at or past the end adds 0, so a field cut
// off by a short file keeps only its present low bytes.
std::uint32_t field_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (offset + i < bytes.size()) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
    }
    return value;
}

DeclaredImage declared_image(std::span<const std::uint8_t> bytes) {
    DeclaredImage image{};
    image.info_size = field_u32(bytes, 14);
    image.off_bits = field_u32(bytes, 10);
    std::int64_t height = 0;
    if (image.info_size == 12) {
        // The 16-bit size is taken as the low half of a 32-bit read, so it is never negative and
        // at most 65535.
        image.width = field_u32(bytes, 18) & 0xFFFF;
        height = field_u32(bytes, 20) & 0xFFFF;
    } else {
        image.width = static_cast<std::int32_t>(field_u32(bytes, 18));
        height = static_cast<std::int32_t>(field_u32(bytes, 22));
    }
    // height is 64-bit, so negating a 32-bit INT32_MIN gives 2^31 without overflow.
    image.rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
    image.compression = image.info_size >= 20 ? field_u32(bytes, 30) : 0;
    return image;
}

namespace {

// Set only once mkdtemp has succeeded. If it fails, this stays empty, and private_directory
// returns that empty string.
std::string made_directory;

void remove_private_directory() {
    std::error_code ignored;
    if (!made_directory.empty()) std::filesystem::remove_all(made_directory, ignored);
}

}  // namespace

const std::string& private_directory() {
    // A function-local static runs the lambda once per process, so each call returns the same
    // directory and the exit handler is registered only once.
    static const bool made = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quivel-fuzz-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so the pattern is passed as writable data and then
        // becomes the directory's name.
        if (mkdtemp(pattern.data()) == nullptr) return false;
        made_directory = pattern;
        std::atexit(remove_private_directory);
        return true;
    }();
    (void)made;
    return made_directory;
}

bool write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    // O_TRUNC makes a file left at the same path by an earlier run end up holding only the new
    // bytes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write error or a zero-byte write stops the loop. done then falls short, so the result
        // is false.
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
    // The descriptor is closed even after a short write, and a failure of either makes the result
    // false.
    return ::close(fd) == 0 && done == bytes.size();
}

std::vector<std::uint8_t> read_whole_file(const std::string& path, bool& exists) {
    std::vector<std::uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // exists reports only whether open succeeded. A later read error still returns the bytes read
    // so far, with exists true.
    exists = fd >= 0;
    if (fd < 0) return bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return bytes;
}

void fuzz_fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    std::abort();
}
