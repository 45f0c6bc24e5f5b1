// A regular IN read by a thread of its own, ahead of the one writer that
// takes its blocks.
#pragma once

#include "block.h"
#include "cache_neutral_reader.h"
#include "pass_job.h"
#include "read_block.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <pthread.h>

namespace keyveil {

class ReadAhead {
public:
    // Starts reading job.in from job.in_at on, in order, into blocks of
    // its own, each transformed where it stands in the run (the caller's
    // first block holds what lies before); if `pass_through`, letting go
    // of the pages it brings in (cache_neutral_reader.h). Check has_thread(): without
    // a thread or its blocks, nothing is read. The thread takes no signal.
    ReadAhead(const PassJob& job, bool pass_through) noexcept;
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    bool has_thread() const noexcept { return has_thread_; }

    // The next block of IN, transformed; the block returned before is the
    // reader's again. After a failed or empty block nothing more is read.
    ReadBlock next() noexcept;

    // The reader's blocks: at most two ready while the writer has the third.
    static constexpr unsigned kSlots = 3;

private:
    static void* read_all(void* self) noexcept;

    const PassJob& job_;
    std::optional<CacheNeutralReader> cache_neutral_;
    Block slots_[kSlots];
    ReadBlock blocks_[kSlots];
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
    std::uint64_t read_ = 0;   // under lock_: blocks ready
    std::uint64_t taken_ = 0;  // under lock_: blocks handed to the writer
    bool over_ = false;        // under lock_: the writer needs no more
    bool has_thread_ = false;
    pthread_t id_{};
};

}  // namespace keyveil
