// The last step of rewriting a file through a copy: the copy's contents
// become the file's, on disk, before the run can report success, unless
// another program changed the file since the copy began.
#pragma once

#include "file_stamp.h"
#include "outcome.h"

namespace keyveil {

struct Swap {
    int file;                // the file, open for writing: what gets the new contents
    int readable;            // the same file, open for reading: the source of the undo
    int read_write;          // the same file, open for reading and writing, or -1
    int copy;                // the new contents, complete, in an unnamed file
    int spare;               // an empty unnamed file beside the copy, for the undo
    const FileStamp& stamp;  // the file as it was before the copy read any of it
};

// Makes the copy's contents the file's, on disk, before it returns ok.
// The copy is synced first; the file is left untouched if a stop signal
// came by then (`stopped`) or if it no longer matches `stamp` (`write_out`:
// another program wrote, cut or grew it during the copy, and it stays as
// that program left it). Then:
//  - on xfs with the exchange feature (needing `read_write`), one atomic
//    exchange, synchronous: whatever ends the process or the system, the
//    file is wholly old or wholly new. Where the stamp holds the start of a
//    commit (Linux 6.12 on), the exchange is that commit: xfs compares the
//    file with the stamp under the file's lock and refuses (`write_out`,
//    file untouched) if it changed, so nothing xfs stamps the file for
//    (file_stamp.h) is lost. Else it comes right after a comparison of the
//    tool's own, and a change between the two (a window as short as that
//    comparison's fstat) is exchanged away.
//  - elsewhere, a clone of the copy over the file (FICLONE), then fsync,
//    right after such a comparison: a change between the two is lost under
//    the clone, and SIGKILL or a crash during the clone or the fsync can
//    leave the file new up to some point and old after it. Should the
//    clone, the giving back of privileges (but for a lack of rights) or
//    the fsync fail, a clone of the original taken just before it is
//    cloned back.
// What the exchange or the clone takes of the file's privileges is given
// back, by privileges.h's rule, and is on disk too when this returns ok.
// A change that comes during the exchange or the clone waits for the
// file's lock and lands on the new contents, as one made after the run
// would. `write_out` means the file reads as it was, or as another program
// left it (only an I/O error that shut the filesystem down can break
// that, and then nothing can be written), but for one case: after the
// exchange, a failure to give the privileges back (but for a lack of
// rights) or of the fsync after it leaves the new contents in place.
Outcome swap_contents(const Swap& swap) noexcept;

}  // namespace keyveil
