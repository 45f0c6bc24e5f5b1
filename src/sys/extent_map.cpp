#include "extent_map.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace keyveil {

namespace detail {

int read_extents(int fd, std::uint64_t from, Extent* out, int capacity, bool& last) noexcept
{
    constexpr int kMax = 64;
    alignas(struct fiemap) unsigned char buffer[sizeof(struct fiemap) +
                                                kMax * sizeof(struct fiemap_extent)];
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    *map = {};
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    map->fm_extent_count = static_cast<unsigned>(capacity < kMax ? capacity : kMax);
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
        return -1;
    const auto n = static_cast<int>(map->fm_mapped_extents);
    last = n == 0;
    for (int i = 0; i < n; ++i) {
        const auto& e = map->fm_extents[i];
        out[i] = {e.fe_logical, e.fe_length, (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0};
        if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0)
            last = true;
    }
    return n;
}

}  // namespace detail

}  // namespace keyveil
