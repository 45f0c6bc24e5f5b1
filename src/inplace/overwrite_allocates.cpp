#include "overwrite_allocates.h"

#include "extent_map.h"

#include <cstdint>
#include <sys/vfs.h>

namespace keyveil {

std::uint32_t filesystem_type(int fd) noexcept
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return 0;
    // f_type is as wide as a long; the magic numbers are 32 bits.
    return static_cast<std::uint32_t>(fs.f_type);
}

bool has_shared_extents(int fd) noexcept
{
    bool shared = false;
    (void)for_each_extent(fd, 0, [&](const Extent& e) {
        shared = e.shared;
        return !shared;
    });
    return shared;
}

}  // namespace keyveil
