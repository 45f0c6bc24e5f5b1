#include "written_page_hand_back.h"

#include "helper_thread.h"

#include <fcntl.h>
#include <unistd.h>

namespace keyveil {

namespace {

// How far the writer gets before the follower is woken again.
constexpr std::uint64_t kStep = 4 * 1024 * 1024;

}  // namespace

WrittenPageHandBack::WrittenPageHandBack(int fd, std::uint64_t from) noexcept
    : fd_(fd), write_back_to_(from), dropped_to_(from), end_(from), followed_(from)
{
    follower_ = usable_cores() > 1 && start_helper_thread(id_, follow, this);
}

WrittenPageHandBack::~WrittenPageHandBack()
{
    if (follower_)
        stop_helper_thread(id_, lock_, changed_, over_);
}

void WrittenPageHandBack::wrote(std::uint64_t end) noexcept
{
    if (!follower_) {
        catch_up(end);
        return;
    }
    pthread_mutex_lock(&lock_);
    end_ = end;
    // Woken a few blocks at a time, the follower costs few switches.
    if (waiting_ && end >= followed_ + kStep)
        pthread_cond_signal(&changed_);
    pthread_mutex_unlock(&lock_);
}

void* WrittenPageHandBack::follow(void* self) noexcept
{
    auto& w = *static_cast<WrittenPageHandBack*>(self);
    pthread_mutex_lock(&w.lock_);
    while (!w.over_) {
        const std::uint64_t end = w.end_;
        if (end < w.followed_ + kStep) {
            w.waiting_ = true;
            pthread_cond_wait(&w.changed_, &w.lock_);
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

void WrittenPageHandBack::catch_up(std::uint64_t end) noexcept
{
    if (end > write_back_to_ + kWindow) {
        const std::uint64_t to = end - kWindow;
        (void)::sync_file_range(fd_, static_cast<off_t>(write_back_to_),
                                static_cast<off_t>(to - write_back_to_), SYNC_FILE_RANGE_WRITE);
        write_back_to_ = to;
    }
    if (end > dropped_to_ + 2 * kWindow) {
        // Its write-back started a window ago: waiting is short, and only
        // clean pages can be let go.
        const std::uint64_t to = end - 2 * kWindow;
        const auto at = static_cast<off_t>(dropped_to_);
        const auto length = static_cast<off_t>(to - dropped_to_);
        (void)::sync_file_range(fd_, at, length,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                    SYNC_FILE_RANGE_WAIT_AFTER);
        (void)::posix_fadvise(fd_, at, length, POSIX_FADV_DONTNEED);
        dropped_to_ = to;
    }
}

}  // namespace keyveil
