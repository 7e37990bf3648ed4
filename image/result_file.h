// The result file "output.bmp": its creation, the lock that tells runs apart, and the writing
// that replaces it whole. Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image/bmp_file.h"
#include "platform/os.h"

inline constexpr const char* kResultFileName = "output.bmp";

enum class WriteResult { ok, header_failed, data_failed };

struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};

// Where the replacement of a regular result file stands.
enum class ReplacementState {
    not_begun,
    writing,  // created, the leading bytes and `written` bytes of the block in it
    refused,  // the directory takes no new file, or no rename over the result file
    failed,   // a write failed (`failure` says which); nothing is left of the replacement
};

// "output.bmp" while this run writes it. The file as opened holds the lock until the record
// goes. A regular file is emptied at the start and replaced whole at the end by a new file
// written beside it, which then holds the lock as well; a named pipe or a device is written
// directly through a buffered stream.
struct ResultStream {
    FileHandle file;
    OsResultKind kind = OsResultKind::regular;
    std::string replace_path;                           // the name the finished result takes
    std::unique_ptr<std::FILE, StreamCloser> buffered;  // a named pipe or a device only
    OsReplacement replacement;
    ReplacementState state = ReplacementState::not_begun;
    WriteResult failure = WriteResult::ok;
    const std::uint8_t* block = nullptr;  // the result block as begun, length bytes
    std::uint64_t length = 0;
    std::uint64_t leading_length = 0;  // where the block starts in the file
    std::uint64_t written = 0;         // bytes of the block in the replacement
    explicit operator bool() const { return file.is_open(); }
};

// The replacement takes the block in pieces of this many bytes of the file, each ending on a
// multiple of it, and each piece starts on its way to the disk as it is written.
inline constexpr std::uint64_t kResultPiece = std::uint64_t{2} << 20;

// Opens or creates "output.bmp" in the current directory, takes an exclusive lock on the file
// that the name leads to and only then empties it, and removes what runs that were killed left
// beside it. Empty when the file cannot be opened, or when another run holds the lock (the
// file is then left untouched); a file system that cannot lock is written without.
[[nodiscard]] ResultStream open_result_file();

// Begins the replacement of a regular result file while the block is still being computed:
// creates it and writes the leading bytes, so that the block can follow as its bytes become
// final (result_bytes_final), and the sync before the rename finds little left to wait for.
// From here on interrupts clean up before they end the process. Nothing is reported here: a
// failure is kept for write_result_file, which must follow with the same block and length.
// Nothing happens for a named pipe or a device, which are written at the end.
void begin_result_file(ResultStream& stream, LeadingBytes& leading, const std::uint8_t* block,
                       std::size_t length);

// The first final_bytes bytes of the block begun will not change any more. They go into the
// replacement once they fill whole pieces (kResultPiece), never in smaller writes.
void result_bytes_final(ResultStream& stream, std::uint64_t final_bytes);

// How many bytes of a result block of length bytes, laid out as geometry, are final once the
// row with rows_left rows left (counting it) is done: those up to that row's end, and the
// whole block, what follows the last row included, once that row is the last.
std::uint64_t result_bytes_after_row(const PixelGeometry& geometry, std::uint64_t length,
                                     std::uint64_t rows_left);

// Writes the leading bytes and the result block (what begin_result_file has not written yet),
// flushes and closes them, and only then lets the result take the name "output.bmp", so that
// the name holds either nothing or a whole result, whatever ends the run. A close or flush that
// fails counts as a failed data write, and so does a new file that cannot be prepared. Where
// the directory takes no new file, or refuses to let it replace "output.bmp" (a sticky
// directory, another owner), the result is written in place and emptied after a failure.
// Interrupts meanwhile clean up before they end the process. The locks stay until the record
// goes.
[[nodiscard]] WriteResult write_result_file(ResultStream& stream, LeadingBytes& leading,
                                            const std::uint8_t* block, std::size_t length);
