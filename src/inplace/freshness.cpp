#include "freshness.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace keyveil {

namespace {

bool same_time(const timespec& a, const timespec& b) noexcept
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool mark_fresh(int file, int read_write, Freshness& mark) noexcept
{
    struct stat st {};
    if (::fstat(file, &st) != 0)
        return false;
    mark.size = st.st_size;
    mark.mtime = st.st_mtim;
    mark.ctime = st.st_ctim;
    mark.committable = false;
    // The sample comes first: a change between it and the commit's start
    // still shows in the sample.
    if (read_write < 0)
        return true;
    mark.commit = CommitRange{};
    if (::ioctl(read_write, kStartCommit, &mark.commit) == 0) {
        mark.committable = true;
        return true;
    }
    // A kernel before 6.12, another filesystem, or an emulator that does
    // not pass the call on (qemu-user answers ENOSYS): the sample alone.
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS;
}

bool still_fresh(int file, const Freshness& mark) noexcept
{
    struct stat st {};
    return ::fstat(file, &st) == 0 && st.st_size == mark.size &&
           same_time(st.st_mtim, mark.mtime) && same_time(st.st_ctim, mark.ctime);
}

}  // namespace keyveil
