// One pass over a file: read IN block by block, transform, write OUT.
#pragma once

#include "apply_key.h"
#include "outcome.h"

namespace keyveil {

// Writes to `out_path` the bytes of `in_path`, each XORed with the repeating
// key from key position 0, in memory bounded by a few blocks whatever the
// file's size. IN is read to its end, whatever kind of file it is.
//
// A path that names one of the process's own descriptors (/dev/stdin,
// /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) uses that
// descriptor as it is: IN is read from its offset, OUT written at its
// offset or appended to, and never truncated. Both names are looked up
// before the tool opens anything, so they only ever mean what the caller
// set up. A regular file that cannot seek (debugfs, tracefs) is read or
// written as a stream.
//
// Order of effects: IN is opened and its first block read before OUT is
// opened, so a failure up to then leaves OUT untouched (not even created).
// OUT is opened without truncation; then
//  - if it is the very file IN is (same device and inode), it is rewritten
//    in place, put back as it was on a failure or a caught signal: through
//    a clone where the filesystem can clone, else block over block with an
//    undo. This needs OUT to stand where IN starts and not to append, and
//    the overwrite to need no new blocks but for holes; otherwise it is
//    refused before any byte changes. The signals of stop_signals.h are
//    caught for it. First the run waits for its turn on the file
//    (file_lock.h), which a stop signal ends with the file untouched; then
//    it takes the first block and the file's end again, as another run may
//    have changed them meanwhile. With nothing at or past IN's start,
//    nothing is rewritten and the run succeeds;
//  - if it is another regular file opened by its path, it is truncated,
//    then written;
//  - otherwise (a pipe, a device, a terminal, a shell's descriptor) it is
//    written as it is.
// A failure after OUT was opened leaves a distinct OUT holding a prefix of
// the right bytes. On success a shell's descriptor is left where the tool
// stopped reading (IN) or writing (OUT), as a plain reader or writer would
// leave it.
Outcome veil_file(const char* in_path, const char* out_path, const Key& key) noexcept;

}  // namespace keyveil
