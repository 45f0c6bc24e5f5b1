// One pass over a file: read IN block by block, transform, write OUT.
#pragma once

#include "apply_key.h"

namespace keyveil {

// How a pass ended. Each failure names the step and so the file at fault;
// errno is not part of the contract.
enum class Outcome {
    ok,
    open_in,        // IN could not be opened
    out_of_memory,  // the block buffer could not be allocated
    read_in,        // reading IN failed
    open_out,       // OUT could not be opened
    write_out,      // reserving, truncating, writing or closing OUT failed, or
                    // rewriting in place could not be done safely
    stopped,        // a stop signal ended an in-place rewrite; the file is as it was
};

// Writes to `out_path` the bytes of `in_path`, each XORed with the repeating
// key from key position 0, in memory bounded by one block whatever the
// file's size. IN is read to its end, whatever kind of file it is.
//
// A path that names one of the process's own descriptors (/dev/stdin,
// /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) uses that
// descriptor as it is: IN is read from its offset, OUT written at its
// offset or appended to, and never truncated.
//
// Order of effects: IN is opened and its first block read before OUT is
// opened, so a failure up to then leaves OUT untouched (not even created).
// OUT is opened without truncation; then
//  - if it is the very file IN is (same device and inode), it is rewritten
//    in place, all or nothing: through a clone where the filesystem can
//    clone, else block over block with an undo. This needs OUT to stand
//    where IN starts and not to append, and the overwrite to need no new
//    blocks but for holes; otherwise it is refused before any byte changes.
//    Stop signals (stop_signals.h) are caught for it;
//  - if it is another regular file opened by its path, it is truncated,
//    then written;
//  - otherwise (a pipe, a device, a terminal, a shell's descriptor) it is
//    written as it is.
// A failure after OUT was opened leaves a distinct OUT holding what was
// written so far.
Outcome veil_file(const char* in_path, const char* out_path, const Key& key) noexcept;

}  // namespace keyveil
