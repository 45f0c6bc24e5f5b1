/*
 * Transforms a byte range with several threads at once. parallel_pass cuts the range into chunks,
 * and each worker, the calling thread among them, claims the next chunk from a shared counter and
 * carries it block by block from IN to OUT at fixed offsets. The first failure or a stop signal
 * makes the workers leave early, noting how far a broken-off chunk got. The record is completed
 * after the joins, so that a caller can tell which chunks were started and which were cut short.
 */
#include "parallel_pass.h"

#include "block.h"
#include "fd_io.h"
#include "stop_signals.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

namespace keyveil {

namespace {

struct Shared {
    Shared(const ParallelJob& j, std::uint64_t n) noexcept : job(j), chunks(n), end(j.length) {}

    const ParallelJob& job;
    std::uint64_t chunks;
    std::atomic<std::uint64_t> next{0};
    std::atomic<int> failure{static_cast<int>(Outcome::ok)};
    std::atomic<std::uint64_t> end;  // where IN turned out to end, if it shrank
    // Guards the list of partial chunks; the record's other fields are set only once the workers
    // are joined.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    ParallelRecord record;
};

struct Worker {
    Shared* shared;
    unsigned char* block;
};

// Keeps the first failure: the exchange succeeds only while the outcome is still ok.
void fail(Shared& s, Outcome outcome) noexcept
{
    int expected = static_cast<int>(Outcome::ok);
    s.failure.compare_exchange_strong(expected, static_cast<int>(outcome));
}

// Lowers the end to the smallest offset noted: a failed exchange reloads `seen`, so with 40 and 70
// noted in either order, 40 stays.
void note_end(Shared& s, std::uint64_t at) noexcept
{
    std::uint64_t seen = s.end.load();
    while (at < seen && !s.end.compare_exchange_weak(seen, at)) {
    }
}

bool stopping(const Shared& s) noexcept
{
    return s.failure.load(std::memory_order_relaxed) != static_cast<int>(Outcome::ok) ||
           stop_requested() != 0;
}

// Transforms one chunk; returns the bytes of it that reached OUT, which is
// all of it unless the pass must end.
std::uint64_t do_chunk(Shared& s, unsigned char* block, std::uint64_t chunk) noexcept
{
    const ParallelJob& job = s.job;
    const std::uint64_t start = chunk * kChunkSize;
    const std::uint64_t end = job.length - start < kChunkSize ? job.length : start + kChunkSize;
    for (std::uint64_t at = start; at < end;) {
        if (stopping(s))
            return at - start;
        const auto n = static_cast<std::size_t>(end - at < kBlockSize ? end - at : kBlockSize);
        // A short read with errno still 0 is taken as the end of the file, not as a failure.
        errno = 0;
        const std::size_t got = pread_full(job.in, block, n, static_cast<off_t>(job.in_base + at));
        if (got != n && errno != 0) {
            fail(s, Outcome::read_in);
            return at - start;
        }
        // The key position follows from the offset alone, so chunks can be done in any order: with
        // a 7-byte key, offset 16 starts at key byte 2.
        apply_key(block, got, job.key, static_cast<std::size_t>(at % job.key.size()));
        const std::size_t put = pwrite_all(job.out, block, got, static_cast<off_t>(job.out_base + at));
        if (put != got) {
            fail(s, Outcome::write_out);
            return at - start + put;
        }
        if (got != n) {
            // The file shrank since it was measured: it ends here, and
            // this chunk is complete as far as it goes.
            note_end(s, at + got);
            return end - start;
        }
        at += n;
    }
    return end - start;
}

void* work(void* arg) noexcept
{
    auto* w = static_cast<Worker*>(arg);
    Shared& s = *w->shared;
    for (;;) {
        if (stopping(s))
            break;
        // A worker that finds no chunk left has still advanced the counter, so it can pass
        // `chunks`; parallel_pass caps it for `started`.
        const std::uint64_t chunk = s.next.fetch_add(1);
        if (chunk >= s.chunks)
            break;
        const std::uint64_t length = s.job.length - chunk * kChunkSize;
        const std::uint64_t full = length < kChunkSize ? length : kChunkSize;
        const std::uint64_t written = do_chunk(s, w->block, chunk);
        // The worker leaves after a chunk cut short, so it adds at most one entry.
        if (written != full) {
            pthread_mutex_lock(&s.lock);
            s.record.partial[s.record.partial_count++] = {chunk, written};
            pthread_mutex_unlock(&s.lock);
            break;
        }
    }
    return nullptr;
}

}  // namespace

unsigned parallel_threads() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int cores = CPU_COUNT(&set);
    return cores < 1 ? 1 : cores > static_cast<int>(kMaxThreads) ? kMaxThreads : static_cast<unsigned>(cores);
}

std::uint64_t ParallelRecord::complete_prefix(std::uint64_t job_length) const noexcept
{
    // Chunks are claimed in order, so none below the lowest partial one was broken off: with 5
    // started and 3 and 4 partial, the prefix is 3 chunks.
    std::uint64_t first_gap = started;
    for (unsigned i = 0; i < partial_count; ++i)
        if (partial[i].chunk < first_gap)
            first_gap = partial[i].chunk;
    const std::uint64_t prefix = first_gap * kChunkSize;
    return prefix < job_length ? prefix : job_length;
}

std::uint64_t parallel_length(int in, std::uint64_t from) noexcept
{
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // `size < from` is tested first, since the unsigned difference would wrap.
    if (size < from || size - from < kParallelThreshold || parallel_threads() < 2)
        return 0;
    return size - from;
}

ParallelRecord parallel_pass(const ParallelJob& job) noexcept
{
    const unsigned threads = parallel_threads();
    Shared s(job, (job.length + kChunkSize - 1) / kChunkSize);
    Block blocks[kMaxThreads];
    Worker workers[kMaxThreads];
    workers[0] = {&s, job.block};
    unsigned count = 1;
    for (; count < threads; ++count) {
        blocks[count] = allocate_block();
        if (!blocks[count])
            break;
        workers[count] = {&s, blocks[count].get()};
    }

    // Small stacks: the workers need little, and memory stays bounded.
    pthread_attr_t attr;
    const bool have_attr = ::pthread_attr_init(&attr) == 0;
    if (have_attr)
        (void)::pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t ids[kMaxThreads];
    unsigned running = 0;
    for (unsigned i = 1; i < count; ++i) {
        if (::pthread_create(&ids[running], have_attr ? &attr : nullptr, work, &workers[i]) != 0)
            break;  // fewer threads do the same work
        ++running;
    }
    work(&workers[0]);
    // The workers use `s` and `blocks` on this stack, so they must end before the function
    // returns.
    for (unsigned i = 0; i < running; ++i)
        ::pthread_join(ids[i], nullptr);
    if (have_attr)
        ::pthread_attr_destroy(&attr);

    s.record.in_length = s.end.load();
    const std::uint64_t taken = s.next.load();
    s.record.started = taken < s.chunks ? taken : s.chunks;
    s.record.outcome = static_cast<Outcome>(s.failure.load());
    // A signal that comes once every chunk is finished changes nothing: the pass stays ok.
    if (s.record.outcome == Outcome::ok && stop_requested() != 0 &&
        (s.record.partial_count > 0 || s.record.started < s.chunks))
        s.record.outcome = Outcome::stopped;
    return s.record;
}

}  // namespace keyveil
