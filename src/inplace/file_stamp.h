// Telling whether another program changed a file while the tool made a
// transformed copy of it, so that the copy never replaces bytes it did not
// read, nor undoes a cut or a write made meanwhile.
#pragma once

#include "xfs_exchange.h"

#include <ctime>
#include <sys/types.h>

namespace keyveil {

// What of a file shows that another program changed it.
struct FileStamp {
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool committable = false;  // `commit` holds the start of an xfs commit
    CommitRange commit{};
};

// Stamps the file as it is now, before any byte of it goes into the copy:
// its size, mtime and ctime, then, where `read_write` (the same file open
// for reading and writing, or -1) allows it and the kernel has it, the
// start of an xfs commit (XFS_IOC_START_COMMIT), which the last step hands
// back to xfs to compare under the file's lock. False, with nothing done,
// if the file's status cannot be read or the commit cannot be started for
// a reason other than the kernel or the filesystem lacking it.
//
// The comparison sees every change the kernel stamps the file for: a write,
// a cut, a growth, a change of mode or owner. Its timestamps come from a
// clock that ticks every few milliseconds; since Linux 6.13, ext4, xfs,
// btrfs and tmpfs give the first change after a status query (the sample
// is one) a time of its own, later than the one the query saw. Before
// that, a write of another program in the same tick as the sample that
// leaves the size alone keeps both times, and is missed. Stores through a
// shared writable mapping into pages it already had writable before the
// sample are stamped by no one, and are missed on every kernel.
bool stamp_file(int file, int read_write, FileStamp& stamp) noexcept;

// Whether the file's size, mtime and ctime (to the nanosecond) are still
// those `stamp` recorded; false also if its status cannot be read.
bool stamp_holds(int file, const FileStamp& stamp) noexcept;

}  // namespace keyveil
