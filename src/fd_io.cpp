#include "fd_io.h"

#include <cerrno>
#include <unistd.h>

namespace keyveil {

namespace {

// Repeats `step(done)` (one read or write of the bytes from `done` on) until
// n bytes have moved, retrying EINTR. A step that moves nothing ends the loop:
// at end of file for reads; for writes, which should never do that, with EIO
// so that the caller never spins on it.
template <typename Step>
std::size_t move_all(std::size_t n, bool zero_is_error, Step step) noexcept
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t moved = step(done);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved < 0)
            break;
        if (moved == 0) {
            if (zero_is_error)
                errno = EIO;
            break;
        }
        done += static_cast<std::size_t>(moved);
    }
    return done;
}

off_t advance(off_t at, std::size_t done) noexcept
{
    return at + static_cast<off_t>(done);
}

}  // namespace

ssize_t read_some(int fd, void* buf, std::size_t n) noexcept
{
    for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::size_t pread_full(int fd, void* buf, std::size_t n, off_t at) noexcept
{
    auto* p = static_cast<unsigned char*>(buf);
    return move_all(n, false, [&](std::size_t done) {
        return ::pread(fd, p + done, n - done, advance(at, done));
    });
}

std::size_t write_all(int fd, const void* buf, std::size_t n) noexcept
{
    const auto* p = static_cast<const unsigned char*>(buf);
    return move_all(n, true, [&](std::size_t done) { return ::write(fd, p + done, n - done); });
}

std::size_t pwrite_all(int fd, const void* buf, std::size_t n, off_t at) noexcept
{
    const auto* p = static_cast<const unsigned char*>(buf);
    return move_all(n, true, [&](std::size_t done) {
        return ::pwrite(fd, p + done, n - done, advance(at, done));
    });
}

}  // namespace keyveil
