// XFS's exchange of file contents (Linux 6.10) and its checked form, the
// commit (Linux 6.12), declared here since older kernel headers lack them.
#pragma once

#include <linux/types.h>
#include <sys/ioctl.h>

namespace keyveil {

struct ExchangeRange {
    __s32 file1_fd;
    __u32 pad;
    __u64 file1_offset;
    __u64 file2_offset;
    __u64 length;
    __u64 flags;
};

// The exchange's fields, then what the start of a commit recorded of the
// file (opaque: its identity, mtime and ctime), which the commit compares
// under the file's lock before it exchanges anything.
struct CommitRange {
    ExchangeRange range;
    __u64 file2_freshness[6];
};
static_assert(sizeof(CommitRange) == 88, "the kernel's struct xfs_commit_range");

inline constexpr unsigned long kExchangeRange = _IOW('X', 129, ExchangeRange);
inline constexpr unsigned long kStartCommit = _IOR('X', 130, CommitRange);
inline constexpr unsigned long kCommitRange = _IOW('X', 131, CommitRange);

inline constexpr __u64 kExchangeToEnd = 1U << 0;   // both files to their ends, sizes too
inline constexpr __u64 kExchangeSync = 1U << 1;    // on disk before the call returns
inline constexpr __u64 kExchangeDryRun = 1U << 2;  // checks all it needs, changes nothing

}  // namespace keyveil
