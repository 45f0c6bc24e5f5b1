#include "file_lock.h"

#include "file_behind_fd.h"
#include "stop_signals.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace keyveil {

namespace {

// An open-file-description lock belongs to the description, not to the
// process: on a description the tool opened itself it is the tool's alone,
// released when the tool lets go or ends. (On a shell's descriptor it would
// be shared with whoever else holds that description, and outlive the run.)
// It does not interact with flock(2), so a parent's flock on the file does
// not hold the tool up.
struct flock whole_file(short type) noexcept
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // to the end, however far the file grows
    range.l_pid = 0;
    return range;
}

// Whether what keeps the lock from the tool is a POSIX lock of this very
// process, which an open-file-description lock would wait for forever.
// The kernel names the holder of a POSIX lock (-1 for an
// open-file-description lock), but of one conflicting lock only: whoever
// else holds one is waited for by the POSIX lock itself.
bool held_by_this_process(int fd) noexcept
{
    struct flock range = whole_file(F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK &&
           range.l_pid == ::getpid();
}

}  // namespace

FileLock::Result FileLock::take(int fd, const char* path) noexcept
{
    own_ = reopen_file(fd, path);
    if (own_ < 0)
        return Result::unlocked;
    // F_OFD_SETLKW cannot be used: the stop signals are caught with
    // SA_RESTART, and the kernel restarts a lock wait after the handler
    // instead of giving it up. So the wait polls: a non-blocking attempt,
    // then a short nanosleep, which a caught signal always cuts short
    // (nanosleep is never restarted). A release just after an attempt
    // costs one sleep at most.
    const timespec pause{0, 5'000'000};
    for (;;) {
        if (stop_requested() != 0)
            return Result::stopped;
        struct flock range = whole_file(F_WRLCK);
        if (::fcntl(own_, posix_ ? F_SETLK : F_OFD_SETLK, &range) == 0) {
            locked_ = true;
            return Result::locked;
        }
        if (errno == EINTR)
            continue;
        // Anything but "held by another" (ENOLCK, EINVAL where a network
        // filesystem keeps no record locks, ...): the lock only orders runs,
        // and failing the run for it would be worse than running unordered.
        if (errno != EAGAIN && errno != EACCES)
            return Result::unlocked;
        // A POSIX lock takes over this process's own, whatever bytes it
        // covers.
        if (!posix_ && held_by_this_process(own_)) {
            posix_ = true;
            continue;
        }
        (void)::nanosleep(&pause, nullptr);
    }
}

void FileLock::release() noexcept
{
    if (own_ < 0)
        return;
    // A POSIX lock goes with the close, as does every other POSIX lock the
    // process holds on the file: the wrapper's, which it handed to the run.
    if (locked_ && !posix_) {
        struct flock range = whole_file(F_UNLCK);
        (void)::fcntl(own_, F_OFD_SETLK, &range);
    }
    locked_ = false;
    // No bytes are written through this descriptor with write(2), and what
    // does go through it reports its own failure: a failing close loses
    // nothing.
    (void)::close(own_);
    own_ = -1;
}

}  // namespace keyveil
