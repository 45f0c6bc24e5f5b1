# Cross build for riscv64 with Debian's g++-riscv64-linux-gnu; the tests run under qemu-riscv64.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(KEYVEIL_TRIPLE riscv64-linux-gnu)
set(KEYVEIL_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
