#include "privileges.h"

#include "fd_io.h"

#include <algorithm>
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

GivenBack give_back_bits(int fd, mode_t bits) noexcept
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return GivenBack::failed;
    const mode_t lost = bits & ~st.st_mode;
    if (lost == 0)
        return GivenBack::nothing;
    if (::fchmod(fd, (st.st_mode & 07777) | lost) == 0)
        return GivenBack::some;
    return not_permitted() ? GivenBack::nothing : GivenBack::failed;
}

GivenBack give_back_capability(int fd, const Privileges& kept) noexcept
{
    if (kept.capability_size == 0 || ::fgetxattr(fd, kCapability, nullptr, 0) >= 0)
        return GivenBack::nothing;
    if (errno != ENODATA)
        return GivenBack::failed;
    if (::fsetxattr(fd, kCapability, kept.capability, kept.capability_size, 0) == 0)
        return GivenBack::some;
    return not_permitted() ? GivenBack::nothing : GivenBack::failed;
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

GivenBack give_back_privileges(int fd, const Privileges& kept) noexcept
{
    if (kept.bits == 0 && kept.capability_size == 0)
        return GivenBack::nothing;
    // Each part is tried whatever became of the other.
    const GivenBack bits = give_back_bits(fd, kept.bits);
    const GivenBack capability = give_back_capability(fd, kept);
    return std::max(bits, capability);
}

Outcome with_privileges_back(int fd, const Privileges& kept, Outcome outcome,
                             Durable durable) noexcept
{
    const GivenBack given = give_back_privileges(fd, kept);
    if (outcome == Outcome::ok &&
        (given == GivenBack::failed ||
         (given == GivenBack::some && durable == Durable::yes && !synced(::fsync, fd))))
        return Outcome::write_out;
    return outcome;
}

}  // namespace keyveil
