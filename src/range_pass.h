// The one pass every target uses: IN's bytes from a start, transformed
// with the key from position 0, written to OUT in order from a start.
#pragma once

#include "apply_key.h"
#include "outcome.h"

#include <cstddef>
#include <cstdint>

namespace keyveil {

struct RangeJob {
    int in;
    bool in_positional;      // a regular IN: every later block read with pread from in_at
    std::uint64_t in_at;     // IN's offset just past the `first` bytes already read
    int out;
    bool out_positional;     // written with pwrite from out_at; else with write where OUT stands
    std::uint64_t out_at;
    bool watch_size;         // OUT is IN: no write goes past where the file now ends
    unsigned char* block;    // the caller's kBlockSize block, holding IN's first `first` bytes
    std::size_t first;
    const Key& key;
};

// What a pass did, in bounded memory: OUT is written strictly in order, so
// what reached it is always one prefix.
struct RangeRecord {
    Outcome outcome = Outcome::ok;  // ok, read_in, write_out, or stopped by a signal
    std::uint64_t read = 0;         // bytes of IN taken, from its first: where IN ended, on success
    std::uint64_t written = 0;      // bytes that reached OUT from out_at, a write cut short included
    bool shrank = false;            // watch_size only: the file got shorter than what had been
                                    // read; it ends at out_at + written, and the pass ended there
};

// Reads IN to its end (whatever size it reported: a file that grows is
// followed, one that shrinks ends there), applies the key and writes OUT.
// Where IN is a regular file in memory with kParallelThreshold bytes or
// more to go and more than one core may run the process, two threads share
// the work (relay_pass.h), still writing strictly in order; else one
// stream does it; where IN is mostly on the disk, one stream always, which
// into a distinct OUT lets go of the pages it reads in (page_cache.h), and
// of those it writes where IN is large beside memory (write_behind.h).
// Between blocks it ends `stopped` once a signal was caught (see
// stop_signals.h): a signal during the very last write lets it finish.
// Putting back or cutting back is the caller's, from the record.
RangeRecord range_pass(const RangeJob& job) noexcept;

// From this many bytes on, a regular IN in memory is shared by two threads.
inline constexpr std::uint64_t kParallelThreshold = 16 * 1024 * 1024;

// The bytes a regular IN holds from `from` on, or 0 if it is not a regular
// file or cannot say.
std::uint64_t regular_length(int in, std::uint64_t from) noexcept;

}  // namespace keyveil
