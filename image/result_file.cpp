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

// Writes the result into a new file beside the result file and gives it that name. refused is
// set when the directory takes no new file or does not let it replace the result file; nothing
// is then left of it, and output.bmp is as it was.
WriteResult write_replacement(ResultStream& stream, LeadingBytes& leading,
                              const std::uint8_t* block, std::size_t length, bool& refused) {
    refused = false;
    switch (os_create_replacement(stream.replace_path, stream.file, stream.replacement)) {
        case OsCreateResult::created: break;
        case OsCreateResult::refused: refused = true; return WriteResult::ok;
        case OsCreateResult::failed: return WriteResult::data_failed;
    }
    WriteResult result =
        write_and_close(os_open_stream(stream.replacement.file), leading, block, length);
    if (result == WriteResult::ok) {
        switch (os_commit_replacement(stream.replacement, stream.replace_path, stream.file)) {
            case OsCommitResult::committed: return WriteResult::ok;
            case OsCommitResult::refused: refused = true; break;
            case OsCommitResult::failed: result = WriteResult::data_failed; break;
        }
    }
    os_discard_replacement(stream.replacement);
    return result;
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

WriteResult write_result_file(ResultStream& stream, LeadingBytes& leading,
                              const std::uint8_t* block, std::size_t length) {
    // A named pipe or a device: nothing to replace, nothing to empty.
    if (stream.kind == OsResultKind::stream) {
        return write_and_close(stream.buffered.release(), leading, block, length);
    }
    // Armed before the replacement exists, so that no interrupt can leave it behind.
    os_guard_result(nullptr, nullptr);
    bool refused = false;
    WriteResult result = write_replacement(stream, leading, block, length, refused);
    if (refused) result = write_in_place(stream, leading, block, length);
    os_release_result_guard();
    return result;
}
