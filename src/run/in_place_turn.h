// A rewrite in place waits for its turn on the file, then takes again what
// it had read of it.
#pragma once

#include "file_lock.h"
#include "outcome.h"
#include "target.h"

#include <cstddef>

namespace keyveil {

// Before a rewrite in place (`target` in_place): catches the signals of
// stop_signals.h, waits for the run's turn on the file (file_lock.h), then
// takes again what another run may have changed meanwhile, since the first
// block was read before OUT was known to be IN: the target, from where a
// shell's descriptors stand (whoever else holds them may have moved them),
// the first block into `block`, and the file's end. `first` is then what
// the block holds now; 0 means nothing lies at or past IN's start.
// `read_first` is what the first read took from IN's descriptor. Returns
// ok if the target is still in place; stopped if a stop signal ended the
// wait, with the file untouched; else the failure naming the file at fault
// (OUT's, where the target is in place no more).
Outcome take_turn(FileLock& lock, Target& target, int in, int out, const char* out_path,
                  bool out_from_shell, std::size_t read_first, unsigned char* block,
                  std::size_t& first) noexcept;

}  // namespace keyveil
