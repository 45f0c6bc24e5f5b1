#include "overwrite_allocates.h"

#include "extent_map.h"
#include "no_copy_on_write.h"

#include <cstdint>
#include <sys/vfs.h>

namespace keyveil {

namespace {

// Statfs magic numbers of filesystems that write every change to new blocks.
// f_type is as wide as a long; the magic numbers are 32 bits.
constexpr std::uint32_t kBtrfsMagic = 0x9123683e;
constexpr std::uint32_t kBcachefsMagic = 0xca451a4e;
constexpr std::uint32_t kZfsMagic = 0x2fc12fc1;

bool has_shared_extents(int fd) noexcept
{
    bool shared = false;
    // No extent map (tmpfs, network filesystems): nothing shared is known.
    (void)for_each_extent(fd, 0, [&](const Extent& e) {
        shared = e.shared;
        return !shared;
    });
    return shared;
}

bool copies_every_write(int fd) noexcept
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return false;
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    if (type == kBcachefsMagic || type == kZfsMagic)
        return true;
    if (type != kBtrfsMagic)
        return false;
    return !marked_no_copy_on_write(fd);
}

}  // namespace

bool overwrite_allocates(int fd) noexcept
{
    return copies_every_write(fd) || has_shared_extents(fd);
}

}  // namespace keyveil
