# The kernels every build has: the job, the table and the way through it, working memory, the
# plain loop and the portable kernel; then each CPU family's own.
set(QUIVEL_KERNEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kernel_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_chain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/working_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plain_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/portable_kernel.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/x86/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/arm/sources.cmake)
# What the tool links; the emulated lists are built once more for the tests (tests/).
list(APPEND QUIVEL_KERNEL_SOURCES ${QUIVEL_X86_KERNEL_SOURCES} ${QUIVEL_ARM_KERNEL_SOURCES})
