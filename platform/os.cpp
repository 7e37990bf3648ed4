// The parts of the platform layer that are the same on every system.
#include "platform/os.h"

OsFile& OsFile::operator=(OsFile&& other) noexcept {
    if (this != &other) {
        os_close(*this);
        native = other.native;
        other.native = -1;
    }
    return *this;
}

OsFile::~OsFile() { os_close(*this); }

void point_at_strings(OsArguments& arguments) {
    arguments.values.clear();
    for (std::string& s : arguments.strings) arguments.values.push_back(s.data());
    arguments.values.push_back(nullptr);
}

void (*os_test_step_hook)(OsStep step) = nullptr;
