// The driver: runs the steps top to bottom, prints every text, and returns at the first
// failure with its status. Nothing below it prints or ends the process. Every file and block
// closes and goes with the record that holds it, so a return needs no cleaning up.
#include "tool/run_tool.h"

#include <cinttypes>
#include <cstdio>

#include "image/bmp_file.h"
#include "image/matrix_convolution.h"
#include "image/result_file.h"
#include "platform/os.h"

namespace {

void print_usage() {
    std::printf("Quivelant V2.0 by Tarrowin\n\n");
    std::printf("Usage: Quivel <input image> <convolve matrix image>\n\n");
    std::printf("File images must be ... : Windows bitmap (.BMP) 24-bit RGB uncompressed\n");
    std::printf("Output image will be .. : %s\n", kResultFileName);
}

// ((DI / 3) x DM) / 3; saturates rather than wraps for files beyond any real size.
std::int64_t work_figure(std::uint64_t input_length, std::uint64_t matrix_length) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(input_length / 3, matrix_length, &product)) return INT64_MAX;
    const std::uint64_t figure = product / 3;
    return figure > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(figure);
}

// Where the finished rows of the result go besides the progress line.
struct FinishedRows {
    ResultStream* result;
    PixelGeometry geometry;
    std::uint64_t length;
};

void print_rows_left(std::uint64_t rows_left, void* context) {
    std::printf("\rlines left to go       : %" PRIu64 " ...     ", rows_left);
    const FinishedRows& finished = *static_cast<const FinishedRows*>(context);
    result_bytes_final(*finished.result,
                       result_bytes_after_row(finished.geometry, finished.length, rows_left));
}

}  // namespace

int run_tool(int argc, char** argv) {
    // First of all, so that no file of the run can take the place of a closed standard
    // stream. Every text reaches the console when printed, so the progress line updates in
    // place; the texts are a report, so a closed pipe or a file-size limit on standard output
    // fails a print, not the run.
    os_prepare_console();

    if (argc < 3 || argv[1][0] == '?') {
        print_usage();
        return kStatusUsageOrReadError;
    }
    const char* input_path = argv[1];
    const char* matrix_path = argv[2];

    // Declared in this order so that a return closes the input, then the matrix, then the
    // result file, whose lock goes last.
    ResultStream result_stream;
    ImageFile matrix;
    ImageFile input;
    if (!open_image_file(input_path, input.file)) {
        std::printf("Input file '%s' could not be opened\n", input_path);
        return kStatusCannotOpenInput;
    }
    if (!open_image_file(matrix_path, matrix.file)) {
        std::printf("Input file '%s' could not be opened\n", matrix_path);
        return kStatusCannotOpenInput;
    }

    // Creating the result would empty an input that is the result file under another name.
    if (is_same_file(kResultFileName, input.file) || is_same_file(kResultFileName, matrix.file)) {
        std::printf("Output file '%s' is also an input file\n", kResultFileName);
        return kStatusCannotCreateResult;
    }
    // Also refused while another run holds the file: emptying it would spoil that run's result.
    result_stream = open_result_file();
    if (!result_stream) {
        std::printf("Output file '%s' could not be opened\n", kResultFileName);
        return kStatusCannotCreateResult;
    }

    if (load_image_header(input.file, input) != ReadResult::ok) {
        std::printf("Error reading from input file");
        return kStatusUsageOrReadError;
    }
    if (load_image_header(matrix.file, matrix) != ReadResult::ok) {
        std::printf("Error reading from matrix file");
        return kStatusUsageOrReadError;
    }
    if (biBitCount(input.header) != 24) {
        std::printf("Input must be 24-bit!\n");
        return kStatusNot24Bit;
    }
    if (biBitCount(matrix.header) != 24) {
        std::printf("Matrix must be 24-bit!\n");
        return kStatusNot24Bit;
    }
    if (!check_image_size(input, false)) {
        std::printf("Input header or size is invalid!\n");
        return kStatusBadHeaderOrSize;
    }
    if (!check_image_size(matrix, true)) {
        std::printf("Matrix header or size is invalid!\n");
        return kStatusBadHeaderOrSize;
    }

    std::printf("pixels to go through   : %" PRId64 "\n",
                work_figure(input.pixel_block_length, matrix.pixel_block_length));

    LeadingBytes leading;  // the input's bytes before its pixels, written back unchanged
    Block result;
    if (!map_or_obtain_pixel_block(input.file, input) ||
        !obtain_block(matrix.pixels, matrix.pixel_block_length) ||
        !obtain_result_block(result, input.pixel_block_length) ||
        !obtain_leading_bytes(input, leading)) {
        std::printf("Not enough memory!\n");
        return kStatusOutOfMemory;
    }

    if (load_pixel_block(matrix.file, matrix) != ReadResult::ok) {
        std::printf("Error reading from input file2");
        return kStatusUsageOrReadError;
    }
    if (load_unmapped_pixel_block(input.file, input) != ReadResult::ok ||
        load_leading_bytes(input, leading) != ReadResult::ok) {
        std::printf("Error reading from input file");
        return kStatusUsageOrReadError;
    }
    // Unless its leading bytes are too many to hold, the input is done with, as the matrix.
    close_file(matrix.file);
    // A mapped pixel block stays readable: the mapping holds the file (POSIX and Windows alike).
    close_file(input.file);

    std::printf("\rImage width and height : %d x %d \n", biWidth(input.header),
                biHeight(input.header));
    std::printf("Matrix width and height: %d x %d \n", biWidth(matrix.header),
                biHeight(matrix.header));

    const PixelGrid matrix_grid = pixel_grid(matrix);
    const std::int64_t divisor = matrix_brightness(matrix_grid);
    std::printf("Brightness of matrix   : %" PRId64 "\n", divisor / 255);
    if (divisor == 0) {
        std::printf("Matrix is too dark!\n");
        return kStatusMatrixTooDark;
    }

    // Filler bytes and anything after the last row stay the input's own; the convolution
    // writes every pixel.
    copy_non_pixel_bytes(pixel_geometry(input.header), pixel_block_bytes(input), result.bytes.get(),
                         input.pixel_block_length);
    // The result goes into the file beside output.bmp as its rows finish, so that little is
    // left to write and sync once the last is done.
    begin_result_file(result_stream, leading, result.bytes.get(), input.pixel_block_length);
    FinishedRows finished{&result_stream, pixel_geometry(input.header), input.pixel_block_length};
    convolve_image(pixel_grid(input), matrix_grid, divisor, result.bytes.get(), print_rows_left,
                   &finished);
    release_pixel_block(input);

    // output.bmp holds nothing until the whole result takes its name; the lock stays until
    // "ok." is printed, so that no second run can empty the file before that. A failed write
    // is told here, after the last row, wherever it happened.
    const WriteResult written =
        write_result_file(result_stream, leading, result.bytes.get(), input.pixel_block_length);
    switch (written) {
        case WriteResult::ok: break;
        case WriteResult::header_failed:
            std::printf("error writing file header\n");
            return kStatusWriteFailed;
        case WriteResult::data_failed:
            std::printf("error writing image data\n");
            return kStatusWriteFailed;
    }
    result = Block{};
    std::printf("ok.\n");
    return kStatusOk;
}
