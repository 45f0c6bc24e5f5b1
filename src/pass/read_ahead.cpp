#include "read_ahead.h"

#include "helper_thread.h"
#include "read_block.h"

namespace keyveil {

ReadAhead::ReadAhead(const PassJob& job, bool pass_through) noexcept : job_(job)
{
    if (pass_through)
        cache_neutral_.emplace(job.in, job.in_at, kBlockSize);
    for (auto& slot : slots_) {
        slot = allocate_block();
        if (!slot)
            return;
    }
    has_thread_ = start_helper_thread(id_, read_all, this);
}

ReadAhead::~ReadAhead()
{
    if (has_thread_)
        stop_helper_thread(id_, lock_, changed_, over_);
}

ReadBlock ReadAhead::next() noexcept
{
    pthread_mutex_lock(&lock_);
    ++taken_;  // and the block before is free
    pthread_cond_broadcast(&changed_);
    while (read_ < taken_)
        pthread_cond_wait(&changed_, &lock_);
    const ReadBlock b = blocks_[(taken_ - 1) % kSlots];
    pthread_mutex_unlock(&lock_);
    return b;
}

void* ReadAhead::read_all(void* self) noexcept
{
    auto& r = *static_cast<ReadAhead*>(self);
    const PassJob& job = r.job_;
    std::uint64_t at = job.in_at;
    for (std::uint64_t k = 0;; ++k) {
        pthread_mutex_lock(&r.lock_);
        // Blocks from taken_ - held on are ready or being written: block k
        // waits for a slot none of them holds.
        while (!r.over_ && k >= r.taken_ - (r.taken_ > 0 ? 1 : 0) + kSlots)
            pthread_cond_wait(&r.changed_, &r.lock_);
        const bool over = r.over_;
        pthread_mutex_unlock(&r.lock_);
        if (over)
            break;
        unsigned char* data = r.slots_[k % kSlots].get();
        const ReadBlock got = read_with_key(job.in, data, kBlockSize, at,
                                            r.cache_neutral_ ? &*r.cache_neutral_ : nullptr,
                                            job.key, job.first + (at - job.in_at));
        at += got.count;
        pthread_mutex_lock(&r.lock_);
        r.blocks_[k % kSlots] = got;
        r.read_ = k + 1;
        pthread_cond_broadcast(&r.changed_);
        pthread_mutex_unlock(&r.lock_);
        if (got.failed || got.count == 0)
            break;
    }
    return nullptr;
}

}  // namespace keyveil
