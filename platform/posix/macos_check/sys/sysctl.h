/* sysctlbyname as macOS declares it in <sys/sysctl.h>; Linux has no such header. */
#pragma once
#include <stddef.h>
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
