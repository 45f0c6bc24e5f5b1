// Rewriting a file in place through an unnamed temporary copy, where its
// filesystem can clone extents (btrfs; xfs with reflink).
#pragma once

#include "in_place_job.h"
#include "pass_job.h"

#include <optional>

namespace keyveil {

// Writes the transformed bytes (after the file's first `start` bytes,
// unchanged) into an unnamed temporary file (O_TMPFILE) in the file's own
// directory, its space reserved first, then puts them in the file by
// swap_contents (swap_contents.h), which says what each filesystem
// guarantees during that last step. The inode, mode, owner, links and
// extended attributes stay; until that step the file is untouched, whatever
// ends the run (a failure, a stop signal, SIGKILL, a crash), and the
// temporary file vanishes by itself; on return, whatever the outcome, its
// blocks are given back already, so the file shares no extent with it. The
// copy is made from the file as it
// was once marked (freshness.h), before any byte of it was read for the
// copy; a file that another program changed, cut or grew since then is
// left as that program left it, and the run fails (write_out). Outcome ok
// means the new contents are on disk; the record then says how much of
// the file was rewritten.
//
// Returns nothing, before any work, where this cannot be done: the
// filesystem cannot clone, the file is marked no-copy-on-write, no
// directory on the file's filesystem is found (from OUT's path, else from
// /proc), the temporary file cannot be made there, or there is no room for
// it. The caller then falls back to overwriting.
std::optional<PassRecord> rewrite_by_clone(const InPlace& job) noexcept;

}  // namespace keyveil
