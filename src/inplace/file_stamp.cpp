#include "file_stamp.h"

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

bool stamp_file(int file, int read_write, FileStamp& stamp) noexcept
{
    struct stat st {};
    if (::fstat(file, &st) != 0)
        return false;
    stamp.size = st.st_size;
    stamp.mtime = st.st_mtim;
    stamp.ctime = st.st_ctim;
    stamp.committable = false;
    // The sample comes first: a change between it and the commit's start
    // still shows in the sample.
    if (read_write < 0)
        return true;
    stamp.commit = CommitRange{};
    if (::ioctl(read_write, kStartCommit, &stamp.commit) == 0) {
        stamp.committable = true;
        return true;
    }
    // A kernel before 6.12, another filesystem, or an emulator that does
    // not pass the call on (qemu-user answers ENOSYS): the sample alone.
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS;
}

bool stamp_holds(int file, const FileStamp& stamp) noexcept
{
    struct stat st {};
    return ::fstat(file, &st) == 0 && st.st_size == stamp.size &&
           same_time(st.st_mtim, stamp.mtime) && same_time(st.st_ctim, stamp.ctime);
}

}  // namespace keyveil
