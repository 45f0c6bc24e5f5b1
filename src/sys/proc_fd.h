// The names /proc gives the process's descriptors.
#pragma once

namespace keyveil {

// "/proc/self/fd/N" for descriptor N: a name that opens the file anew.
struct ProcFdName {
    char text[32];
};
ProcFdName proc_fd_name(int fd) noexcept;

// The path the kernel keeps for descriptor `fd` (where /proc is mounted),
// in `path` (PATH_MAX bytes); false if there is none, or it is no path
// (a pipe, a socket, a deleted file's note).
bool kernel_path(int fd, char* path) noexcept;

}  // namespace keyveil
