# aarch64 kernels. Each file compiles to nothing on other CPUs, but for the emulated build of
# the NEON kernels, which the tests run against SIMDe's NEON on any CPU.
set(QUIVEL_ARM_EMULATED_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/neon_dotprod_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/neon_kernel.cpp
)
set(QUIVEL_ARM_KERNEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cpu_features.cpp
  ${QUIVEL_ARM_EMULATED_SOURCES}
)
