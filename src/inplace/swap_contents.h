// The last step of rewriting a file through a copy: the copy's contents
// become the file's, on disk, before the run can report success, unless
// another program changed the file since the copy began.
#pragma once

#include "freshness.h"
#include "outcome.h"

namespace keyveil {

struct Swap {
    int file;               // the file, open for writing: what gets the new contents
    int readable;           // the same file, open for reading: the source of the undo
    int read_write;         // the same file, open for reading and writing, or -1
    int copy;               // the new contents, complete, in an unnamed file
    int spare;              // an empty unnamed file beside the copy, for the undo
    const Freshness& mark;  // the file as it was before the copy read any of it
};

// Writes the copy back to disk first, so that the swap itself only moves
// metadata; then, unless a stop signal came by then (`stopped`, file as it
// was) or the file no longer matches `mark` (`write_out`: another program
// wrote, cut or grew it during the copy, and it stays as that program left
// it), puts the copy's contents in the file and makes that durable:
//  - by one atomic exchange (xfs with the exchange feature, needing
//    `read_write`), synchronous: at no moment, whatever ends the process
//    or the system, does the file hold part of each. Where the mark holds
//    the start of a commit (Linux 6.12 on), the exchange is that commit
//    (XFS_IOC_COMMIT_RANGE): xfs compares the file with the mark under the
//    file's lock and refuses (EBUSY: `write_out`, file untouched) if it
//    changed, so nothing xfs stamps the file for (see freshness.h) is
//    lost. Else it is XFS_IOC_EXCHANGE_RANGE right after a comparison of
//    our own, and a change that comes between the two (a few microseconds:
//    the comparison's fstat takes 3 to 8) is exchanged away.
//  - else by a clone of the copy over the file (FICLONE), then fsync, right
//    after a comparison. A change that comes between the two (a few
//    microseconds, as above) is lost under the clone. The kernel remaps in
//    several transactions and stops at a fatal signal, so SIGKILL or a
//    crash during it can leave the file part-way. Should the clone fail, or
//    the fsync after it, a clone of the original taken before it is cloned
//    back.
// What the exchange or the clone (and a clone-back) takes of the file's
// privileges is given back before the sync, by privileges.h's rule.
// A change that comes during the exchange or the clone waits for the
// file's lock and lands on the new contents, as one made after the run
// would. `ok` means the new contents are on disk; `write_out` that the
// file reads as it was, or as another program left it (only an I/O error
// that shut the filesystem down can break that, and then nothing can be
// written). Rewriting by overwriting has no such check: there, a file cut
// during the run ends at the cut, rewritten up to it, with status 0.
Outcome swap_contents(const Swap& swap) noexcept;

}  // namespace keyveil
