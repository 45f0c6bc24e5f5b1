# Cross build for armhf with Debian's g++-arm-linux-gnueabihf; the tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KEYVEIL_TRIPLE arm-linux-gnueabihf)
set(KEYVEIL_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
