// The whole run, end to end: the built tool in a fresh directory, its exact console bytes,
// its exit status as the shell sees it, and the bytes of output.bmp. The same cases run on
// every system; those of features that only POSIX has (signals, named pipes, symbolic links,
// /dev/full) run there, and their Windows counterparts at the end of the file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image/bmp_file.h"
#include "image/result_file.h"
#include "tests/bmp_fixture.h"
#include "tests/run_process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace fs = std::filesystem;

namespace {

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

const std::string kUsage =
    "Quivelant V2.0 by Tarrowin\n\n"
    "Usage: Quivel <input image> <convolve matrix image>\n\n"
    "File images must be ... : Windows bitmap (.BMP) 24-bit RGB uncompressed\n"
    "Output image will be .. : output.bmp\n";

std::string work_line(long long figure) {
    return "pixels to go through   : " + std::to_string(figure) + "\n";
}

std::string size_lines(int width, int height, int matrix_width, int matrix_height) {
    return "\rImage width and height : " + std::to_string(width) + " x " + std::to_string(height) +
           " \nMatrix width and height: " + std::to_string(matrix_width) + " x " +
           std::to_string(matrix_height) + " \n";
}

std::string brightness_line(long long figure) {
    return "Brightness of matrix   : " + std::to_string(figure) + "\n";
}

std::string progress(long long rows) {
    std::string text;
    for (long long left = rows; left >= 1; --left) {
        text += "\rlines left to go       : " + std::to_string(left) + " ...     ";
    }
    return text;
}

// Bytes of the whole file whose pixel rows were replaced by the given ones.
std::vector<std::uint8_t> with_pixels(BmpFixture fixture, std::vector<Rgb> pixels) {
    fixture.pixels = std::move(pixels);
    return make_bmp(fixture);
}

// A 3 x 3 matrix whose one white weight sits at its first pixel.
BmpFixture shift_matrix() {
    std::vector<Rgb> shift = uniform_pixels(3, 3, kBlack);
    shift[0] = kWhite;
    return {.width = 3, .height = 3, .pixels = shift};
}

// What shift_matrix makes of a picture: result (x, y) is input (x - 1, y - 1), edges repeated.
std::vector<Rgb> shifted(const BmpFixture& fixture) {
    std::vector<Rgb> pixels;
    for (std::int32_t y = 0; y < fixture.height; ++y) {
        for (std::int32_t x = 0; x < fixture.width; ++x) {
            pixels.push_back(
                fixture.pixels[std::max(y - 1, 0) * fixture.width + std::max(x - 1, 0)]);
        }
    }
    return pixels;
}

#if !defined(_WIN32)
// Reads a named pipe on a thread of its own, as a program taking the result would.
class PipeReader {
public:
    // hang_up: close the pipe as soon as a writer has opened it, reading nothing.
    PipeReader(std::string path, bool hang_up) : path_(std::move(path)) {
        thread_ = std::thread([this, hang_up] {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);  // waits for a writer
            std::uint8_t buffer[65536];
            ssize_t got = 0;
            while (fd >= 0 && !hang_up && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
                received_.insert(received_.end(), buffer, buffer + got);
            }
            if (fd >= 0) ::close(fd);
            done_ = true;
        });
    }

    // Everything read up to the writer's end. A reader still waiting for a writer (the run
    // never opened the pipe) is let go by opening and closing the writing end here.
    std::vector<std::uint8_t> finish() {
        while (!done_) {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread_.join();
        return received_;
    }

private:
    std::string path_;
    std::vector<std::uint8_t> received_;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

#endif

class Quivel : public ::testing::Test {
protected:
    TempDir dir;
    std::map<std::string, std::vector<std::uint8_t>> inputs;

    // Writes a file the tool reads; every such file must be unchanged after the run.
    void put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        write_file(dir.file(name), bytes);
        inputs[name] = bytes;
    }

    // Names a test makes besides its inputs and output.bmp.
    std::set<std::string> other_names;

    ProcessResult run(const std::vector<std::string>& args) {
        return run_process(QUIVEL_BINARY, args, dir.path);
    }

    bool output_exists() const { return fs::exists(fs::symlink_status(dir.file("output.bmp"))); }
    std::vector<std::uint8_t> output() const { return read_file(dir.file("output.bmp")); }

    void TearDown() override {
        for (const auto& [name, bytes] : inputs) {
            EXPECT_EQ(read_file(dir.file(name)), bytes) << name << " was changed";
        }
        // Nothing is left behind: no replacement of output.bmp, whatever ended the run.
        for (const std::string& name : directory_entries(dir.path)) {
            EXPECT_TRUE(name == "output.bmp" || inputs.contains(name) || other_names.contains(name))
                << name << " was left behind";
        }
    }
};

TEST_F(Quivel, UsageWhenAnArgumentIsMissingOrStartsWithAQuestionMark) {
    put("in.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    const std::vector<std::vector<std::string>> cases = {
        {}, {"in.bmp"}, {"?", "in.bmp"}, {"?in.bmp", "in.bmp"}};
    for (const auto& args : cases) {
        const ProcessResult r = run(args);
        EXPECT_EQ(r.out, kUsage) << args.size() << " arguments";
        EXPECT_EQ(r.exit_code, 253);
        EXPECT_FALSE(output_exists());
    }
}

TEST_F(Quivel, UsageLeavesAnExistingResultAlone) {
    put("output.bmp", {1, 2, 3});
    EXPECT_EQ(run({"output.bmp"}).exit_code, 253);
}

TEST_F(Quivel, MissingFilesAreNamed) {
    put("in.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    const ProcessResult no_input = run({"nope.bmp", "in.bmp"});
    EXPECT_EQ(no_input.out, "Input file 'nope.bmp' could not be opened\n");
    EXPECT_EQ(no_input.exit_code, 255);
    const ProcessResult no_matrix = run({"in.bmp", "gone.bmp"});
    EXPECT_EQ(no_matrix.out, "Input file 'gone.bmp' could not be opened\n");
    EXPECT_EQ(no_matrix.exit_code, 255);
    EXPECT_FALSE(output_exists());
}

TEST_F(Quivel, FourByTwoThroughOneWhitePixel) {
    const auto input = make_bmp({.width = 4, .height = 2, .pixels = pattern_pixels(4, 2, 1)});
    put("in.bmp", input);
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}, .filler = 0x33}));
    const ProcessResult r = run({"in.bmp", "white.bmp"});
    EXPECT_EQ(r.out,
              work_line(10) + size_lines(4, 2, 1, 1) + brightness_line(1) + progress(2) + "ok.\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(output(), input);
}

// Bytes that text mode would take for a line end or the end of a file (Windows reads 0x1A so,
// and writes 0x0A as 0x0D 0x0A) pass through both ways unchanged.
TEST_F(Quivel, BinaryBytesPassThroughUnchanged) {
    const BmpFixture fixture{.width = 3,
                             .height = 2,
                             .pixels = {{0x1A, 0x0D, 0x0A},
                                        {0x0A, 0x1A, 0x00},
                                        {0x0D, 0x0A, 0x1A},
                                        {0x1A, 0x1A, 0x1A},
                                        {0x0A, 0x0A, 0x0D},
                                        {0xFF, 0x1A, 0x0D}},
                             .filler = 0x1A};
    const auto input = make_bmp(fixture);
    put("in.bmp", input);
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}, .filler = 0x1A}));
    EXPECT_EQ(run({"in.bmp", "white.bmp"}).exit_code, 0);
    EXPECT_EQ(output(), input);
}

TEST_F(Quivel, WorkFigureCountsMatrixFiller) {
    put("in.bmp", make_bmp({.width = 2, .height = 2, .pixels = pattern_pixels(2, 2, 2)}));
    put("box.bmp", make_bmp({.width = 3, .height = 3, .pixels = uniform_pixels(3, 3, kWhite)}));
    const ProcessResult r = run({"in.bmp", "box.bmp"});
    EXPECT_EQ(r.out,
              work_line(60) + size_lines(2, 2, 3, 3) + brightness_line(9) + progress(2) + "ok.\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Quivel, ShiftMatrixFiltersEveryRowWidth) {
    put("shift.bmp", make_bmp(shift_matrix()));
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    for (std::int32_t width = 1; width <= 8; ++width) {
        const BmpFixture fixture{
            .width = width, .height = 3, .pixels = pattern_pixels(width, 3, width), .filler = 0x5A};
        put("in.bmp", make_bmp(fixture));

        // Filler stays the input's.
        const ProcessResult r = run({"in.bmp", "shift.bmp"});
        EXPECT_EQ(r.exit_code, 0) << "width " << width;
        EXPECT_EQ(output(), with_pixels(fixture, shifted(fixture))) << "width " << width;

        // A missing last-row filler is accepted, and the result is exactly as long.
        BmpFixture short_row = fixture;
        short_row.drop_last_filler = true;
        put("in.bmp", make_bmp(short_row));
        EXPECT_EQ(run({"in.bmp", "white.bmp"}).exit_code, 0) << "width " << width;
        EXPECT_EQ(output(), make_bmp(short_row)) << "width " << width;
    }
}

TEST_F(Quivel, PureBlueMatrixPrintsBrightnessZeroAndStillFilters) {
    const BmpFixture fixture{.width = 2, .height = 1, .pixels = {{9, 9, 30}, {200, 1, 75}}};
    put("in.bmp", make_bmp(fixture));
    put("blue.bmp", make_bmp({.width = 1, .height = 1, .pixels = {{0, 0, 255}}}));
    const ProcessResult r = run({"in.bmp", "blue.bmp"});
    EXPECT_EQ(r.out,
              work_line(2) + size_lines(2, 1, 1, 1) + brightness_line(0) + progress(1) + "ok.\n");
    EXPECT_EQ(output(), with_pixels(fixture, {{0, 0, 100}, {0, 0, 251}}));
}

TEST_F(Quivel, KeepsEverythingAroundThePixels) {
    // A V5 header with masks and a small palette before the pixels, a profile after them.
    BmpFixture fixture{
        .width = 3, .height = 2, .pixels = pattern_pixels(3, 2, 8), .info_size = 124};
    for (int i = 0; i < 84 + 16; ++i) fixture.before_pixels.push_back(static_cast<std::uint8_t>(i));
    fixture.after_pixels = {'P', 'R', 'O', 'F', 'I', 'L', 'E'};
    put("in.bmp", make_bmp(fixture));
    put("box.bmp", make_bmp({.width = 3, .height = 3, .pixels = uniform_pixels(3, 3, kWhite)}));
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));

    EXPECT_EQ(run({"in.bmp", "white.bmp"}).exit_code, 0);
    EXPECT_EQ(output(), make_bmp(fixture));

    const ProcessResult r = run({"in.bmp", "box.bmp"});
    EXPECT_EQ(r.exit_code, 0);
    const auto result = output();
    const auto input = make_bmp(fixture);
    ASSERT_EQ(result.size(), input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + 154, result.begin()));
    EXPECT_TRUE(std::equal(input.end() - 7, input.end(), result.end() - 7));
    EXPECT_NE(result, input);  // the pixels themselves were filtered
}

// More bytes before the pixels than are held in memory are copied a chunk at a time.
TEST_F(Quivel, ManyBytesBeforeThePixelsAreCopiedInChunks) {
    BmpFixture fixture{.width = 3, .height = 2, .pixels = pattern_pixels(3, 2, 8)};
    fixture.before_pixels.resize(2 * kLeadingChunk + 5);
    for (std::size_t i = 0; i < fixture.before_pixels.size(); ++i) {
        fixture.before_pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    fixture.after_pixels = {'E', 'N', 'D'};
    put("in.bmp", make_bmp(fixture));
    put("shift.bmp", make_bmp(shift_matrix()));
    EXPECT_EQ(run({"in.bmp", "shift.bmp"}).exit_code, 0);
    EXPECT_EQ(output(), with_pixels(fixture, shifted(fixture)));
}

TEST_F(Quivel, TopDownFilesStayTopDownAndPrintTheirStoredHeight) {
    BmpFixture shift = shift_matrix();
    shift.height = -3;
    put("shift.bmp", make_bmp(shift));
    const BmpFixture fixture{.width = 2, .height = -2, .pixels = pattern_pixels(2, 2, 4)};
    put("in.bmp", make_bmp(fixture));
    const ProcessResult r = run({"in.bmp", "shift.bmp"});
    EXPECT_EQ(r.out, work_line(60) + size_lines(2, -2, 3, -3) + brightness_line(1) + progress(2) +
                         "ok.\n");
    // Rows are taken in storage order, as for a bottom-up file.
    const auto& p = fixture.pixels;
    EXPECT_EQ(output(), with_pixels(fixture, {p[0], p[0], p[0], p[0]}));
}

// Plain pixels behind other headers filter exactly as behind the 40-byte one, as input and as
// matrix, and the result keeps each input's own header and layout.
TEST_F(Quivel, OtherHeadersOfPlainPixelsFilterAlike) {
    BmpFixture plain{.width = 5, .height = 3, .pixels = pattern_pixels(5, 3, 9), .filler = 0x5A};
    plain.pixels[0].red = 24;  // byte 28 of a 12-byte-header file: no bit count there
    BmpFixture os2 = plain;
    os2.info_size = 12;
    BmpFixture os2_palette = os2;
    os2_palette.before_pixels = {1, 2, 24, 0, 5, 6};
    BmpFixture os2_short = plain;  // a 16-byte OS/2 header ends before biCompression
    os2_short.info_size = 16;
    os2_short.compression = 4;
    BmpFixture bit_fields = plain;
    bit_fields.compression = 3;
    BmpFixture shift_os2 = shift_matrix();
    shift_os2.info_size = 12;
    put("shift.bmp", make_bmp(shift_matrix()));
    put("shift_os2.bmp", make_bmp(shift_os2));

    const std::string console =
        work_line(192) + size_lines(5, 3, 3, 3) + brightness_line(1) + progress(3) + "ok.\n";
    const std::vector<std::pair<const char*, BmpFixture>> inputs = {
        {"40-byte header", plain},
        {"12-byte header", os2},
        {"12-byte header, palette", os2_palette},
        {"16-byte header", os2_short},
        {"bit fields", bit_fields}};
    for (const auto& [name, fixture] : inputs) {
        put("in.bmp", make_bmp(fixture));
        for (const char* matrix : {"shift.bmp", "shift_os2.bmp"}) {
            const ProcessResult r = run({"in.bmp", matrix});
            EXPECT_EQ(r.out, console) << name << ", " << matrix;
            EXPECT_EQ(r.exit_code, 0) << name << ", " << matrix;
            EXPECT_EQ(output(), with_pixels(fixture, shifted(fixture))) << name << ", " << matrix;
        }
    }
}

TEST_F(Quivel, EmptyImagesSucceedWithNothingToFilter) {
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    put("flat.bmp", make_bmp({.width = 0, .height = 3}));
    const ProcessResult flat = run({"flat.bmp", "white.bmp"});
    EXPECT_EQ(flat.out,
              work_line(0) + size_lines(0, 3, 1, 1) + brightness_line(1) + progress(3) + "ok.\n");
    EXPECT_EQ(flat.exit_code, 0);
    EXPECT_EQ(output(), make_bmp({.width = 0, .height = 3}));

    put("low.bmp", make_bmp({.width = 4, .height = 0}));
    const ProcessResult low = run({"low.bmp", "white.bmp"});
    EXPECT_EQ(low.out, work_line(0) + size_lines(4, 0, 1, 1) + brightness_line(1) + "ok.\n");
    EXPECT_EQ(low.exit_code, 0);
}

struct FailureCase {
    const char* name;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> matrix;
    std::string out;
    int exit_code;
};

// Every failure after the result file was created leaves it empty.
TEST_F(Quivel, RefusedFilesLeaveAnEmptyResult) {
    const auto good = make_bmp({.width = 2, .height = 2, .pixels = pattern_pixels(2, 2, 3)});
    const auto white = make_bmp({.width = 1, .height = 1, .pixels = {kWhite}});
    const auto eight_bit = make_bmp({.width = 4, .height = 4, .bit_count = 8});
    const auto eight_bit_os2 = make_bmp({.width = 4, .height = 4, .bit_count = 8, .info_size = 12});
    const auto rle8 = make_bmp({.width = 2, .height = 2, .compression = 1});
    // An OS/2 version 2 header (64 bytes) with RLE24 pixels.
    const auto rle24 = make_bmp({.width = 2,
                                 .height = 2,
                                 .info_size = 64,
                                 .before_pixels = std::vector<std::uint8_t>(24, 0),
                                 .compression = 4});
    auto truncated = good;
    truncated.erase(truncated.end() - 3,
                    truncated.end());  // the last row's two filler bytes and one pixel byte
    const std::string figures = work_line(6) + size_lines(2, 2, 1, 1);
    const FailureCase cases[] = {
        {"empty input", {}, white, "Input must be 24-bit!\n", 252},
        {"8-bit input, 8-bit matrix", eight_bit, eight_bit, "Input must be 24-bit!\n", 252},
        {"8-bit matrix", good, eight_bit, "Matrix must be 24-bit!\n", 252},
        {"8-bit OS/2 input", eight_bit_os2, white, "Input must be 24-bit!\n", 252},
        {"8-bit OS/2 matrix", good, eight_bit_os2, "Matrix must be 24-bit!\n", 252},
        {"compressed input", rle8, white, "Input header or size is invalid!\n", 251},
        {"compressed matrix", good, rle24, "Matrix header or size is invalid!\n", 251},
        {"both compressed", rle24, rle8, "Input header or size is invalid!\n", 251},
        {"compressed input, 8-bit matrix", rle8, eight_bit, "Matrix must be 24-bit!\n", 252},
        {"input offset inside the header",
         make_bmp({.width = 2, .height = 2, .pixels = pattern_pixels(2, 2, 3), .off_bits = 40}),
         white, "Input header or size is invalid!\n", 251},
        {"input missing its last pixel byte", truncated, white,
         "Input header or size is invalid!\n", 251},
        {"input and matrix both invalid", truncated, make_bmp({.width = 0, .height = 1}),
         "Input header or size is invalid!\n", 251},
        {"matrix without columns", good, make_bmp({.width = 0, .height = 1}),
         "Matrix header or size is invalid!\n", 251},
        {"matrix without rows", good, make_bmp({.width = 1, .height = 0}),
         "Matrix header or size is invalid!\n", 251},
        {"matrix of negative width", good,
         make_bmp({.width = -1, .height = 1, .after_pixels = {1, 2, 3, 4}}),
         "Matrix header or size is invalid!\n", 251},
        {"all-black matrix", good, make_bmp({.width = 1, .height = 1, .pixels = {kBlack}}),
         figures + brightness_line(0) + "Matrix is too dark!\n", 250},
        {"matrix (0, 2, 0)", good, make_bmp({.width = 1, .height = 1, .pixels = {{0, 2, 0}}}),
         figures + brightness_line(0) + "Matrix is too dark!\n", 250},
    };
    for (const FailureCase& c : cases) {
        put("in.bmp", c.input);
        put("matrix.bmp", c.matrix);
        const ProcessResult r = run({"in.bmp", "matrix.bmp"});
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
        EXPECT_TRUE(output_exists()) << c.name;
        EXPECT_TRUE(output().empty()) << c.name;
    }
}

TEST_F(Quivel, DirectoriesCannotBeRead) {
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    ASSERT_TRUE(fs::create_directory(dir.file("folder")));
    other_names.insert("folder");
    const ProcessResult input = run({"folder", "white.bmp"});
    EXPECT_EQ(input.out, "Error reading from input file");
    EXPECT_EQ(input.exit_code, 253);
    const ProcessResult matrix = run({"white.bmp", "folder"});
    EXPECT_EQ(matrix.out, "Error reading from matrix file");
    EXPECT_EQ(matrix.exit_code, 253);
    EXPECT_TRUE(output().empty());
}

// On Windows by volume serial number and file index, as on POSIX by device and inode.
TEST_F(Quivel, NeverEmptiesAnInputThatIsTheResultFile) {
    const auto image = make_bmp({.width = 2, .height = 2, .pixels = pattern_pixels(2, 2, 6)});
    put("pic.bmp", image);
    fs::create_hard_link(dir.file("pic.bmp"), dir.file("hard.bmp"));
    other_names.insert("hard.bmp");
    std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"itself", {"output.bmp", "pic.bmp"}},
        {"as the matrix", {"pic.bmp", "output.bmp"}},
        {"through a hard link", {"hard.bmp", "pic.bmp"}},
    };
#if !defined(_WIN32)  // symbolic links need a privilege on Windows
    cases.push_back({"through a symbolic link", {"pic.bmp", "pic.bmp"}});
#endif
    for (const auto& [name, args] : cases) {
        fs::remove(dir.file("output.bmp"));
        if (name == "through a symbolic link") {
            fs::create_symlink("pic.bmp", dir.file("output.bmp"));
        } else if (name == "through a hard link") {
            fs::create_hard_link(dir.file("pic.bmp"), dir.file("output.bmp"));
        } else {
            write_file(dir.file("output.bmp"), image);
        }
        const ProcessResult r = run(args);
        EXPECT_EQ(r.out, "Output file 'output.bmp' is also an input file\n") << name;
        EXPECT_EQ(r.exit_code, 254) << name;
        EXPECT_EQ(output(), image) << name;
    }
}

TEST_F(Quivel, ResultThatCannotBeCreatedOrWritten) {
    put("in.bmp", make_bmp({.width = 2, .height = 1, .pixels = pattern_pixels(2, 1, 7)}));
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));

    ASSERT_TRUE(fs::create_directory(dir.file("output.bmp")));
    const ProcessResult directory = run({"in.bmp", "white.bmp"});
    EXPECT_EQ(directory.out, "Output file 'output.bmp' could not be opened\n");
    EXPECT_EQ(directory.exit_code, 254);
    ASSERT_TRUE(fs::remove(dir.file("output.bmp")));

#if defined(_WIN32)
    GTEST_SKIP() << "/dev/full and ulimit -f exist only on POSIX systems";
#else
#if defined(__linux__)  // the only system with /dev/full
    ASSERT_EQ(symlink("/dev/full", dir.file("output.bmp").c_str()), 0);
    const ProcessResult full = run({"in.bmp", "white.bmp"});
    EXPECT_EQ(full.out, work_line(2) + size_lines(2, 1, 1, 1) + brightness_line(1) + progress(1) +
                            "error writing image data\n");
    EXPECT_EQ(full.exit_code, 248);
    ASSERT_EQ(unlink(dir.file("output.bmp").c_str()), 0);
#endif

    // A write cut short half way (a file size limit, like a disk filling up) leaves no
    // partial image behind.
    put("large.bmp", make_bmp({.width = 40, .height = 40, .pixels = pattern_pixels(40, 40, 1)}));
    const ProcessResult cut = run_process(
        "/bin/sh",
        {"-c", "trap '' XFSZ; ulimit -f 2 && exec \"$0\" large.bmp white.bmp", QUIVEL_BINARY},
        dir.path);
    EXPECT_TRUE(cut.out.ends_with(progress(1) + "error writing image data\n")) << cut.out;
    EXPECT_EQ(cut.exit_code, 248);
    EXPECT_TRUE(output().empty());

    // The tool ignores the limit's signal itself, so the write fails as above: nothing ends
    // the run in the middle of it.
    const ProcessResult limited = run_process(
        "/bin/sh", {"-c", "ulimit -f 2 && exec \"$0\" large.bmp white.bmp", QUIVEL_BINARY},
        dir.path);
    EXPECT_EQ(limited.signal, 0);
    EXPECT_TRUE(limited.out.ends_with(progress(1) + "error writing image data\n")) << limited.out;
    EXPECT_EQ(limited.exit_code, 248);
    EXPECT_TRUE(output().empty());

    // A limit that the progress text passes on a redirected standard output, and the result
    // does not: the prints fail, the run does not.
    const BmpFixture tall{.width = 1, .height = 20000, .pixels = pattern_pixels(1, 20000, 2)};
    put("tall.bmp", make_bmp(tall));  // 80 kB of result, 800 kB of progress text
    other_names.insert("progress.txt");
    const ProcessResult report_cut = run_process(
        "/bin/sh",
        {"-c", "ulimit -f 400 && exec \"$0\" tall.bmp white.bmp >progress.txt", QUIVEL_BINARY},
        dir.path);
    EXPECT_EQ(report_cut.signal, 0);
    EXPECT_EQ(report_cut.exit_code, 0);
    EXPECT_EQ(output(), make_bmp(tall));
    EXPECT_LT(fs::file_size(dir.file("progress.txt")), 800000u);  // the limit was reached
#endif
}

// A result of several pieces goes into the file beside output.bmp while the rows are
// filtered, its pieces ending inside rows (and after leading bytes of odd length). It comes
// out the same; a write that fails on the way (a file-size limit, a disk error after which
// writing on would succeed) is told after the last progress line, as any failed write, with
// output.bmp empty and nothing left beside it.
TEST_F(Quivel, ResultWrittenWhileFilteringIsWholeOrNothing) {
    const BmpFixture fixture{.width = 3001,
                             .height = 800,
                             .pixels = pattern_pixels(3001, 800, 8),
                             .before_pixels = {1, 2, 3}};  // 7.2 MB of pixel rows from byte 57
    put("in.bmp", make_bmp(fixture));
    put("shift.bmp", make_bmp(shift_matrix()));
    const std::string every_row = work_line(800 * 9004 / 3 * 36 / 3) + size_lines(3001, 800, 3, 3) +
                                  brightness_line(1) + progress(800);
    // Thousands of progress lines: a difference shows in the last few.
    const auto last_printed = [](const std::string& out) {
        return out.substr(out.size() - std::min<std::size_t>(out.size(), 100));
    };

    const ProcessResult whole = run({"in.bmp", "shift.bmp"});
    EXPECT_TRUE(whole.out == every_row + "ok.\n") << last_printed(whole.out);
    EXPECT_EQ(whole.exit_code, 0);
    EXPECT_EQ(output(), with_pixels(fixture, shifted(fixture)));

#if defined(_WIN32)
    GTEST_SKIP() << "ulimit -f and LD_PRELOAD exist only on POSIX systems";
#else
    std::vector<std::pair<std::string, std::string>> failures = {
        // 5,120,000 bytes: the third 2 MiB piece passes the limit.
        {"file-size limit", "ulimit -f 5000 && exec \"$0\" in.bmp shift.bmp"},
    };
#if defined(QUIVEL_FAULT_SHIM)
    // Inside the second piece.
    failures.push_back(
        {"one failed write",
         "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=" QUIVEL_FAULT_SHIM
         " QUIVEL_PWRITE_FAILS_AT=3000000 exec \"$0\" in.bmp shift.bmp"});
#endif
    for (const auto& [name, command] : failures) {
        const ProcessResult r = run_process("/bin/sh", {"-c", command, QUIVEL_BINARY}, dir.path);
        EXPECT_EQ(r.signal, 0) << name;
        EXPECT_TRUE(r.out == every_row + "error writing image data\n")
            << name << ": " << last_printed(r.out);
        EXPECT_EQ(r.exit_code, 248) << name;
        EXPECT_TRUE(output().empty()) << name;
    }
#endif
}

TEST_F(Quivel, SecondRunLeavesAHeldResultAlone) {
    const auto input = make_bmp({.width = 2, .height = 1, .pixels = pattern_pixels(2, 1, 5)});
    put("in.bmp", input);
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    const std::vector<std::uint8_t> earlier = {'B', 'M', 'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    write_file(dir.file("output.bmp"), earlier);

    // A first run that holds the file (and has just written some of it).
    OsFile holder;
    OsResultKind kind{};
    std::string replace_path;
    ASSERT_TRUE(os_open_result(dir.file("output.bmp").c_str(), holder, kind, replace_path));
    write_file(dir.file("output.bmp"), earlier);
    const ProcessResult second = run({"in.bmp", "white.bmp"});
    EXPECT_EQ(second.out, "Output file 'output.bmp' could not be opened\n");
    EXPECT_EQ(second.exit_code, 254);
    EXPECT_EQ(output(), earlier);
    os_close(holder);

    // One after the other, as ever.
    for (int i = 0; i < 2; ++i) {
        const ProcessResult next = run({"in.bmp", "white.bmp"});
        EXPECT_EQ(next.exit_code, 0);
        EXPECT_EQ(output(), input);
    }
}

// A result file that may not be written (the read-only attribute on Windows) is refused, and
// left as it is. Root may write it all the same, so a test run by root runs the tool as an
// unprivileged user.
TEST_F(Quivel, ReadOnlyResultIsLeftAlone) {
    put("in.bmp", make_bmp({.width = 2, .height = 1, .pixels = pattern_pixels(2, 1, 5)}));
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    const std::vector<std::uint8_t> earlier = {'B', 'M', 'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    write_file(dir.file("output.bmp"), earlier);
    fs::permissions(dir.file("output.bmp"),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
#if defined(_WIN32)
    if (std::ofstream(dir.file("output.bmp"), std::ios::binary | std::ios::app)) {
        fs::permissions(dir.file("output.bmp"), fs::perms::owner_write, fs::perm_options::add);
        GTEST_SKIP() << "a read-only file may be written here all the same (under Wine run by "
                        "root)";
    }
#else
    // A directory the run may write to, so that nothing but output.bmp's own permission
    // stands in its way.
    fs::permissions(dir.path, fs::perms::all);
#endif
    ProcessResult r;
    if (!run_process_unprivileged(QUIVEL_BINARY, {"in.bmp", "white.bmp"}, dir.path, r)) {
        fs::permissions(dir.file("output.bmp"), fs::perms::owner_write, fs::perm_options::add);
        GTEST_SKIP() << "run by root, and no unprivileged user who can run the tool";
    }
    EXPECT_EQ(r.out, "Output file 'output.bmp' could not be opened\n");
    EXPECT_EQ(r.exit_code, 254);
    EXPECT_EQ(output(), earlier);
    fs::permissions(dir.file("output.bmp"), fs::perms::owner_write, fs::perm_options::add);
}

#if !defined(_WIN32)
// In a sticky directory (as /tmp), another user's output.bmp may be written by anyone but not
// replaced: the run writes the result into it in place.
TEST_F(Quivel, ResultThatMayNotBeReplacedIsWrittenInPlace) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs another user's file: run as root, the test runs the tool as nobody";
    }
    const auto input = make_bmp({.width = 5, .height = 3, .pixels = pattern_pixels(5, 3, 2)});
    put("in.bmp", input);
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    const std::string shared = dir.file("shared");
    other_names.insert("shared");
    ASSERT_TRUE(fs::create_directory(shared));
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write_file(shared + "/output.bmp", {'B', 'M', 'e', 'a', 'r', 'l', 'i', 'e', 'r'});
    ASSERT_EQ(chmod((shared + "/output.bmp").c_str(), 0666), 0);
    ProcessResult r;
    if (!run_process_unprivileged(QUIVEL_BINARY, {"../in.bmp", "../white.bmp"}, shared, r)) {
        GTEST_SKIP() << "run by root, and no unprivileged user who can run the tool";
    }
    EXPECT_TRUE(r.out.ends_with(progress(3) + "ok.\n")) << r.out;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(shared + "/output.bmp"), input);
    EXPECT_EQ(directory_entries(shared), std::set<std::string>{"output.bmp"});
    struct stat info {};
    ASSERT_EQ(stat((shared + "/output.bmp").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);  // still root's own file: written in place
}

#if defined(QUIVEL_FAULT_SHIM)
// A permission change that the file system refuses as unsupported is no reason to write in
// place: the result still replaces output.bmp whole. Any other failure of it fails the write,
// with output.bmp empty and nothing beside it.
TEST_F(Quivel, PermissionChangeThatFailsIsNoReasonToWriteInPlace) {
    const auto input = make_bmp({.width = 3, .height = 2, .pixels = pattern_pixels(3, 2, 6)});
    put("in.bmp", input);
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    const std::string with_fchmod_failing =
        "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=" QUIVEL_FAULT_SHIM
        " QUIVEL_FCHMOD_ERRNO=$1 exec \"$0\" in.bmp white.bmp";
    for (const int error : {ENOSYS, EOPNOTSUPP, EPERM, EIO}) {
        write_file(dir.file("output.bmp"), {'o', 'l', 'd'});
        struct stat before {};
        ASSERT_EQ(stat(dir.file("output.bmp").c_str(), &before), 0);
        const ProcessResult r = run_process(
            "/bin/sh", {"-c", with_fchmod_failing, QUIVEL_BINARY, std::to_string(error)}, dir.path);
        struct stat after {};
        ASSERT_EQ(stat(dir.file("output.bmp").c_str(), &after), 0);
        if (error == EIO) {
            EXPECT_TRUE(r.out.ends_with(progress(2) + "error writing image data\n")) << r.out;
            EXPECT_EQ(r.exit_code, 248);
            EXPECT_TRUE(output().empty());
        } else {
            EXPECT_EQ(r.exit_code, 0) << strerror(error);
            EXPECT_EQ(output(), input) << strerror(error);
            EXPECT_NE(after.st_ino, before.st_ino) << strerror(error) << ": written in place";
        }
    }
}
#endif

// The standard descriptors are never the tool's files: closed, they are opened on the null
// device first, so no text ends up in output.bmp, whether the run succeeds or not.
TEST_F(Quivel, ClosedStandardStreamsAreNeverTheResult) {
    const BmpFixture fixture{.width = 4, .height = 3, .pixels = pattern_pixels(4, 3, 3)};
    put("in.bmp", make_bmp(fixture));
    put("shift.bmp", make_bmp(shift_matrix()));
    put("eight.bmp", make_bmp({.width = 4, .height = 4, .bit_count = 8}));
    for (const char* closing : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
        const ProcessResult r = run_process(
            "/bin/sh",
            {"-c", std::string("exec \"$0\" in.bmp shift.bmp ") + closing, QUIVEL_BINARY},
            dir.path);
        EXPECT_EQ(r.exit_code, 0) << closing;
        EXPECT_EQ(output(), with_pixels(fixture, shifted(fixture))) << closing;
        const ProcessResult refused = run_process(
            "/bin/sh",
            {"-c", std::string("exec \"$0\" eight.bmp shift.bmp ") + closing, QUIVEL_BINARY},
            dir.path);
        EXPECT_EQ(refused.exit_code, 252) << closing;
        EXPECT_TRUE(output().empty()) << closing;
    }
}

// A replacement left by a run killed between naming it and renaming it goes at the next run;
// one of a process that still runs, or that someone holds locked, stays, as do other names.
TEST_F(Quivel, LeftoverReplacementsOfEndedRunsAreRemoved) {
    const auto input = make_bmp({.width = 2, .height = 2, .pixels = pattern_pixels(2, 2, 4)});
    put("in.bmp", input);
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string dead = std::to_string(ended);
    const std::string stale = "output.bmp." + dead + "-0.tmp";
    const std::string locked = "output.bmp." + dead + "-1.tmp";
    const std::vector<std::string> kept = {
        "output.bmp." + std::to_string(getpid()) + "-0.tmp",  // a process that runs
        locked,
        "output.bmp." + dead + ".tmp",
        "output.bmp." + dead + "-0.tmp~",
        "output.bmp.x" + dead + "-0.tmp",
        "other.bmp." + dead + "-0.tmp",
        "output.bmp.4293967295-0.tmp",  // no process id: as an int, a process group's
    };
    write_file(dir.file(stale), {1, 2, 3});
    for (const std::string& name : kept) {
        write_file(dir.file(name), {1, 2, 3});
        other_names.insert(name);
    }
    const int holder = ::open(dir.file(locked).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    EXPECT_EQ(run({"in.bmp", "white.bmp"}).exit_code, 0);
    EXPECT_EQ(output(), input);
    EXPECT_FALSE(fs::exists(dir.file(stale)));
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir.file(name))) << name;
    ::close(holder);
}

// Killed between giving its new file a name and renaming it over output.bmp (held at that
// moment here by stopping the process there), a run leaves output.bmp empty and the whole
// result under the name beside it; the next run removes that.
TEST_F(Quivel, KilledBeforeTheRenameLeavesAFileTheNextRunRemoves) {
    const auto input = make_bmp({.width = 3, .height = 2, .pixels = pattern_pixels(3, 2, 5)});
    put("in.bmp", input);
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    const std::vector<std::uint8_t> bytes = {'B', 'M', 1, 2, 3, 4, 5};
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(1);
        os_test_step_hook = [](OsStep step) {
            if (step == OsStep::before_rename) raise(SIGSTOP);
        };
        ResultStream stream = open_result_file();
        LeadingBytes leading;
        leading.length = 2;
        if (!stream || !obtain_block(leading.held, 2)) _exit(1);
        std::copy(bytes.begin(), bytes.begin() + 2, leading.held.bytes.get());
        (void)write_result_file(stream, leading, bytes.data() + 2, bytes.size() - 2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, WUNTRACED), writer);
    ASSERT_TRUE(WIFSTOPPED(status));
    const std::string left = "output.bmp." + std::to_string(writer) + "-0.tmp";
    EXPECT_EQ(directory_entries(dir.path),
              (std::set<std::string>{"in.bmp", "white.bmp", "output.bmp", left}));
    EXPECT_TRUE(output().empty());
    kill(writer, SIGKILL);
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(read_file(dir.file(left)), bytes);

    EXPECT_EQ(run({"in.bmp", "white.bmp"}).exit_code, 0);
    EXPECT_EQ(output(), input);  // and, as TearDown checks, nothing beside it
}
#endif

#if !defined(_WIN32)
// Reads a started run's standard output up to the last progress line, after which the run
// only writes the result: the moment to interrupt it.
void read_up_to_last_progress_line(int from) {
    const std::string last = "\rlines left to go       : 1 ...     ";
    std::string seen;
    char buffer[4096];
    ssize_t got = 0;
    while (!seen.ends_with(last) && (got = ::read(from, buffer, sizeof buffer)) > 0) {
        seen.append(buffer, static_cast<std::size_t>(got));
    }
}

// Signalled once the last row is done, while the result is written, given its name or just
// finished: output.bmp is then empty and the run ended by the signal, or it is whole. It never
// holds part of a result, and no replacement is left beside it, SIGKILL included.
TEST_F(Quivel, InterruptWhileWritingLeavesNoPartialResult) {
    const BmpFixture large{.width = 2000, .height = 1500};  // 9 MB of result
    const auto large_bytes = make_bmp(large);
    put("large.bmp", large_bytes);
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGKILL}) {
        const char* name = strsignal(signal_number);
        fs::remove(dir.file("output.bmp"));
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
        const ProcessHandle pid =
            start_process(QUIVEL_BINARY, {"large.bmp", "white.bmp"}, dir.path, pipe_fds[1]);
        ::close(pipe_fds[1]);
        ASSERT_GT(pid, 0);
        read_up_to_last_progress_line(pipe_fds[0]);
        kill(static_cast<pid_t>(pid), signal_number);
        ::close(pipe_fds[0]);
        const ProcessResult r = wait_for_process(pid);
        const auto result = output();
        EXPECT_TRUE(result.empty() || result == large_bytes)
            << name << ": " << result.size() << " bytes";
        if (result.empty()) {
            EXPECT_EQ(r.signal, signal_number) << name;
        }
        EXPECT_EQ(directory_entries(dir.path),
                  (std::set<std::string>{"large.bmp", "white.bmp", "output.bmp"}))
            << name;
    }
}

// The input's pixels are read from a view of the file as the rows are filtered. Another program
// that cuts the file short meanwhile makes the next row's read fault (SIGBUS): the run ends by
// that signal, as by an interrupt, with output.bmp empty and no replacement of it left beside
// it, whether the replacement has a name yet (as where the file system has no unnamed files,
// and on macOS) or not.
TEST_F(Quivel, InputCutShortWhileFilteringEndsTheRunLikeAnInterrupt) {
    const auto large = make_bmp(BmpFixture{.width = 2000, .height = 1500});
    put("white.bmp", make_bmp({.width = 101, .height = 101,
                               .pixels = std::vector<Rgb>(101 * 101, kWhite)}));
    // Sanitizers would take the signal for a crash of their own.
    const std::string no_catch =
        "ASAN_OPTIONS=$ASAN_OPTIONS:handle_sigbus=0:verify_asan_link_order=0 "
        "UBSAN_OPTIONS=$UBSAN_OPTIONS:handle_sigbus=0 ";
    std::vector<std::pair<std::string, std::string>> cases = {
        {"unnamed replacement", no_catch + "exec \"$0\" large.bmp white.bmp"}};
#if defined(QUIVEL_FAULT_SHIM)
    cases.push_back({"named replacement", no_catch + "LD_PRELOAD=" QUIVEL_FAULT_SHIM
                                                     " QUIVEL_NO_UNNAMED_FILES=1 exec \"$0\" "
                                                     "large.bmp white.bmp"});
#endif
    // The input as the run leaves it: its header.
    inputs["large.bmp"] = std::vector<std::uint8_t>(large.begin(), large.begin() + 54);
    for (const auto& [name, command] : cases) {
        write_file(dir.file("large.bmp"), large);
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
        const ProcessHandle pid =
            start_process("/bin/sh", {"-c", command, QUIVEL_BINARY}, dir.path, pipe_fds[1]);
        ::close(pipe_fds[1]);
        ASSERT_GT(pid, 0);
        // The first progress line: filtering has begun, with most rows still to read.
        const std::string first = "\rlines left to go       : 1499 ...     ";
        std::string seen;
        char buffer[4096];
        ssize_t got = 0;
        while (seen.find(first) == std::string::npos &&
               (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        ASSERT_EQ(::truncate(dir.file("large.bmp").c_str(), 54), 0) << name;
        while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipe_fds[0]);
        const ProcessResult r = wait_for_process(pid);
        EXPECT_EQ(r.signal, SIGBUS) << name << ": " << seen.substr(seen.rfind('\r') + 1);
        EXPECT_TRUE(output().empty()) << name;
        EXPECT_EQ(directory_entries(dir.path),
                  (std::set<std::string>{"large.bmp", "white.bmp", "output.bmp"}))
            << name;
    }
}

// Written into a named pipe whose reader stops after the first bytes, the run is stopped in
// the middle of its write for as long as the test likes; each signal then ends it, by that
// signal, and output.bmp stays a named pipe.
TEST_F(Quivel, InterruptWhileWritingIntoAPipeEndsTheRunAtOnce) {
    put("large.bmp", make_bmp(BmpFixture{.width = 300, .height = 300}));  // 270 kB of result
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    ASSERT_EQ(mkfifo(dir.file("output.bmp").c_str(), 0600), 0);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(quiet, 0);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGKILL}) {
        const char* name = strsignal(signal_number);
        const ProcessHandle pid =
            start_process(QUIVEL_BINARY, {"large.bmp", "white.bmp"}, dir.path, quiet);
        ASSERT_GT(pid, 0);
        const int reader = ::open(dir.file("output.bmp").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::uint8_t first[4096];
        ASSERT_GT(::read(reader, first, sizeof first), 0) << name;  // the write has begun
        kill(static_cast<pid_t>(pid), signal_number);
        const ProcessResult r = wait_for_process(pid);
        ::close(reader);
        EXPECT_EQ(r.signal, signal_number) << name;
    }
    ::close(quiet);
    struct stat info {};
    ASSERT_EQ(lstat(dir.file("output.bmp").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}
#else
TEST_F(Quivel, InterruptWhileWritingLeavesNoPartialResult) {
    GTEST_SKIP() << "signals exist only on POSIX systems; ConsoleEventWhileWriting is Windows' own";
}
TEST_F(Quivel, InterruptWhileWritingIntoAPipeEndsTheRunAtOnce) {
    GTEST_SKIP() << "named pipes in the current directory exist only on POSIX systems";
}
#endif

#if !defined(_WIN32)
// The texts are a report: when they cannot be delivered, the result and the status stay.
TEST_F(Quivel, ClosedPipeOnStandardOutputChangesNothing) {
    const BmpFixture fixture{.width = 4, .height = 3, .pixels = pattern_pixels(4, 3, 3)};
    put("in.bmp", make_bmp(fixture));
    put("shift.bmp", make_bmp(shift_matrix()));
    put("black.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kBlack}}));
    const std::vector<std::pair<std::string, int>> cases = {{"shift.bmp", 0}, {"black.bmp", 250}};
    for (const auto& [matrix, exit_code] : cases) {
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        ::close(pipe_fds[0]);  // nobody will read
        const pid_t pid = start_process(QUIVEL_BINARY, {"in.bmp", matrix}, dir.path, pipe_fds[1]);
        ::close(pipe_fds[1]);
        const ProcessResult r = wait_for_process(pid);
        EXPECT_EQ(r.signal, 0) << matrix;
        EXPECT_EQ(r.exit_code, exit_code) << matrix;
        EXPECT_EQ(output(), exit_code == 0 ? with_pixels(fixture, shifted(fixture))
                                           : std::vector<std::uint8_t>{})
            << matrix;
    }
}

TEST_F(Quivel, NamedPipeAsResultReceivesTheWholeFile) {
    const BmpFixture fixture{.width = 7, .height = 40, .pixels = pattern_pixels(7, 40, 4)};
    put("in.bmp", make_bmp(fixture));
    put("shift.bmp", make_bmp(shift_matrix()));
    ASSERT_EQ(mkfifo(dir.file("output.bmp").c_str(), 0600), 0);

    PipeReader reader(dir.file("output.bmp"), false);
    const ProcessResult r = run({"in.bmp", "shift.bmp"});
    EXPECT_TRUE(r.out.ends_with(progress(1) + "ok.\n")) << r.out;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(reader.finish(), with_pixels(fixture, shifted(fixture)));

    // A reader that goes away: the write fails, and there is nothing to empty. The result is
    // larger than a pipe's buffer, so the write cannot finish before the reader has gone.
    put("large.bmp", make_bmp(BmpFixture{.width = 300, .height = 300}));
    PipeReader leaving(dir.file("output.bmp"), true);
    const ProcessResult failed = run({"large.bmp", "shift.bmp"});
    EXPECT_TRUE(failed.out.ends_with(progress(1) + "error writing image data\n")) << failed.out;
    EXPECT_EQ(failed.exit_code, 248);
    EXPECT_TRUE(leaving.finish().empty());
    struct stat info {};
    ASSERT_EQ(lstat(dir.file("output.bmp").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}
#else
TEST_F(Quivel, ClosedPipeOnStandardOutputChangesNothing) {
    GTEST_SKIP() << "SIGPIPE exists only on POSIX systems";
}
TEST_F(Quivel, NamedPipeAsResultReceivesTheWholeFile) {
    GTEST_SKIP() << "named pipes in the current directory exist only on POSIX systems";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QUIVEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUIVEL_UNDER_ASAN 1
#endif
#endif

TEST_F(Quivel, RunsOutOfMemoryCleanly) {
#ifdef QUIVEL_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
#if !defined(__linux__)
    GTEST_SKIP() << "the address-space limit (ulimit -v) is what Linux offers to run out of memory";
#endif
#ifdef QUIVEL_TOOL_IN_EMULATOR
    GTEST_SKIP() << "the emulator the tool runs under cannot start within the address-space limit";
#endif
    // 12 MB of pixels, three blocks of them, in 20 MB of address space.
    put("big.bmp", make_bmp({.width = 2000, .height = 2000}));
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    const ProcessResult r = run_process(
        "/bin/sh", {"-c", "ulimit -v 20000 && exec \"$0\" big.bmp white.bmp", QUIVEL_BINARY},
        dir.path);
    EXPECT_EQ(r.out, work_line(5333333) + "Not enough memory!\n");
    EXPECT_EQ(r.exit_code, 249);
    EXPECT_TRUE(output().empty());
}

#if defined(_WIN32)
// Windows' own: the exit status is the negative number itself, line ends are CR LF once
// redirected, and paths outside the ANSI code page work, printed in UTF-8.
TEST_F(Quivel, WindowsStatusLineEndsAndWidePaths) {
    const ProcessResult usage = run({});
    EXPECT_EQ(static_cast<std::int32_t>(usage.windows_code), -3);
    EXPECT_EQ(usage.raw_out,
              "Quivelant V2.0 by Tarrowin\r\n\r\n"
              "Usage: Quivel <input image> <convolve matrix image>\r\n\r\n"
              "File images must be ... : Windows bitmap (.BMP) 24-bit RGB uncompressed\r\n"
              "Output image will be .. : output.bmp\r\n");

    const auto input = make_bmp({.width = 4, .height = 2, .pixels = pattern_pixels(4, 2, 1)});
    const std::u8string wide_name = u8"\u03b1\u2192\u56f3.bmp";  // alpha, an arrow, a CJK sign
    const std::string name(wide_name.begin(), wide_name.end());
    {
        std::ofstream file(fs::path(dir.path) / fs::path(wide_name), std::ios::binary);
        file.write(reinterpret_cast<const char*>(input.data()),
                   static_cast<std::streamsize>(input.size()));
    }
    other_names.insert(name);
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    const ProcessResult r = run({name, "white.bmp"});
    EXPECT_EQ(r.raw_out,
              "pixels to go through   : 10\r\n\rImage width and height : 4 x 2 \r\n"
              "Matrix width and height: 1 x 1 \r\nBrightness of matrix   : 1\r\n" +
                  progress(2) + "ok.\r\n");
    EXPECT_EQ(r.windows_code, 0u);
    EXPECT_EQ(output(), input);

    const ProcessResult missing = run({"white.bmp", "\u00df" + name});
    EXPECT_EQ(missing.out, "Input file '\u00df" + name + "' could not be opened\n");
    EXPECT_EQ(static_cast<std::int32_t>(missing.windows_code), -1);
}

// The test's own answer to the Ctrl-C that it sends to its console: carry on.
BOOL WINAPI carry_on(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

// A missing standard output is given the null device: nothing the run prints goes astray.
TEST_F(Quivel, ClosedStandardStreamsAreNeverTheResult) {
    const BmpFixture fixture{.width = 4, .height = 3, .pixels = pattern_pixels(4, 3, 3)};
    put("in.bmp", make_bmp(fixture));
    put("shift.bmp", make_bmp(shift_matrix()));
    const ProcessResult r =
        wait_for_process(start_process(QUIVEL_BINARY, {"in.bmp", "shift.bmp"}, dir.path, -1));
    EXPECT_EQ(r.windows_code, 0u);
    EXPECT_EQ(output(), with_pixels(fixture, shifted(fixture)));
}

// Ctrl-C (as Ctrl-Break and closing the console) while the rows are filtered ends the run with
// the status of Ctrl-C and output.bmp empty; once the last row is done, output.bmp is then
// empty and the run ended with that status, or it is whole; nothing is left beside it.
TEST_F(Quivel, ConsoleEventWhileWritingLeavesNoPartialResult) {
    if (GetConsoleWindow() == nullptr) {
        GTEST_SKIP() << "Ctrl-C reaches only the programs of a console, and this test has none "
                        "(Wine gives one only to a program started on a terminal)";
    }
    const BmpFixture large{.width = 2000, .height = 1500};  // 9 MB of result
    const auto large_bytes = make_bmp(large);
    put("large.bmp", large_bytes);
    put("white.bmp", make_bmp({.width = 1, .height = 1, .pixels = {kWhite}}));
    // A handler, unlike ignoring Ctrl-C, is not inherited by the run.
    SetConsoleCtrlHandler(carry_on, TRUE);
    for (int round = 0; round < 4; ++round) {
        const bool while_filtering = round == 0;
        fs::remove(dir.file("output.bmp"));
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
        const ProcessHandle process =
            start_process(QUIVEL_BINARY, {"large.bmp", "white.bmp"}, dir.path,
                          reinterpret_cast<std::intptr_t>(write_end));
        CloseHandle(write_end);
        ASSERT_NE(process, -1);
        const std::string last = while_filtering ? "\rlines left to go       : 1499 ...     "
                                                 : "\rlines left to go       : 1 ...     ";
        std::string seen;
        char buffer[4096];
        DWORD got = 0;
        while (seen.find(last) == std::string::npos &&
               ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            seen.append(buffer, got);
        }
        EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));  // every program of the console
        const ProcessResult r = wait_for_process(process);
        // What it printed since, read without waiting for the pipe's end: Wine now and then
        // leaves the ended process's last thread behind, still holding the pipe.
        DWORD waiting = 0;
        while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0 &&
               ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            seen.append(buffer, got);
        }
        CloseHandle(read_end);
        const auto result = output();
        EXPECT_TRUE(result.empty() || result == large_bytes) << result.size() << " bytes";
        if (while_filtering) {
            EXPECT_TRUE(result.empty())
                << "stopped while filtering, yet " << result.size() << " bytes";
        }
        if (result.empty()) {
            EXPECT_EQ(seen.find("ok."), std::string::npos) << "an empty result reported whole";
            EXPECT_EQ(r.windows_code, static_cast<std::uint32_t>(STATUS_CONTROL_C_EXIT));
        } else {
            EXPECT_TRUE(r.windows_code == 0 || r.windows_code == STATUS_CONTROL_C_EXIT)
                << r.windows_code;
        }
        EXPECT_EQ(directory_entries(dir.path),
                  (std::set<std::string>{"large.bmp", "white.bmp", "output.bmp"}));
    }
    Sleep(200);  // the event reaches this process too, on a thread of its own
    SetConsoleCtrlHandler(carry_on, FALSE);
}
#endif

}  // namespace
