#include "clone_rewrite.h"

#include "descriptor.h"
#include "stop_signals.h"
#include "range_pass.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyveil {

namespace {

// An unnamed file in the directory of the file open as `fd`, found through
// the path the kernel keeps for it. -1 if it has no such directory (it was
// deleted) or the file cannot be made there.
int temporary_beside(int fd) noexcept
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length <= 0 || path[0] != '/')
        return -1;
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == path)
        slash[1] = '\0';  // a file in /
    else
        *slash = '\0';
    return ::open(path, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

bool marked_no_copy_on_write(int fd) noexcept
{
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
}

// Cloning the whole file onto itself changes nothing; the call fails with
// EOPNOTSUPP (or EXDEV, ENOTTY) where the filesystem cannot clone at all,
// and with EINVAL for the overlap where it can.
bool can_clone(int in, int out) noexcept
{
    struct file_clone_range onto_itself {};
    onto_itself.src_fd = in;
    return ::ioctl(out, FICLONERANGE, &onto_itself) == 0 || errno == EINVAL;
}

bool same_filesystem(int a, int b) noexcept
{
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace

std::optional<RangeRecord> rewrite_by_clone(const InPlace& job) noexcept
{
    struct stat st {};
    // btrfs clones nothing between a no-copy-on-write file and any other.
    if (job.start != 0 || ::fstat(job.out, &st) != 0 || marked_no_copy_on_write(job.out) ||
        !can_clone(job.in, job.out))
        return std::nullopt;
    // The directory may lie on another filesystem (a file bind-mounted
    // alone): a clone cannot cross.
    Descriptor copy(temporary_beside(job.out));
    if (!copy.valid() || !same_filesystem(copy.get(), job.out))
        return std::nullopt;
    // Room for the whole second copy, or no start at all. The size stays 0,
    // so the copy is exactly as long as what gets written into it.
    if (st.st_size > 0 && ::fallocate(copy.get(), FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0)
        return std::nullopt;

    // The copy is new and IN stood at 0 before its first block.
    const RangeRecord record = range_pass({job.in, true, job.first, copy.get(), true, 0, false,
                                           job.block, job.first, job.key});
    if (record.outcome != Outcome::ok)
        return record;

    Descriptor original(temporary_beside(job.out));
    if (!original.valid() || ::ioctl(original.get(), FICLONE, job.in) != 0)
        return RangeRecord{Outcome::write_out};
    if (stop_requested() != 0)
        return RangeRecord{Outcome::stopped};
    if (::ioctl(job.out, FICLONE, copy.get()) != 0) {
        (void)::ioctl(job.out, FICLONE, original.get());
        return RangeRecord{Outcome::write_out};
    }
    return record;
}

}  // namespace keyveil
