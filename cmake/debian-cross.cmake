# What the cross builds for Debian's other architectures share: the
# including toolchain file sets CMAKE_SYSTEM_PROCESSOR, KEYVEIL_TRIPLE
# (Debian's g++-TRIPLE) and KEYVEIL_QEMU (Debian's qemu-user), under which
# the tests run with the target's libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KEYVEIL_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KEYVEIL_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KEYVEIL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KEYVEIL_QEMU} -L /usr/${KEYVEIL_TRIPLE})
