// Several threads over one large regular file: each takes the next chunk,
// reads it with pread, transforms it and writes it with pwrite, through a
// page-aligned block of its own. One thread cannot XOR and copy faster than
// dd copies; several can.
#pragma once

#include "apply_key.h"
#include "veil_file.h"

#include <cstddef>
#include <cstdint>

namespace keyveil {

// Files at least this long go through the parallel pass; shorter ones keep
// the single stream, whose start-up costs less.
inline constexpr std::uint64_t kParallelThreshold = 16 * 1024 * 1024;
// Each thread takes this much at a time.
inline constexpr std::size_t kChunkSize = 4 * kBlockSize;
// More threads than this stop helping: the copies into and out of the page
// cache, not the XOR, are then what limits.
inline constexpr unsigned kMaxThreads = 4;

// How many threads a pass over a large file uses: the cores this process
// may run on, at most kMaxThreads.
unsigned parallel_threads() noexcept;

struct ParallelJob {
    int in;                  // read with pread from in_base on
    std::uint64_t in_base;
    int out;                 // written with pwrite from out_base on
    std::uint64_t out_base;
    std::uint64_t length;    // bytes to transform; byte j meets key position j mod k
    const Key& key;
    unsigned char* block;    // the caller's block, for the caller's own share
};

// The bytes of IN from offset `from` on, if IN is a regular file large
// enough for a parallel pass and more than one core may run it; else 0.
std::uint64_t parallel_length(int in, std::uint64_t from) noexcept;

// What a pass left behind when it ended early, in bounded memory: every
// chunk before `started` was taken by some thread, and all of them reached
// OUT whole except the few listed in `partial`, each with the bytes of it
// that did reach OUT (from its start).
struct ParallelRecord {
    struct Partial {
        std::uint64_t chunk;
        std::uint64_t written;
    };
    Outcome outcome = Outcome::ok;  // the first failure any thread met, or `stopped`
    std::uint64_t in_length = 0;    // bytes IN held: the job's length, or less if it shrank
    std::uint64_t started = 0;      // chunks taken
    Partial partial[kMaxThreads] = {};
    unsigned partial_count = 0;

    // Bytes from the start known to be complete in OUT: up to the first
    // chunk that is partial or was never taken.
    std::uint64_t complete_prefix(std::uint64_t job_length) const noexcept;

    // Calls step(offset, length) for every range (relative to the bases)
    // that reached OUT, in order.
    template <typename Step>
    void for_each_written(std::uint64_t job_length, Step step) const noexcept;
};

// Runs the pass with parallel_threads() threads, the caller's among them.
// Every thread stops between blocks once a stop signal was caught (only an
// in-place rewrite catches them; see stop_signals.h).
// An IN that turns out shorter than `length` (it shrank) ends the pass
// there as its end of file; `record.in_length` says where. Where blocks or
// threads cannot be had, fewer threads do the same work.
ParallelRecord parallel_pass(const ParallelJob& job) noexcept;

template <typename Step>
void ParallelRecord::for_each_written(std::uint64_t job_length, Step step) const noexcept
{
    for (std::uint64_t chunk = 0; chunk < started; ++chunk) {
        const std::uint64_t at = chunk * kChunkSize;
        std::uint64_t n = job_length - at < kChunkSize ? job_length - at : kChunkSize;
        for (unsigned i = 0; i < partial_count; ++i)
            if (partial[i].chunk == chunk)
                n = partial[i].written;
        if (n > 0)
            step(at, n);
    }
}

}  // namespace keyveil
