/*
 * Runs a ring of block buffers between reader threads and one writer. Readers claim rising block
 * numbers under lock_, read and transform outside it, then mark the slot ready; next() hands
 * blocks out by number and frees the previous one for a later claim. The threads use this object
 * and the key by pointer, so both must outlive the join in halt().
 */
#include "read_ahead.h"

#include "fd_io.h"

namespace keyveil {

bool ReadAhead::start(int in, std::uint64_t at, const Key& key, std::uint64_t done,
                      unsigned readers, unsigned char* spare) noexcept
{
    // The caller's block counts as block 0, taken by the writer and given
    // back with its first call of next(); IN's blocks are 1, 2, ...
    blocks_[0] = spare;
    for (unsigned i = 1; i < kSlots; ++i) {
        owned_[i - 1] = allocate_block();
        if (!owned_[i - 1])
            return false;
        blocks_[i] = owned_[i - 1].get();
    }
    // Block 0 starts out claimed and taken but not released, so the first next() gives back the
    // spare.
    claimed_ = 1;
    taken_ = 1;
    in_ = in;
    at_ = at;
    done_ = done;
    key_ = &key;
    // Small stacks: the readers need little, and memory stays bounded.
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0)
        return false;
    (void)::pthread_attr_setstacksize(&attr, 64 * 1024);
    const unsigned wanted = readers < kMaxReaders ? readers : kMaxReaders;
    // Fewer threads than asked do the same work.
    while (running_ < wanted && ::pthread_create(&threads_[running_], &attr, run, this) == 0)
        ++running_;
    ::pthread_attr_destroy(&attr);
    return running_ > 0;
}

void* ReadAhead::run(void* self) noexcept
{
    static_cast<ReadAhead*>(self)->read_all();
    return nullptr;
}

void ReadAhead::read_all() noexcept
{
    pthread_mutex_lock(&lock_);
    for (;;) {
        // With claimed_ 4 and released_ 0, block 4 would land in slot 0, still held by the writer.
        while (!halting_ && !ended_ && claimed_ - released_ == kSlots)
            pthread_cond_wait(&free_, &lock_);
        if (halting_ || ended_)
            break;
        const std::uint64_t k = claimed_++;
        pthread_mutex_unlock(&lock_);

        const unsigned slot = static_cast<unsigned>(k % kSlots);
        unsigned char* data = blocks_[slot];
        // Block 5 uses slot 1 and starts 4 * kBlockSize past at_.
        const std::uint64_t offset = (k - 1) * kBlockSize;
        const Transfer got = pread_full(in_, data, kBlockSize, at_ + offset);
        apply_key(data, got.count, *key_, key_->position(done_ + offset));

        pthread_mutex_lock(&lock_);
        slots_[slot] = {data, got.count, got.failed};
        ready_slot_[slot] = true;
        // Lower blocks are already claimed and still get finished, so next() can reach this one.
        if (got.count < kBlockSize || got.failed)
            ended_ = true;
        pthread_cond_signal(&ready_);
    }
    pthread_mutex_unlock(&lock_);
}

ReadBlock ReadAhead::next() noexcept
{
    pthread_mutex_lock(&lock_);
    if (released_ < taken_) {
        ready_slot_[released_ % kSlots] = false;
        ++released_;
        pthread_cond_signal(&free_);
    }
    ReadBlock block;
    if (!finished_) {
        const auto slot = static_cast<unsigned>(taken_ % kSlots);
        // Two readers may finish out of order, so the wait is for this block's own slot.
        while (!ready_slot_[slot])
            pthread_cond_wait(&ready_, &lock_);
        block = slots_[slot];
        ++taken_;
        finished_ = block.count < kBlockSize || block.failed;
    }
    pthread_mutex_unlock(&lock_);
    return block;
}

void ReadAhead::halt() noexcept
{
    if (running_ == 0)
        return;
    pthread_mutex_lock(&lock_);
    halting_ = true;
    pthread_cond_broadcast(&free_);
    // Released before joining, since a reader needs the lock to see halting_ and leave.
    pthread_mutex_unlock(&lock_);
    for (unsigned i = 0; i < running_; ++i)
        ::pthread_join(threads_[i], nullptr);
    running_ = 0;
}

}  // namespace keyveil
