// What every pass is given and what it gives back: the types that the
// pass's policy and its ways of moving blocks share, with no code.
#pragma once

#include "apply_key.h"
#include "outcome.h"

#include <cstddef>
#include <cstdint>

namespace keyveil {

// Built with designated initialisers. A flag or offset left out is off
// (false, 0). `in`, `out`, `block` and `first` have no default: one left
// out is 0, and descriptor 0 reads as a valid IN or OUT, so every caller
// names all four (and `key`, which the compiler insists on).
struct PassJob {
    int in;
    bool in_positional = false;   // a regular IN: every later block read with pread from in_at
    std::uint64_t in_at = 0;      // IN's offset just past the `first` bytes already read
    std::uint64_t in_length = 0;  // positional IN: its bytes from in_at when the run measured
                                  // it, which picks the pass; the pass reads to IN's real end
    int out;
    // written with pwrite from out_at; else with write where OUT stands
    bool out_positional = false;
    std::uint64_t out_at = 0;
    bool bounded_by_size = false;  // OUT is IN: no write goes past where the file now ends
    unsigned char* block;  // the caller's kBlockSize block, holding IN's first `first` bytes
    std::size_t first;
    const Key& key;
};

// What a pass did, in bounded memory: OUT is written strictly in order, so
// what reached it is always one prefix.
struct PassRecord {
    Outcome outcome = Outcome::ok;  // ok, read_in, write_out, or stopped by a signal
    std::uint64_t read = 0;         // bytes of IN taken, from its first: where IN ended, on success
    std::uint64_t written = 0;  // bytes that reached OUT from out_at, a write cut short included
    bool shrank = false;        // bounded_by_size only: the file got shorter than what had been
                                // read; it ends at out_at + written, and the pass ended there
};

}  // namespace keyveil
