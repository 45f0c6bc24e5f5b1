// Filling a distinct regular OUT that holds nothing yet.
#pragma once

#include "pass_job.h"

namespace keyveil {

// Writes IN transformed into the empty regular file OUT from its start
// (`job.out_at` 0, positional). For a large IN the blocks are reserved at
// once and the signals of stop_signals.h are caught; whatever ends the run
// early, OUT is left holding a prefix of the right bytes and nothing
// reserved past it.
PassRecord fill_new_file(const PassJob& job) noexcept;

}  // namespace keyveil
