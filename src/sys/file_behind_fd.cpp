/*
 * Turns a descriptor into its /proc/self/fd link, which is read for a path or, when the caller has
 * none, opened anew.
 */
#include "file_behind_fd.h"

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyveil {

namespace {

// "/proc/self/fd/N" for descriptor N: a name that opens the file anew.
struct ProcFdName {
    char text[32];
};

ProcFdName proc_fd_name(int fd) noexcept
{
    ProcFdName name;
    std::snprintf(name.text, sizeof name.text, "/proc/self/fd/%d", fd);
    return name;
}

}  // namespace

bool kernel_path(int fd, char* path) noexcept
{
    // readlink adds no terminator, so one byte is kept back for it.
    const ssize_t length = ::readlink(proc_fd_name(fd).text, path, PATH_MAX - 1);
    if (length <= 0 || path[0] != '/')
        return false;
    path[length] = '\0';
    return true;
}

int reopen_file(int fd, const char* path) noexcept
{
    struct stat file {};
    if (::fstat(fd, &file) != 0)
        return -1;
    const ProcFdName link = proc_fd_name(fd);
    if (path == nullptr)
        path = link.text;
    constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int own = ::open(path, O_RDWR | kFlags);
    if (own < 0)
        own = ::open(path, O_WRONLY | kFlags);
    struct stat st {};
    // Compared on the opened descriptor, not by name beforehand, so a path that now leads to
    // another file is caught whatever happens between the calls.
    if (own >= 0 &&
        (::fstat(own, &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino)) {
        ::close(own);
        return -1;
    }
    return own;
}

}  // namespace keyveil
