/*
 * Asks the kernel on each call, and takes a failed query as no capability or no supplementary
 * groups.
 */
#include "credentials.h"

#include <algorithm>
#include <climits>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace keyveil {

bool has_effective_capability(int cap) noexcept
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // Each element holds 32 capabilities: number 33 is bit 1 of data[1].
    return (data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) != 0;
}

bool in_group(gid_t group) noexcept
{
    if (::getegid() == group)
        return true;
    // Up to the kernel's limit, in zeroed memory that only the groups touch.
    static gid_t groups[NGROUPS_MAX];
    const gid_t* const begin = groups;
    // A failed getgroups gives -1, which max turns into an empty range.
    const gid_t* const end = begin + std::max(::getgroups(NGROUPS_MAX, groups), 0);
    return std::find(begin, end, group) != end;
}

}  // namespace keyveil
