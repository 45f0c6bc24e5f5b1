// The one pass every target uses: IN's bytes from a start, transformed
// with the key from position 0, written to OUT in order from a start.
#pragma once

#include "pass_job.h"

#include <cstddef>
#include <cstdint>

namespace keyveil {

// Reads IN to its end (whatever size it reported: a file that grows is
// followed, one that shrinks ends there), applies the key and writes OUT.
// Where IN is a regular file in memory with kThreadsFrom bytes (pass.cpp) or
// more to go and more than one core may run the process, two threads share
// the work (relay.h), still writing strictly in order; else one
// stream does it; where IN is mostly on the disk, one stream always, which
// into a distinct OUT lets go of the pages it reads in (page_cache.h), and
// of those it writes where IN is large beside memory (write_behind.h).
// Between blocks it ends `stopped` once a signal was caught (see
// stop_signals.h): a signal during the very last write lets it finish.
// Putting back or cutting back is the caller's, from the record.
PassRecord run_pass(const PassJob& job) noexcept;

}  // namespace keyveil
