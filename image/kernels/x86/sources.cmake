# x86-64 kernels. Each file compiles to nothing on other CPUs, so every build lists them all.
# The ones in QUIVEL_X86_EMULATED_SOURCES are built a second time for the tests, against the
# tile model and SIMDe's AVX-512 (and its 256-bit forms), so that they run on any CPU.
set(QUIVEL_X86_EMULATED_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/amx_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/amx_weight_tiles_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avx512_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avx_vnni_kernel.cpp
)
# Built once more for the tests with QUIVEL_VNNI_EVEX: the 256-bit kernel EVEX-encoded, which
# AVX-512 CPUs without AVX-VNNI run natively.
set(QUIVEL_X86_EVEX_SOURCES ${CMAKE_CURRENT_LIST_DIR}/avx_vnni_kernel.cpp)
set(QUIVEL_X86_KERNEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cpu_features.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avx2_kernel.cpp
  ${QUIVEL_X86_EMULATED_SOURCES}
)
