/*
 * Restores the mode bits and the file capability that this process's own writes removed.
 * record_privileges has to run before the first write, since it keeps the state that the rest
 * compares against. After the writes, give_back_privileges reads the file's status again,
 * privileges_to_give_back decides from the two states what is missing, and two helpers set the
 * bits and the capability independently.
 */
#include "privileges.h"

#include "credentials.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <linux/capability.h>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace keyveil {

namespace {

constexpr char kCapability[] = "security.capability";
constexpr mode_t kModeBits = 07777;

// What the kernel refuses to a process that lacks the right, as against a
// failure of the filesystem.
bool not_permitted() noexcept
{
    // Judges the last failed call by errno, so no other call may come between the two.
    return errno == EPERM || errno == EACCES;
}

// Whether fd has a capability now; false where the filesystem keeps none.
// Empty where that cannot be told.
std::optional<bool> capability_present(int fd) noexcept
{
    // A size of 0 asks only for the value's length, so no buffer is needed.
    if (::fgetxattr(fd, kCapability, nullptr, 0) >= 0)
        return true;
    if (errno == ENODATA || errno == ENOTSUP)
        return false;
    return std::nullopt;
}

GiveBackOutcome give_back_bits(int fd, mode_t mode_now, mode_t bits) noexcept
{
    if (bits == 0)
        return GiveBackOutcome::nothing;
    // fchmod replaces the whole mode, so the present bits go in along with the missing ones.
    if (::fchmod(fd, (mode_now & kModeBits) | bits) == 0)
        return GiveBackOutcome::some;
    return not_permitted() ? GiveBackOutcome::nothing : GiveBackOutcome::failed;
}

GiveBackOutcome give_back_capability(int fd, const Privileges& kept) noexcept
{
    if (::fsetxattr(fd, kCapability, kept.capability, kept.capability_size, 0) == 0)
        return GiveBackOutcome::some;
    return not_permitted() ? GiveBackOutcome::nothing : GiveBackOutcome::failed;
}

}  // namespace

mode_t bits_a_write_takes(mode_t mode, const Writer& writer) noexcept
{
    if (writer.fsetid)
        return 0;
    mode_t taken = mode & S_ISUID;
    // Mode 06755 loses both bits to a writer without CAP_FSETID; 02644 loses set-group-ID only if
    // that writer is outside the group.
    if ((mode & S_ISGID) != 0 && ((mode & S_IXGRP) != 0 || !writer.in_group))
        taken |= S_ISGID;
    return taken;
}

GiveBack privileges_to_give_back(const PrivilegeState& recorded, const Writer& writer, bool wrote,
                                 const PrivilegeState& now) noexcept
{
    const mode_t taken = bits_a_write_takes(recorded.mode, writer);
    if (!wrote || (taken == 0 && !recorded.capability))
        return {};
    // The one bit an older kernel left where a newer one takes it.
    const mode_t either = (taken & S_ISGID) != 0 && (recorded.mode & S_IXGRP) == 0 ? S_ISGID : 0;
    // Recorded 02644, written from outside the group: taken and either are 02000, left is 0644. A
    // mode of 0644 now gets 02000 back; 02644 matches too but lacks nothing; 0600 does not match,
    // so nothing is given back.
    const mode_t left = recorded.mode & kModeBits & ~taken;
    if (now.owner != recorded.owner || now.group != recorded.group || now.capability ||
        (now.mode & kModeBits & ~either) != (left & ~either))
        return {};
    return {.bits = taken & ~now.mode, .capability = recorded.capability};
}

Privileges record_privileges(int fd) noexcept
{
    Privileges kept;
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        kept.state = {.owner = st.st_uid, .group = st.st_gid, .mode = st.st_mode & kModeBits};
    // Absent (ENODATA), unsupported, or larger than any capability set
    // (ERANGE): nothing to keep.
    const ssize_t size = ::fgetxattr(fd, kCapability, kept.capability, sizeof kept.capability);
    // An error gives -1 and an empty value 0; both leave the capability unrecorded, so it is never
    // set again.
    if (size > 0) {
        kept.capability_size = static_cast<std::size_t>(size);
        kept.state.capability = true;
    }
    return kept;
}

GiveBackOutcome give_back_privileges(int fd, const Privileges& kept, Wrote wrote) noexcept
{
    // With nothing to restore, this returns before the file is looked at, so an unreadable status
    // cannot turn into a failure.
    if (wrote == Wrote::no ||
        ((kept.state.mode & (S_ISUID | S_ISGID)) == 0 && !kept.state.capability))
        return GiveBackOutcome::nothing;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return GiveBackOutcome::failed;
    // An unknown answer is not taken for "absent": that would pass the check that nobody else set
    // a capability meanwhile.
    const std::optional<bool> capability = capability_present(fd);
    if (!capability)
        return GiveBackOutcome::failed;
    const GiveBack what = privileges_to_give_back(
        kept.state,
        {.fsetid = has_effective_capability(CAP_FSETID), .in_group = in_group(kept.state.group)},
        wrote == Wrote::yes,
        {.owner = st.st_uid,
         .group = st.st_gid,
         .mode = st.st_mode & kModeBits,
         .capability = *capability});
    // Each part is tried whatever became of the other.
    const GiveBackOutcome bits = give_back_bits(fd, st.st_mode, what.bits);
    const GiveBackOutcome restored =
        what.capability ? give_back_capability(fd, kept) : GiveBackOutcome::nothing;
    // If the bits came back but the capability failed, the result is failed.
    return std::max(bits, restored);
}

}  // namespace keyveil
