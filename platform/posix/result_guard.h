// Between the file functions and the interrupt guard of this platform folder only.
#pragma once

#include <string>

// The name an interrupt must remove from now on; empty when there is none.
void guard_remove_name(const std::string& name);
