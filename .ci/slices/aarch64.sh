# The aarch64 build and every test under qemu-aarch64, on a CPU with dot products and on one
# without; then the llvm-mca estimate of the NEON kernels.
cmake --workflow --preset aarch64 && sh tests/say_why_skipped.sh build-aarch64/junit-a72.xml &&
  bash bench/neon_llvm_mca.sh
