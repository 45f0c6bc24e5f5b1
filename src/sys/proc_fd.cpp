/*
 * Formats a descriptor's /proc link name into a fixed buffer and resolves that link to a path.
 */
#include "proc_fd.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

namespace keyveil {

ProcFdName proc_fd_name(int fd) noexcept
{
    ProcFdName name;
    std::snprintf(name.text, sizeof name.text, "/proc/self/fd/%d", fd);
    return name;
}

bool kernel_path(int fd, char* path) noexcept
{
    // readlink adds no terminating null, so one byte is held back for it.
    const ssize_t length = ::readlink(proc_fd_name(fd).text, path, PATH_MAX - 1);
    if (length <= 0 || path[0] != '/')
        return false;
    path[length] = '\0';
    return true;
}

}  // namespace keyveil
