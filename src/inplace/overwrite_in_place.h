// Rewriting a file where it lies, block over block, with an undo.
#pragma once

#include "in_place_job.h"
#include "pass_job.h"

namespace keyveil {

// Reserves the file's holes, so that a sparse file runs out of space before
// any byte changes (write_out, the file untouched), then writes each
// transformed block over the one it was read from. If a read or a write
// fails, or a signal is caught, before the last block is written, every
// byte that reached the file is read back, transformed again and written
// back, and the holes' blocks are given back, so the file ends as it began.
// If another process cuts the file short meanwhile, it ends there,
// rewritten (or put back) up to its new end; a cut that lands between a
// write's size check and that write cannot be told from one just after it,
// and leaves the file ending where that write ended. The caller has made
// sure the overwrite needs no new blocks beyond the holes
// (in_place_path.h).
PassRecord overwrite_in_place(const InPlace& job) noexcept;

}  // namespace keyveil
