// Rewriting a file in place: OUT is the very file IN is, and OUT stands
// where IN starts. Here the tool picks how: through a clone, by
// overwriting, or not at all.
#pragma once

#include "in_place_job.h"
#include "pass_job.h"

namespace keyveil {

// Rewrites the file: through a clone of a transformed copy where the
// filesystem can clone (clone_rewrite.h), else block over block with an
// undo where that needs no new blocks but for holes (overwrite_in_place.h),
// else not at all (write_out, before any byte changes). The caller has
// caught the signals of stop_signals.h and taken the run's turn on the file
// (file_lock.h). On success `written` bytes from `start` were rewritten; a
// failure or a caught signal leaves the file as it was, or as another
// program left it, but for a restore that itself failed and the one case
// swap_contents.h names. What SIGKILL or a crash leaves, and what a cut by
// another program does, is each way's own. What the run's writes take of
// the file's privileges is given back where the process may (privileges.h).
PassRecord rewrite_in_place(const InPlace& job) noexcept;

}  // namespace keyveil
