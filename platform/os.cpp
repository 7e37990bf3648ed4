// The parts of the platform layer that are the same on every system.
#include "platform/os.h"

// Closes this record's own handle before taking the other's, and sets the other to -1 so only one
// record ever closes it; the self check keeps a self-move from closing the kept handle.
OsFile& OsFile::operator=(OsFile&& other) noexcept {
    if (this != &other) {
        os_close(*this);
        native = other.native;
        other.native = -1;
    }
    return *this;
}

OsFile::~OsFile() { os_close(*this); }

// values is rebuilt from scratch, one pointer into each string's buffer plus a final nullptr, so
// it must be called again whenever strings changes.
void point_at_strings(OsArguments& arguments) {
    arguments.values.clear();
    for (std::string& s : arguments.strings) arguments.values.push_back(s.data());
    arguments.values.push_back(nullptr);
}

OsMapping::OsMapping(OsMapping&& other) noexcept
    : bytes(other.bytes), length(other.length), base(other.base), base_length(other.base_length) {
    other.bytes = nullptr;
    other.length = 0;
    other.base = nullptr;
    other.base_length = 0;
}

// Unmaps this record's view before taking all four fields, then zeroes the other's so its
// destructor unmaps nothing.
OsMapping& OsMapping::operator=(OsMapping&& other) noexcept {
    if (this != &other) {
        os_unmap_file(*this);
        bytes = other.bytes;
        length = other.length;
        base = other.base;
        base_length = other.base_length;
        other.bytes = nullptr;
        other.length = 0;
        other.base = nullptr;
        other.base_length = 0;
    }
    return *this;
}

OsMapping::~OsMapping() { os_unmap_file(*this); }

void (*os_test_step_hook)(OsStep step) = nullptr;
