/* Included before anything else when the POSIX side is compiled as macOS would see it: first
   every system and library header the sources use, as glibc and libstdc++ have them; then
   every Linux-only name out of reach of the sources themselves. */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
/* GoogleTest is not what is checked: it comes in as built for Linux. */
#if __has_include(<gtest/gtest.h>)
#undef __APPLE__
#define __linux__ 1
#include <gtest/gtest.h>
#undef __linux__
#define __APPLE__ 1
#endif

/* Flags and constants macOS lacks. */
#undef O_TMPFILE
#undef POSIX_FADV_SEQUENTIAL
#undef MADV_HUGEPAGE
#undef SYS_arch_prctl
/* macOS's own, which glibc lacks: the read-ahead hint. */
#define F_RDAHEAD 45

/* Calls macOS lacks: any use in the sources is an error. */
#pragma GCC poison posix_fadvise fdatasync pipe2 dup3 accept4 mkostemp memfd_create
#pragma GCC poison syscall prctl arch_prctl getauxval sched_getaffinity copy_file_range
#pragma GCC poison sendfile splice statx renameat2 fallocate
