// A reader thread a few blocks ahead of the writer: it reads a regular IN
// in order with pread and applies the key, so that the copy out of the page
// cache and the XOR overlap the copy into it. One writer, in order, means
// one file lock holder and nothing written out of order.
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

    // Starts reading IN at `at`; its first byte meets key position
    // key.position(done). False, with nothing started, where the blocks or
    // the thread cannot be had: the caller then reads by itself.
    bool start(int in, std::uint64_t at, const Key& key, std::uint64_t done) noexcept;

    // The next block in order, waiting for it; the one returned before is
    // given back to the reader. After a block with count 0 or failed, no
    // more must be asked for.
    ReadBlock next() noexcept;

    // Stops the reader and waits for it; reading ahead that was not taken
    // is dropped. Safe to call twice.
    void halt() noexcept;

private:
    static constexpr unsigned kSlots = 4;
    static void* run(void* self) noexcept;
    void read_all() noexcept;

    int in_ = -1;
    std::uint64_t at_ = 0;
    std::uint64_t done_ = 0;
    const Key* key_ = nullptr;

    Block blocks_[kSlots];
    ReadBlock slots_[kSlots];
    unsigned filled_ = 0;     // slots the writer has not taken yet, under lock_
    unsigned taken_ = 0;      // the writer's next slot
    bool holding_ = false;    // the writer holds slot taken_ - 1
    bool halting_ = false;

    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ready_ = PTHREAD_COND_INITIALIZER;   // a slot was filled
    pthread_cond_t free_ = PTHREAD_COND_INITIALIZER;    // a slot was given back
    pthread_t thread_{};
    bool running_ = false;
};

}  // namespace keyveil
