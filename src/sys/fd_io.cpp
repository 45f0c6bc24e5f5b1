#include "fd_io.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace keyveil {

namespace {

// After EAGAIN: waits until the descriptor can move data again. A parent
// may hand the tool a non-blocking pipe (event loops do); the tool itself
// has nothing else to do meanwhile.
bool wait_ready(int fd, short events) noexcept
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, -1);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Runs one call until it moves something, ends, or fails for real: EINTR
// retried, EAGAIN waited for.
template <typename Call>
ssize_t one_transfer(int fd, short events, Call call) noexcept
{
    for (;;) {
        const ssize_t moved = call();
        if (moved >= 0)
            return moved;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, events))
            continue;
        return -1;
    }
}

// Repeats `step(done)` (one transfer of the bytes from `done` on) until n
// bytes have moved. A step that moves nothing ends the loop: at end of file
// for reads; for writes, which should never do that, as a failure, so that
// the caller never spins on it.
template <typename Step>
Transfer move_all(int fd, std::size_t n, bool reading, Step step) noexcept
{
    Transfer t;
    const short events = reading ? POLLIN : POLLOUT;
    while (t.count < n) {
        const ssize_t moved = one_transfer(fd, events, [&] { return step(t.count); });
        if (moved < 0 || (moved == 0 && !reading)) {
            t.failed = true;
            break;
        }
        if (moved == 0)
            break;
        t.count += static_cast<std::size_t>(moved);
    }
    return t;
}

off_t advance(std::uint64_t at, std::size_t done) noexcept
{
    return static_cast<off_t>(at + done);
}

}  // namespace

ssize_t read_some(int fd, void* buf, std::size_t n) noexcept
{
    return one_transfer(fd, POLLIN, [&] { return ::read(fd, buf, n); });
}

ssize_t pread_some(int fd, void* buf, std::size_t n, std::uint64_t at) noexcept
{
    return one_transfer(fd, POLLIN, [&] { return ::pread(fd, buf, n, advance(at, 0)); });
}

Transfer pread_full(int fd, void* buf, std::size_t n, std::uint64_t at) noexcept
{
    auto* p = static_cast<unsigned char*>(buf);
    return move_all(fd, n, true, [&](std::size_t done) {
        return ::pread(fd, p + done, n - done, advance(at, done));
    });
}

Transfer write_all(int fd, const void* buf, std::size_t n) noexcept
{
    const auto* p = static_cast<const unsigned char*>(buf);
    return move_all(fd, n, false,
                    [&](std::size_t done) { return ::write(fd, p + done, n - done); });
}

Transfer pwrite_all(int fd, const void* buf, std::size_t n, std::uint64_t at) noexcept
{
    const auto* p = static_cast<const unsigned char*>(buf);
    return move_all(fd, n, false, [&](std::size_t done) {
        return ::pwrite(fd, p + done, n - done, advance(at, done));
    });
}

bool synced(int (*sync)(int), int fd) noexcept
{
    while (sync(fd) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

}  // namespace keyveil
