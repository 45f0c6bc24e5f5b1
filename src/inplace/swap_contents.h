// The last step of rewriting a file through a copy: the copy's contents
// become the file's, on disk, before the run can report success.
#pragma once

#include "outcome.h"

namespace keyveil {

struct Swap {
    int file;        // the file, open for writing: what gets the new contents
    int readable;    // the same file, open for reading: the source of the undo
    int read_write;  // the same file, open for reading and writing, or -1
    int copy;        // the new contents, complete, in an unnamed file
    int spare;       // an empty unnamed file beside the copy, for the undo
};

// Writes the copy back to disk first, so that the swap itself only moves
// metadata; then, unless a stop signal came by then (`stopped`, file as it
// was), puts the copy's contents in the file and makes that durable:
//  - by one atomic exchange (XFS_IOC_EXCHANGE_RANGE, xfs with the exchange
//    feature, needing `read_write`), synchronous: at no moment, whatever
//    ends the process or the system, does the file hold part of each;
//  - else by a clone of the copy over the file (FICLONE), then fsync. The
//    kernel remaps that in several transactions and stops at a fatal
//    signal, so SIGKILL or a crash during it can leave it part-way. Should
//    it fail, or the fsync after it, a clone of the original taken before
//    it is cloned back.
// `ok` means the new contents are on disk; `write_out` that the file reads
// as it was (only an I/O error that shut the filesystem down can break
// that, and then nothing can be written).
Outcome swap_contents(const Swap& swap) noexcept;

}  // namespace keyveil
