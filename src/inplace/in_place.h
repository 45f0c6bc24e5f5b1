// Rewriting a file in place: OUT is the very file IN is, and OUT stands
// where IN starts. Here the tool picks how: through a clone, by
// overwriting, or not at all.
#pragma once

#include "in_place_job.h"
#include "pass_job.h"

namespace keyveil {

// Rewrites the file, put back as it was on a failure or a caught signal
// (what SIGKILL or a crash leaves is each way's own: clone_rewrite.h,
// overwrite_in_place.h), the caller having caught the signals
// of stop_signals.h for it (and taken the run's turn on the file,
// file_lock.h): through a clone of a transformed copy where the
// filesystem can clone (clone_rewrite.h), else block over block with an
// undo (overwrite_in_place.h) where that needs no new blocks but for
// holes; otherwise it is refused (write_out) before any byte changes. On
// success `written` bytes from `start` were rewritten; on any other
// outcome the file is as it was (but for a restore that itself failed).
PassRecord rewrite_in_place(const InPlace& job) noexcept;

}  // namespace keyveil
