// The single stream: the writer moves every block itself, in order, with
// IN read by itself or by one thread ahead of it.
#pragma once

#include "pass_job.h"

namespace keyveil {

// How the stream treats the page cache: `pass_through` lets go of the pages
// of IN it reads in (page_cache.h); `hand_back` hands back OUT's written
// pages behind the writer (write_behind.h).
struct CacheCare {
    bool pass_through = false;
    bool hand_back = false;
};

// The pass of run_pass() by one stream: the caller's first block as read,
// then each later block of IN read, transformed and written at the end of
// what OUT holds. The stop check comes after each read, so that a signal
// during the last write finds the end next and the run ends complete.
PassRecord stream(const PassJob& job, CacheCare care = {}) noexcept;

// The same, with a positional IN read by a thread of its own ahead of the
// writer (read_ahead.h); by the writer itself where no thread can be had.
PassRecord stream_read_ahead(const PassJob& job, CacheCare care) noexcept;

}  // namespace keyveil
