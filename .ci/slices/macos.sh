# macOS by construction: the POSIX side compiled as macOS would see it, x86-64 and arm64.
cmake --workflow --preset macos
