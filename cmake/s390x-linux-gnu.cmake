# Cross build for s390x with Debian's g++-s390x-linux-gnu; the tests run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KEYVEIL_TRIPLE s390x-linux-gnu)
set(KEYVEIL_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
