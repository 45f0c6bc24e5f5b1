// Reader threads a few blocks ahead of the writer: they read a regular IN
// with pread, each the next block not yet taken, and apply the key, so that
// the copies out of the page cache and the XOR overlap the copy into it.
// The one writer takes the blocks strictly in order: one holder of the
// file's write lock, and nothing written out of order.
#pragma once

#include "apply_key.h"
#include "block.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace keyveil {

// A block the reader has transformed, in file order.
struct ReadBlock {
    const unsigned char* data = nullptr;
    std::size_t count = 0;  // 0 at the end of IN
    bool failed = false;    // the read failed: nothing more comes
};

class ReadAhead {
public:
    ReadAhead() noexcept = default;
    ~ReadAhead() { halt(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts `readers` threads (1 or 2) reading IN from `at` on; its byte
    // there meets key position key.position(done). `spare` is the caller's
    // block, which it writes before it first calls next(): the readers
    // take it from then on. False, with nothing started, where the blocks
    // or the first thread cannot be had: the caller then reads by itself.
    bool start(int in, std::uint64_t at, const Key& key, std::uint64_t done, unsigned readers,
               unsigned char* spare) noexcept;

    // The next block in order, waiting for it; the one returned before is
    // given back to the readers. After a block shorter than kBlockSize
    // (the end of IN) or a failed one, every later call returns count 0.
    ReadBlock next() noexcept;

    // Stops the readers and waits for them; reading ahead that was not
    // taken is dropped. Safe to call twice.
    void halt() noexcept;

private:
    static constexpr unsigned kSlots = 4;
    static constexpr unsigned kMaxReaders = 2;
    static void* run(void* self) noexcept;
    void read_all() noexcept;

    int in_ = -1;
    std::uint64_t at_ = 0;    // IN's offset of block 0
    std::uint64_t done_ = 0;  // key offset of block 0
    const Key* key_ = nullptr;

    // Block k lives in slot k % kSlots from its claim until the writer gives
    // it back; block k > 0 is IN's (k - 1)th from `at_`. All below is under
    // lock_.
    Block owned_[kSlots - 1];
    unsigned char* blocks_[kSlots] = {};  // the caller's, then the owned ones
    ReadBlock slots_[kSlots];
    bool ready_slot_[kSlots] = {};
    std::uint64_t claimed_ = 0;   // blocks claimed by readers
    std::uint64_t taken_ = 0;     // blocks taken by the writer
    std::uint64_t released_ = 0;  // blocks given back by the writer
    bool ended_ = false;          // a reader met the end or a failure: claim no more
    bool finished_ = false;       // the writer took the last block
    bool halting_ = false;

    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ready_ = PTHREAD_COND_INITIALIZER;  // a block was read
    pthread_cond_t free_ = PTHREAD_COND_INITIALIZER;   // a slot was given back
    pthread_t threads_[kMaxReaders]{};
    unsigned running_ = 0;
};

}  // namespace keyveil
