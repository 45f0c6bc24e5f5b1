// Rewriting a file where it lies, block over block, with an undo.
#pragma once

#include "in_place.h"
#include "veil_file.h"

namespace keyveil {

// Reserves the file's holes (so that a sparse file runs out of space before
// any byte changes), then writes each transformed block over the one it was
// read from. If a read or a write fails, or a stop signal comes (see
// stop_signals.h), before the last block is written, every byte that
// reached the file is read back, transformed again and written back, so the
// file ends as it began; the outcome then names the failure (`stopped` for
// a signal). The caller has made sure the overwrite needs no new blocks
// beyond the holes (see file_space.h).
Outcome overwrite_in_place(const InPlace& job) noexcept;

}  // namespace keyveil
