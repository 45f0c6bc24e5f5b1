#include "relay.h"

#include "block.h"
#include "helper_thread.h"
#include "read_block.h"
#include "stop_signals.h"
#include "write_block.h"

#include <atomic>
#include <ctime>
#include <pthread.h>

namespace keyveil {

namespace {

// The caller and one more (pass.cpp says why).
constexpr unsigned kMaxThreads = 2;

// Block 0 is the caller's first block; block k > 0 is IN's (k - 1)th
// kBlockSize block from job.in_at. All but the record is under `lock`; the
// record belongs to the thread whose turn it is.
struct Relay {
    Relay(const PassJob& j, std::uint64_t length) noexcept : job(j), expected(length) {}

    const PassJob& job;
    std::uint64_t expected;  // IN's bytes from job.in_at, as it was measured
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t turn_passed = PTHREAD_COND_INITIALIZER;
    std::uint64_t claimed = 1;  // blocks handed out so far
    // Changed under `lock`, and also watched without it. The turn is kept
    // in its low 32 bits, which tell a waiter its turn (at most one block
    // away) and stay lock-free on every architecture.
    std::atomic<std::uint32_t> turn{0};  // the block whose write comes next
    std::atomic<bool> over{false};       // nothing more is written
    PassRecord record;
};

struct Worker {
    Relay* relay;
    unsigned char* block;
    bool has_first;  // holds block 0
};

// How long a thread watches for its turn before it sleeps. Where idle
// cores halt (a virtual machine's, without polling), waking a sleeping
// thread waits for the host to run its core again, twice a block, and
// that can take all that the relay gains (docs/performance.md). A turn
// mostly comes within a block's write; one that is further off (a slow
// device, a core shared with other work) is slept for.
constexpr long kWatchNs = 50'000;

void relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Whether the turn `mine` (a block's low 32 bits) has come or the pass
// is over. The turn is passed after the record and `over`, so a waiter
// that sees it sees them too.
bool turn_came(const Relay& r, std::uint32_t mine) noexcept
{
    return r.turn.load(std::memory_order_acquire) == mine || r.over.load(std::memory_order_acquire);
}

// turn_came(), watching up to kWatchNs for it.
bool watch_for_turn(const Relay& r, std::uint32_t mine) noexcept
{
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (turn_came(r, mine))
                return true;
            relax();
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) >=
            kWatchNs)
            return false;
    }
}

// Waits for block k's turn. False if the pass is over meanwhile.
bool await_turn(Relay& r, std::uint64_t k) noexcept
{
    const auto mine = static_cast<std::uint32_t>(k);
    if (!watch_for_turn(r, mine)) {
        pthread_mutex_lock(&r.lock);
        while (!turn_came(r, mine))
            pthread_cond_wait(&r.turn_passed, &r.lock);
        pthread_mutex_unlock(&r.lock);
    }
    return !r.over.load(std::memory_order_acquire);
}

void pass_turn(Relay& r, bool go_on) noexcept
{
    pthread_mutex_lock(&r.lock);
    if (!go_on)
        r.over.store(true, std::memory_order_release);
    r.turn.fetch_add(1, std::memory_order_release);
    pthread_cond_broadcast(&r.turn_passed);
    pthread_mutex_unlock(&r.lock);
}

void* work(void* arg) noexcept
{
    auto& w = *static_cast<Worker*>(arg);
    Relay& r = *w.relay;
    const PassJob& job = r.job;
    for (;;) {
        std::uint64_t k = 0;
        ReadBlock got;
        bool has_turn = false;
        if (w.has_first) {
            w.has_first = false;
            got.count = job.first;
            apply_key(w.block, got.count, job.key, 0);
        } else {
            pthread_mutex_lock(&r.lock);
            const bool over = r.over.load(std::memory_order_relaxed);
            k = r.claimed++;
            pthread_mutex_unlock(&r.lock);
            if (over)
                break;
            const std::uint64_t offset = (k - 1) * kBlockSize;
            // Past where IN was measured to end, reads go one at a time:
            // the one that finds the end is then the last one made.
            has_turn = offset >= r.expected;
            if (has_turn && !await_turn(r, k))
                break;
            got = read_with_key(job.in, w.block, kBlockSize, job.in_at + offset, nullptr, job.key,
                                job.first + offset);
        }
        if (!has_turn && !await_turn(r, k))
            break;
        // The same order of checks as the single stream (stream.cpp).
        bool go_on = false;
        if (got.failed) {
            r.record.outcome = Outcome::read_in;
        } else if (got.count > 0) {
            if (stop_requested() != 0) {
                r.record.outcome = Outcome::stopped;
            } else {
                r.record.read += got.count;
                // A short block is IN's end: what lies past it is not read.
                go_on = write_block(job, r.record, w.block, got.count) &&
                        (k == 0 || got.count == kBlockSize);
            }
        }
        pass_turn(r, go_on);
    }
    return nullptr;
}

}  // namespace

PassRecord relay_pass(const PassJob& job, unsigned threads, std::uint64_t expected) noexcept
{
    Relay relay(job, expected);
    Block blocks[kMaxThreads];
    Worker workers[kMaxThreads];
    workers[0] = {&relay, job.block, true};
    unsigned count = 1;
    for (; count < threads && count < kMaxThreads; ++count) {
        blocks[count] = allocate_block();
        if (!blocks[count])
            break;
        workers[count] = {&relay, blocks[count].get(), false};
    }
    pthread_t ids[kMaxThreads];
    unsigned running = 0;
    for (unsigned i = 1; i < count; ++i) {
        if (!start_small_thread(ids[running], work, &workers[i], false))
            break;  // fewer threads do the same work
        ++running;
    }
    work(&workers[0]);
    for (unsigned i = 0; i < running; ++i)
        ::pthread_join(ids[i], nullptr);
    return relay.record;
}

}  // namespace keyveil
