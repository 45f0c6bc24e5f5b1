# Cross build for armel with Debian's g++-arm-linux-gnueabi; the tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KEYVEIL_TRIPLE arm-linux-gnueabi)
set(KEYVEIL_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
