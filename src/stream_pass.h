// Writing OUT from IN front to back: the single stream, and, for an empty
// regular OUT, the parallel pass over a large IN ahead of it.
#pragma once

#include "apply_key.h"
#include "veil_file.h"

#include <cstdint>
#include <sys/types.h>

namespace keyveil {

// Transforms and writes the `got` bytes in `block` and every block read
// from IN after them, at OUT's position; `done` bytes of IN came before the
// block in hand, which fixes the key position. Ends `stopped` between
// blocks if a stop signal was caught (only an in-place rewrite catches
// them; see stop_signals.h).
Outcome stream_pass(int in, int out, unsigned char* block, ssize_t got, const Key& key,
                    std::uint64_t done = 0) noexcept;

// Fills a regular OUT that stands at `at` and holds nothing past it (an
// empty file, from its start, unless the caller put bytes before `at`) with
// IN transformed from where IN stood before the `got` bytes in `block` were
// read: by several threads where IN is a large regular file, else as a
// stream. On a failure OUT holds a prefix of the right bytes, as a stream
// would leave it.
Outcome fill_empty_file(int in, int out, unsigned char* block, ssize_t got, const Key& key,
                        std::uint64_t at = 0) noexcept;

}  // namespace keyveil
