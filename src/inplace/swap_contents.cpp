#include "swap_contents.h"

#include "fd_io.h"
#include "privileges.h"
#include "privileges_back.h"
#include "stop_signals.h"
#include "xfs_exchange.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace keyveil {

namespace {

int exchange(int file, int copy, __u64 flags) noexcept
{
    ExchangeRange range{};
    range.file1_fd = copy;
    range.flags = kExchangeToEnd | flags;
    return ::ioctl(file, kExchangeRange, &range);
}

// The synchronous exchange, as the commit the stamp started where it did.
int exchange_unless_changed(const Swap& swap) noexcept
{
    if (!swap.stamp.committable)
        return exchange(swap.read_write, swap.copy, kExchangeSync);
    CommitRange commit = swap.stamp.commit;
    commit.range.file1_fd = swap.copy;
    commit.range.flags = kExchangeToEnd | kExchangeSync;
    return ::ioctl(swap.read_write, kCommitRange, &commit);
}

Outcome swap_by_clone(const Swap& swap) noexcept
{
    // The original, kept in the spare file; takes no data space, since it
    // shares the original's extents. Compared after it is taken, so that
    // what it holds is what the copy was made from.
    if (::ioctl(swap.spare, FICLONE, swap.readable) != 0)
        return Outcome::write_out;
    if (stop_requested() != 0)
        return Outcome::stopped;
    if (!stamp_holds(swap.file, swap.stamp))
        return Outcome::write_out;
    // The clone takes the file's privileges (it is untouched until then):
    // given back before the fsync, which then makes them durable too, and
    // again after a clone-back, which takes them anew.
    const Privileges kept = record_privileges(swap.file);
    if (::ioctl(swap.file, FICLONE, swap.copy) == 0 &&
        give_back_privileges(swap.file, kept, Wrote::yes) != GiveBackOutcome::failed &&
        synced(::fsync, swap.file))
        return Outcome::ok;
    (void)::ioctl(swap.file, FICLONE, swap.spare);
    (void)give_back_privileges(swap.file, kept, Wrote::yes);
    return Outcome::write_out;
}

}  // namespace

Outcome swap_contents(const Swap& swap) noexcept
{
    // A clone drops the file's cached pages, and doing that inside it would
    // lengthen the last step itself (docs/guarantees.md has the figures).
    // They are only the pages read for the copy, clean: dropped while the
    // copy goes to the disk, they cost nothing.
    (void)::sync_file_range(swap.copy, 0, 0, SYNC_FILE_RANGE_WRITE);
    (void)::posix_fadvise(swap.file, 0, 0, POSIX_FADV_DONTNEED);
    if (!synced(::fdatasync, swap.copy))
        return Outcome::write_out;
    // The dry run checks everything the exchange needs (the ioctl, the
    // filesystem's feature, the descriptors) and changes nothing.
    if (swap.read_write < 0 || exchange(swap.read_write, swap.copy, kExchangeDryRun) != 0)
        return swap_by_clone(swap);
    if (stop_requested() != 0)
        return Outcome::stopped;
    if (!stamp_holds(swap.file, swap.stamp))
        return Outcome::write_out;
    // The exchange takes the file's privileges; a commit that xfs refused
    // because the file changed (EBUSY) wrote nothing, and that change was
    // another program's, so nothing is given back then.
    const Privileges kept = record_privileges(swap.file);
    const bool exchanged = exchange_unless_changed(swap) == 0;
    const Wrote wrote =
        !exchanged && swap.stamp.committable && errno == EBUSY ? Wrote::no : Wrote::yes;
    return with_privileges_back(swap.file, kept, wrote,
                                exchanged ? Outcome::ok : Outcome::write_out, SyncAfter::yes);
}

}  // namespace keyveil
