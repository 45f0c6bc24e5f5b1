// Two threads over one large regular IN, taking turns at OUT.
#pragma once

#include "pass_job.h"

#include <cstdint>

namespace keyveil {

// The pass of run_pass(), with its promises, for a positional IN that
// held `expected` bytes from job.in_at when measured, by `threads`
// threads (two at most), the caller's among them: each reads and
// transforms blocks of its own, and OUT still gets them strictly in order,
// one write at a time. Where a thread or its block cannot be had, fewer do
// the same work. The others keep the caller's signal mask and check for
// stop signals as it does.
PassRecord relay_pass(const PassJob& job, unsigned threads, std::uint64_t expected) noexcept;

}  // namespace keyveil
