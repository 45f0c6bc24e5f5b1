// A regular IN read from the disk by a thread of its own, ahead of the
// writer: the device keeps reading while the writer copies the block
// before into OUT, where one stream would leave it idle for that time.
// Blocks still come to the writer strictly in order, from one reader, so
// the device sees the same sequential reads as from one stream.
#pragma once

#include "block.h"
#include "page_cache.h"
#include "pass_job.h"
#include "read_block.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <pthread.h>

namespace keyveil {

class ReadAhead {
public:
    // Starts reading job.in from job.in_at on (the caller's first block
    // holds what lies before), through PassingReads if `pass_through`. Check
    // started(): without a thread or its blocks, nothing is read.
    ReadAhead(const PassJob& job, bool pass_through) noexcept;
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    bool started() const noexcept { return started_; }

    // The next block of IN, transformed; the block returned before is the
    // reader's again. After a failed or empty block nothing more is read.
    ReadBlock next() noexcept;

    static constexpr unsigned kSlots = 3;

private:
    static void* read_all(void* self) noexcept;

    const PassJob& job_;
    std::optional<PassingReads> passing_;
    Block slots_[kSlots];
    ReadBlock blocks_[kSlots];
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t moved_ = PTHREAD_COND_INITIALIZER;
    std::uint64_t read_ = 0;   // under lock_: blocks ready
    std::uint64_t taken_ = 0;  // under lock_: blocks handed to the writer
    bool over_ = false;        // under lock_: the writer needs no more
    bool started_ = false;
    pthread_t id_{};
};

}  // namespace keyveil
