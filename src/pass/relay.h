// Several threads over one large regular IN, with OUT still written
// strictly in order: each thread reads the next block with pread and
// applies the key in a block of its own, then writes it when its turn
// comes. Reading and XOR overlap the write of the block before, each block
// stays in the cache of the core that read it, and one write at a time
// means nobody spins on the file's write lock.
#pragma once

#include "pass_job.h"

#include <cstdint>

namespace keyveil {

// The pass of run_pass(), for a positional IN that held `expected` bytes
// from job.in_at when measured, by `threads` threads (the caller's among
// them); where threads or blocks cannot be had, fewer do the same work.
// The caller's block is the first block, as read.
PassRecord relay_pass(const PassJob& job, unsigned threads, std::uint64_t expected) noexcept;

}  // namespace keyveil
