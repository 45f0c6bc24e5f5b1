// Rewriting a file in place through an unnamed temporary copy, where its
// filesystem can clone extents (btrfs; xfs with reflink).
#pragma once

#include "in_place.h"

#include <optional>

namespace keyveil {

// Writes the transformed bytes into an unnamed temporary file (O_TMPFILE)
// in the file's own directory, its space reserved first, then clones it
// over the file in one step: the inode, mode, owner, links and extended
// attributes stay, and until that step the file is untouched, whatever
// ends the run (a failure, a stop signal, SIGKILL, a crash); the temporary
// file vanishes by itself. Should the final clone fail part-way, a clone of
// the original taken just before it (which costs no data space) is cloned
// back. Needs IN to start at offset 0.
//
// Returns nothing, before any work, where this cannot be done: the
// filesystem cannot clone, the temporary file cannot be made in that
// directory, or there is no room for it. The caller then falls back to
// overwriting.
std::optional<RangeRecord> rewrite_by_clone(const InPlace& job) noexcept;

}  // namespace keyveil
