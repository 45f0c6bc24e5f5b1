#include "privileges.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace keyveil {

namespace {

constexpr char kCapability[] = "security.capability";

// What the kernel refuses to a process that lacks the right, as against a
// failure of the filesystem.
bool not_permitted() noexcept
{
    return errno == EPERM || errno == EACCES;
}

// How one piece of the restore went.
enum class Step { unchanged, restored, refused, failed };

Step restore_bits(int fd, mode_t bits) noexcept
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Step::failed;
    const mode_t lost = bits & ~st.st_mode;
    if (lost == 0)
        return Step::unchanged;
    if (::fchmod(fd, (st.st_mode & 07777) | lost) == 0)
        return Step::restored;
    return not_permitted() ? Step::refused : Step::failed;
}

Step restore_capability(int fd, const Privileges& kept) noexcept
{
    if (kept.capability_size == 0 || ::fgetxattr(fd, kCapability, nullptr, 0) >= 0)
        return Step::unchanged;
    if (errno != ENODATA)
        return Step::failed;
    if (::fsetxattr(fd, kCapability, kept.capability, kept.capability_size, 0) == 0)
        return Step::restored;
    return not_permitted() ? Step::refused : Step::failed;
}

bool synced(int fd) noexcept
{
    while (::fsync(fd) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

}  // namespace

Privileges record_privileges(int fd) noexcept
{
    Privileges kept;
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        kept.bits = st.st_mode & (S_ISUID | S_ISGID);
    // Absent (ENODATA), unsupported, or larger than any capability set
    // (ERANGE): nothing to keep.
    const ssize_t size = ::fgetxattr(fd, kCapability, kept.capability, sizeof kept.capability);
    if (size > 0)
        kept.capability_size = static_cast<std::size_t>(size);
    return kept;
}

RangeRecord restore_privileges(int fd, const Privileges& kept, RangeRecord rewrite,
                               Durable durable) noexcept
{
    if (kept.bits == 0 && kept.capability_size == 0)
        return rewrite;
    // Caught stop signals only set their flag meanwhile: none cuts this short.
    const Step bits = restore_bits(fd, kept.bits);
    const Step capability = restore_capability(fd, kept);
    if (rewrite.outcome != Outcome::ok)
        return rewrite;
    const bool restored = bits == Step::restored || capability == Step::restored;
    if (bits == Step::failed || capability == Step::failed ||
        (restored && durable == Durable::yes && !synced(fd)))
        rewrite.outcome = Outcome::write_out;
    return rewrite;
}

}  // namespace keyveil
