#include "write_behind.h"

#include "helper_thread.h"

#include <fcntl.h>
#include <unistd.h>

namespace keyveil {

namespace {

// How far the writer gets before the follower is woken again.
constexpr std::uint64_t kStep = 4 * 1024 * 1024;

}  // namespace

WriteBehind::WriteBehind(int fd, std::uint64_t from) noexcept
    : fd_(fd), started_(from), dropped_(from), end_(from), followed_(from)
{
    follower_ = usable_cores() > 1 && start_helper_thread(id_, follow, this);
}

WriteBehind::~WriteBehind()
{
    if (follower_)
        stop_helper_thread(id_, lock_, moved_, over_);
}

void WriteBehind::wrote(std::uint64_t end) noexcept
{
    if (!follower_) {
        catch_up(end);
        return;
    }
    pthread_mutex_lock(&lock_);
    end_ = end;
    // Woken a few blocks at a time, the follower costs few switches.
    if (waiting_ && end >= followed_ + kStep)
        pthread_cond_signal(&moved_);
    pthread_mutex_unlock(&lock_);
}

void* WriteBehind::follow(void* self) noexcept
{
    auto& w = *static_cast<WriteBehind*>(self);
    pthread_mutex_lock(&w.lock_);
    while (!w.over_) {
        const std::uint64_t end = w.end_;
        if (end < w.followed_ + kStep) {
            w.waiting_ = true;
            pthread_cond_wait(&w.moved_, &w.lock_);
            w.waiting_ = false;
            continue;
        }
        pthread_mutex_unlock(&w.lock_);
        w.catch_up(end);
        pthread_mutex_lock(&w.lock_);
        w.followed_ = end;
    }
    // What the writer wrote since the last wake is followed as well, so
    // that no more than the two windows stay behind.
    const std::uint64_t end = w.end_;
    pthread_mutex_unlock(&w.lock_);
    w.catch_up(end);
    return nullptr;
}

void WriteBehind::catch_up(std::uint64_t end) noexcept
{
    if (end > started_ + kWindow) {
        const std::uint64_t to = end - kWindow;
        (void)::sync_file_range(fd_, static_cast<off_t>(started_),
                                static_cast<off_t>(to - started_), SYNC_FILE_RANGE_WRITE);
        started_ = to;
    }
    if (end > dropped_ + 2 * kWindow) {
        // Its write-back started a window ago: waiting is short, and only
        // clean pages can be let go.
        const std::uint64_t to = end - 2 * kWindow;
        const auto at = static_cast<off_t>(dropped_);
        const auto length = static_cast<off_t>(to - dropped_);
        (void)::sync_file_range(fd_, at, length,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                    SYNC_FILE_RANGE_WAIT_AFTER);
        (void)::posix_fadvise(fd_, at, length, POSIX_FADV_DONTNEED);
        dropped_ = to;
    }
}

}  // namespace keyveil
