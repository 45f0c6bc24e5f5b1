#include "reopen_file.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyveil {

int reopen_file(int fd, const char* path) noexcept
{
    struct stat file {};
    if (::fstat(fd, &file) != 0)
        return -1;
    char link[64];
    if (path == nullptr) {
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        path = link;
    }
    constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int own = ::open(path, O_RDWR | kFlags);
    if (own < 0)
        own = ::open(path, O_WRONLY | kFlags);
    struct stat st {};
    if (own >= 0 && (::fstat(own, &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino)) {
        ::close(own);
        return -1;
    }
    return own;
}

}  // namespace keyveil
