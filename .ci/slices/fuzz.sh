# Both fuzz targets for 60 s each, side by side, from the seed corpus (clang and libFuzzer).
cmake --workflow --preset fuzz && bash fuzz/run_fuzzers.sh build-fuzz 60
