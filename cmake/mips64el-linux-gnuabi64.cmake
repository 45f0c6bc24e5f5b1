# Cross build for mips64el with Debian's g++-mips64el-linux-gnuabi64; the tests run under qemu-mips64el.
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(KEYVEIL_TRIPLE mips64el-linux-gnuabi64)
set(KEYVEIL_QEMU qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
