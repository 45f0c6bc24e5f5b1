/*
 * Opens a descriptor's file a second time and compares device and inode, since the path may lead
 * to another file by now.
 */
#include "reopen_file.h"

#include "proc_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyveil {

int reopen_file(int fd, const char* path) noexcept
{
    struct stat file {};
    if (::fstat(fd, &file) != 0)
        return -1;
    const ProcFdName link = proc_fd_name(fd);
    // path may now point into link, which has to outlive both open calls.
    if (path == nullptr)
        path = link.text;
    constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int own = ::open(path, O_RDWR | kFlags);
    if (own < 0)
        own = ::open(path, O_WRONLY | kFlags);
    struct stat st {};
    if (own >= 0 &&
        (::fstat(own, &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino)) {
        ::close(own);
        return -1;
    }
    return own;
}

}  // namespace keyveil
