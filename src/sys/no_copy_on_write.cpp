/*
 * Reads a file's inode flags by ioctl and tests or clears FS_NOCOW_FL; setting replaces all the
 * flags, so the others are passed back as read.
 */
#include "no_copy_on_write.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

namespace keyveil {

bool marked_no_copy_on_write(int fd) noexcept
{
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
}

bool drop_no_copy_on_write(int fd) noexcept
{
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0)
        return true;
    flags &= ~FS_NOCOW_FL;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace keyveil
