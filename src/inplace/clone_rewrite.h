// Rewriting a file in place through an unnamed temporary copy, where its
// filesystem can clone extents (btrfs; xfs with reflink).
#pragma once

#include "in_place_job.h"
#include "pass_job.h"

#include <sys/types.h>

namespace keyveil {

// Whether the file's filesystem can clone extents between it and another
// file (`in` and `out` are the file).
bool can_clone(int in, int out) noexcept;

// The clone path's copy of the file, made step by step as the choice asks
// whether it can be (in_place_path.h), each step only once the one before
// it succeeded. What was made goes when the copy does, or at drop(); the
// unnamed files are emptied first, so that the file shares no extent with
// them from then on.
class CloneCopy {
public:
    CloneCopy() noexcept = default;
    ~CloneCopy() { drop(); }
    CloneCopy(const CloneCopy&) = delete;
    CloneCopy& operator=(const CloneCopy&) = delete;

    // The file's status: its filesystem and its size.
    bool read_status(int file) noexcept;
    // A directory on the file's filesystem, where it lies: from OUT's path,
    // else (a shell's descriptor, a path whose directory is on another
    // filesystem) from the path the kernel keeps for the descriptor. False
    // if neither leads to one (a file bind-mounted alone, or deleted).
    bool find_directory(const InPlace& job) noexcept;
    // An empty unnamed copy there, and its spare, both able to take clones
    // of the file (the spare serves swap_contents' undo).
    bool make_files() noexcept;
    // Room for the whole copy; the copy's size stays 0, so that it is
    // exactly as long as what gets written into it.
    bool reserve_room() noexcept;
    void drop() noexcept;

    int copy() const noexcept { return copy_; }
    int spare() const noexcept { return spare_; }

private:
    dev_t dev_ = 0;
    off_t size_ = 0;
    int directory_ = -1;
    int copy_ = -1;
    int spare_ = -1;
};

// Writes the transformed bytes (after the file's first `start` bytes,
// unchanged) into `clone`'s unnamed copy, made by the choice with its room
// reserved, then puts them in the file by swap_contents (swap_contents.h),
// which says what each filesystem guarantees during that last step. The
// inode, mode, owner, links and extended attributes stay; until that step
// the file is untouched, whatever ends the run (a failure, a stop signal,
// SIGKILL, a crash), and the temporary file vanishes by itself. The copy is
// made from the file as it was once marked (file_stamp.h), before any byte
// of it was read for the copy; a file that another program changed, cut or
// grew since then is left as that program left it, and the run fails
// (write_out). Outcome ok means the new contents are on disk; the record
// then says how much of the file was rewritten.
PassRecord rewrite_by_clone(const InPlace& job, const CloneCopy& clone) noexcept;

}  // namespace keyveil
