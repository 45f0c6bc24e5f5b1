#include "read_ahead.h"

#include "fd_io.h"

namespace keyveil {

bool ReadAhead::start(int in, std::uint64_t at, const Key& key, std::uint64_t done) noexcept
{
    for (auto& block : blocks_) {
        block = allocate_block();
        if (!block)
            return false;
    }
    in_ = in;
    at_ = at;
    done_ = done;
    key_ = &key;
    // A small stack: the reader needs little, and memory stays bounded.
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0)
        return false;
    (void)::pthread_attr_setstacksize(&attr, 64 * 1024);
    running_ = ::pthread_create(&thread_, &attr, run, this) == 0;
    ::pthread_attr_destroy(&attr);
    return running_;
}

void* ReadAhead::run(void* self) noexcept
{
    static_cast<ReadAhead*>(self)->read_all();
    return nullptr;
}

void ReadAhead::read_all() noexcept
{
    for (unsigned slot = 0;; slot = (slot + 1) % kSlots) {
        pthread_mutex_lock(&lock_);
        while (filled_ + (holding_ ? 1 : 0) == kSlots && !halting_)
            pthread_cond_wait(&free_, &lock_);
        const bool halting = halting_;
        pthread_mutex_unlock(&lock_);
        if (halting)
            return;

        unsigned char* data = blocks_[slot].get();
        const Transfer got = pread_full(in_, data, kBlockSize, at_);
        apply_key(data, got.count, *key_, key_->position(done_));
        at_ += got.count;
        done_ += got.count;

        pthread_mutex_lock(&lock_);
        slots_[slot] = {data, got.count, got.failed};
        ++filled_;
        pthread_cond_signal(&ready_);
        pthread_mutex_unlock(&lock_);
        if (got.count == 0 || got.failed)
            return;
    }
}

ReadBlock ReadAhead::next() noexcept
{
    pthread_mutex_lock(&lock_);
    if (holding_) {
        holding_ = false;
        pthread_cond_signal(&free_);
    }
    while (filled_ == 0)
        pthread_cond_wait(&ready_, &lock_);
    const ReadBlock block = slots_[taken_];
    taken_ = (taken_ + 1) % kSlots;
    --filled_;
    holding_ = true;
    pthread_mutex_unlock(&lock_);
    return block;
}

void ReadAhead::halt() noexcept
{
    if (!running_)
        return;
    pthread_mutex_lock(&lock_);
    halting_ = true;
    pthread_cond_broadcast(&free_);
    pthread_mutex_unlock(&lock_);
    ::pthread_join(thread_, nullptr);
    running_ = false;
}

}  // namespace keyveil
