# valgrind's memcheck over the examples and, in-process, every seed pair (after the tests slice).
bash tests/memcheck.sh build
