# Cross build for ppc64el with Debian's g++-powerpc64le-linux-gnu; the tests run under qemu-ppc64le.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(KEYVEIL_TRIPLE powerpc64le-linux-gnu)
set(KEYVEIL_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
