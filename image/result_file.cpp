// Creating, locking, replacing and writing the result file.
#include "image/result_file.h"

#include <algorithm>

namespace {

bool write_leading_bytes(std::FILE* out, LeadingBytes& leading) {
    for (std::uint64_t done = 0; done < leading.length;) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(leading.length - done, kLeadingChunk));
        const std::uint8_t* chunk = leading_chunk(leading, done, length);
        if (chunk == nullptr || std::fwrite(chunk, length, 1, out) != 1) return false;
        done += length;
    }
    return true;
}

// Writes the leading bytes and the block through a buffered stream and closes it. A flush or
// a close that fails counts as a failed data write.
WriteResult write_and_close(std::FILE* out, LeadingBytes& leading, const std::uint8_t* block,
                            std::size_t length) {
    if (out == nullptr) return WriteResult::header_failed;
    WriteResult result = WriteResult::ok;
    if (!write_leading_bytes(out, leading)) {
        result = WriteResult::header_failed;
    } else if (length > 0 && std::fwrite(block, length, 1, out) != 1) {
        result = WriteResult::data_failed;
    } else if (std::fflush(out) != 0) {
        result = WriteResult::data_failed;
    }
    if (std::fclose(out) != 0 && result == WriteResult::ok) result = WriteResult::data_failed;
    return result;
}

// Writes the result into the result file as opened, which is emptied again if that fails or
// an interrupt comes.
WriteResult write_in_place(ResultStream& stream, LeadingBytes& leading, const std::uint8_t* block,
                           std::size_t length) {
    os_guard_result(&stream.file, nullptr);
    const WriteResult result = write_and_close(os_open_stream(stream.file), leading, block, length);
    if (result != WriteResult::ok) (void)os_empty_file(stream.file);
    return result;
}

// Writes block bytes from stream.written up to end into the replacement.
void write_block_part(ResultStream& stream, std::uint64_t end) {
    if (!os_write_at(stream.replacement.file, stream.block + stream.written,
                     static_cast<std::size_t>(end - stream.written),
                     stream.leading_length + stream.written)) {
        // Given up at once: a disk that is full gets its room back while the rows go on.
        os_discard_replacement(stream.replacement);
        stream.state = ReplacementState::failed;
        stream.failure = WriteResult::data_failed;
        return;
    }
    stream.written = end;
}

// Writes what is left of the block into the replacement and gives it the result file's name.
WriteResult finish_replacement(ResultStream& stream) {
    if (stream.state == ReplacementState::writing && stream.written < stream.length) {
        write_block_part(stream, stream.length);
    }
    if (stream.state == ReplacementState::failed) return stream.failure;
    switch (os_commit_replacement(stream.replacement, stream.replace_path, stream.file)) {
        case OsCommitResult::committed: return WriteResult::ok;
        case OsCommitResult::refused: stream.state = ReplacementState::refused; break;
        case OsCommitResult::failed:
            stream.state = ReplacementState::failed;
            stream.failure = WriteResult::data_failed;
            break;
    }
    os_discard_replacement(stream.replacement);
    return stream.failure;
}

}  // namespace

ResultStream open_result_file() {
    ResultStream result;
    if (!os_open_result(kResultFileName, result.file, result.kind, result.replace_path)) {
        return ResultStream{};
    }
    if (result.kind == OsResultKind::stream) {
        result.buffered.reset(os_open_stream(result.file));
        if (!result.buffered) return ResultStream{};
    } else {
        // Only a run that holds the lock may do this: no other run is writing beside it then.
        os_remove_stale_replacements(result.replace_path);
    }
    return result;
}

void begin_result_file(ResultStream& stream, LeadingBytes& leading, const std::uint8_t* block,
                       std::size_t length) {
    if (stream.kind != OsResultKind::regular || stream.state != ReplacementState::not_begun) {
        return;
    }
    stream.block = block;
    stream.length = length;
    stream.leading_length = leading.length;
    stream.written = 0;
    // Armed before the replacement exists, so that no interrupt can leave it behind.
    os_guard_result(nullptr, nullptr);
    switch (os_create_replacement(stream.replace_path, stream.file, stream.replacement)) {
        case OsCreateResult::created: stream.state = ReplacementState::writing; break;
        case OsCreateResult::refused: stream.state = ReplacementState::refused; return;
        case OsCreateResult::failed:
            stream.state = ReplacementState::failed;
            stream.failure = WriteResult::data_failed;
            return;
    }
    // The leading bytes go through a buffered stream, as in place, so that a failure among them
    // is told as the same text (file header or image data) whichever way the result is written.
    stream.failure = write_and_close(os_open_stream(stream.replacement.file), leading, nullptr, 0);
    if (stream.failure != WriteResult::ok) {
        os_discard_replacement(stream.replacement);
        stream.state = ReplacementState::failed;
    }
}

void result_bytes_final(ResultStream& stream, std::uint64_t final_bytes) {
    if (stream.state != ReplacementState::writing) return;
    const std::uint64_t final_end = stream.leading_length + std::min(final_bytes, stream.length);
    const std::uint64_t piece_end = final_end / kResultPiece * kResultPiece;
    const std::uint64_t written_end = stream.leading_length + stream.written;
    if (piece_end <= written_end) return;
    write_block_part(stream, piece_end - stream.leading_length);
    if (stream.state != ReplacementState::writing) return;
    // From the piece before's end, or the file's start, which holds the leading bytes.
    const std::uint64_t from = written_end / kResultPiece * kResultPiece;
    os_start_writeback(stream.replacement.file, from, piece_end - from);
}

std::uint64_t result_bytes_after_row(const PixelGeometry& geometry, std::uint64_t length,
                                     std::uint64_t rows_left) {
    if (rows_left <= 1) return length;
    const std::uint64_t rows_done = geometry.rows - rows_left + 1;
    return std::min(rows_done * geometry.row_bytes, length);
}

WriteResult write_result_file(ResultStream& stream, LeadingBytes& leading,
                              const std::uint8_t* block, std::size_t length) {
    // A named pipe or a device: nothing to replace, nothing to empty.
    if (stream.kind == OsResultKind::stream) {
        return write_and_close(stream.buffered.release(), leading, block, length);
    }
    begin_result_file(stream, leading, block, length);
    WriteResult result = WriteResult::ok;
    if (stream.state != ReplacementState::refused) result = finish_replacement(stream);
    if (stream.state == ReplacementState::refused) {
        result = write_in_place(stream, leading, block, length);
    }
    os_release_result_guard();
    return result;
}
