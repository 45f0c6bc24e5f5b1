#include "extent_map.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace keyveil {

namespace detail {

int read_extents(int fd, std::uint64_t from, Extent* out, int capacity, bool& last) noexcept
{
    constexpr int kMax = 64;
    // The request and the extents the kernel puts after it, in one zeroed
    // buffer. The extents are copied out of it one by one: struct fiemap's
    // trailing array of them is not C++, and indexing it past a declared
    // size of nothing is what compilers warn of.
    constexpr std::size_t kExtentsAt = offsetof(struct fiemap, fm_extents);
    alignas(struct fiemap) unsigned char
        buffer[sizeof(struct fiemap) + kMax * sizeof(struct fiemap_extent)]{};
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    map->fm_extent_count = static_cast<unsigned>(capacity < kMax ? capacity : kMax);
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
        return -1;
    const unsigned n = std::min(map->fm_mapped_extents, map->fm_extent_count);
    last = n == 0;
    for (unsigned i = 0; i < n; ++i) {
        struct fiemap_extent e;
        std::memcpy(&e, buffer + kExtentsAt + i * sizeof e, sizeof e);
        out[i] = {e.fe_logical, e.fe_length, (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0};
        if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0)
            last = true;
    }
    return static_cast<int>(n);
}

}  // namespace detail

}  // namespace keyveil
