// The platform layer's own promises that the whole run cannot show cheaply: sizes and offsets
// beyond 4 GiB on every system, in a sparse file that takes no room on the disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/os.h"
#include "tests/run_process.h"

namespace {

TEST(Platform, SizesAndOffsetsBeyondFourGibibytes) {
    TempDir dir;
    const std::string path = dir.file("large.bin");
    constexpr std::uint64_t kLength = (std::uint64_t{5} << 30) + 7;
    constexpr std::uint64_t kMark = (std::uint64_t{4} << 30) + 3;  // past every 32-bit offset
    std::filesystem::resize_file((std::ofstream(path, std::ios::binary), path), kLength);
    {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(kMark));
        file.write("\x1a\r\n\x00", 4);
    }
    OsFile file;
    ASSERT_TRUE(os_open_for_reading(path.c_str(), file));
    std::uint64_t length = 0;
    ASSERT_TRUE(os_file_length(file, length));
    EXPECT_EQ(length, kLength);
    unsigned char bytes[8] = {};
    EXPECT_EQ(os_read_at(file, bytes, 4, kMark), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), std::string("\x1a\r\n\x00", 4));
    // A read across the end delivers what there is.
    EXPECT_EQ(os_read_at(file, bytes, sizeof bytes, kLength - 3), 3);
}

}  // namespace
