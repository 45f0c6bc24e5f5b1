// The single stream: one writer takes every block in order, IN read by the
// writer itself or by one thread ahead of it.
#pragma once

#include "pass_job.h"

namespace keyveil {

// How the stream treats the page cache: `pass_through` lets go of the pages
// of IN it reads in (cache_neutral_reader.h); `hand_back` hands back OUT's written
// pages behind the writer (written_page_hand_back.h).
struct CacheCare {
    bool pass_through = false;
    bool hand_back = false;
};

// The pass of run_pass(), with its promises, on the calling thread alone,
// the page cache treated as `care` says.
PassRecord stream(const PassJob& job, CacheCare care = {}) noexcept;

// The same, with a positional IN read by a thread of its own ahead of the
// writer (read_ahead.h), or by the writer itself where no thread or no
// blocks for it can be had.
PassRecord stream_read_ahead(const PassJob& job, CacheCare care) noexcept;

}  // namespace keyveil
