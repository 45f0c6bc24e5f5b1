// Handing back, behind the writer, the pages of a new OUT that is large
// beside the memory the tool may use: left to the kernel, a second copy of
// a file that big pushes other programs' working sets out of memory before
// it is written back. A file small beside memory keeps its pages: the
// kernel writes them back later, at no cost to the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace keyveil {

// Follows the writer of one file: once told how far it has written, it
// starts the write-back of what lies kWindow bytes behind, and lets go of
// the pages twice as far behind once they are clean. Where a second core
// may run the process, a thread of its own does that, so that the writer
// never waits for the device (the kernel's flusher does the same for a
// plain copy); on one core, the writer itself. Hints only: a failure
// leaves the pages to the kernel.
class WrittenPageHandBack {
public:
    // The writer's bytes start at `from` in the file.
    WrittenPageHandBack(int fd, std::uint64_t from) noexcept;
    ~WrittenPageHandBack();
    WrittenPageHandBack(const WrittenPageHandBack&) = delete;
    WrittenPageHandBack& operator=(const WrittenPageHandBack&) = delete;

    // The file now holds the writer's bytes up to `end`.
    void wrote(std::uint64_t end) noexcept;

    // Far enough that the write-back started a window back has mostly ended
    // when its pages are waited for, so the writer seldom waits; near enough
    // that the two windows left in memory are little beside what it may use.
    static constexpr std::uint64_t kWindow = 16 * 1024 * 1024;

private:
    static void* follow(void* self) noexcept;
    void catch_up(std::uint64_t end) noexcept;

    int fd_;
    std::uint64_t write_back_to_;  // write-back started below this offset
    std::uint64_t dropped_to_;     // pages let go below this offset
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
    std::uint64_t end_;       // under lock_: where the writer is
    std::uint64_t followed_;  // under lock_: where the follower caught up to
    bool over_ = false;       // under lock_: the writer is done
    bool waiting_ = false;    // under lock_: the follower sleeps
    bool follower_ = false;   // a thread of its own follows
    pthread_t id_{};
};

}  // namespace keyveil
