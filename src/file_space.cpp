#include "file_space.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace keyveil {

namespace {

// Calls `step(start, length)` for each hole of the file in [from, end), in
// order, until it returns false. Returns false if a step did, or if the
// file cannot be walked.
template <typename Step>
bool for_each_hole(int fd, off_t from, off_t end, Step step) noexcept
{
    off_t at = from;
    while (at < end) {
        const off_t hole = ::lseek(fd, at, SEEK_HOLE);
        if (hole < 0)
            return errno == ENXIO;  // past the end: no hole left
        if (hole >= end)
            return true;
        off_t data = ::lseek(fd, hole, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO)
                return false;
            data = end;  // a hole up to the end
        }
        if (data > end)
            data = end;
        if (!step(hole, data - hole))
            return false;
        at = data;
    }
    return true;
}

// Statfs magic numbers of filesystems that write every change to new blocks.
// f_type is as wide as a long; the magic numbers are 32 bits.
constexpr std::uint32_t kBtrfsMagic = 0x9123683e;
constexpr std::uint32_t kBcachefsMagic = 0xca451a4e;
constexpr std::uint32_t kZfsMagic = 0x2fc12fc1;

bool has_shared_extents(int fd) noexcept
{
    constexpr unsigned kBatch = 64;
    alignas(struct fiemap) unsigned char buffer[sizeof(struct fiemap) +
                                                kBatch * sizeof(struct fiemap_extent)];
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    std::uint64_t start = 0;
    for (;;) {
        *map = {};
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = kBatch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            return false;  // no extent map (tmpfs, network filesystems): nothing shared known
        const unsigned n = map->fm_mapped_extents;
        if (n == 0)
            return false;
        for (unsigned i = 0; i < n; ++i) {
            const auto& e = map->fm_extents[i];
            if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0)
                return true;
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0)
                return false;
        }
        const auto& last = map->fm_extents[n - 1];
        start = last.fe_logical + last.fe_length;
    }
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
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0;
}

// The holes reserved so far, to give back on a failure. Reserved blocks
// cannot be found again by walking the file: ext4 reports them as data.
// Kept in a fixed table so that memory stays bounded; a file with more holes
// than it holds is first checked against the free space as a whole.
constexpr std::size_t kMaxRanges = 4096;
struct Range {
    off_t at;
    off_t length;
};

bool reserve_holes_moving_offset(int fd, std::uint64_t from) noexcept
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    const off_t start = static_cast<off_t>(from);
    const off_t end = st.st_size;

    // Refuse at once, taking nothing, where the holes cannot fit.
    std::uint64_t needed = 0;
    if (!for_each_hole(fd, start, end, [&](off_t, off_t length) {
            needed += static_cast<std::uint64_t>(length);
            return true;
        }))
        return false;
    if (needed == 0)
        return true;
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) == 0 && std::uint64_t{fs.f_bavail} * fs.f_frsize < needed)
        return false;

    static Range taken[kMaxRanges];
    std::size_t count = 0;
    bool unsupported = false;
    const bool reserved = for_each_hole(fd, start, end, [&](off_t at, off_t length) {
        if (count < kMaxRanges)
            taken[count++] = {at, length};  // the failed one too: it may be part-allocated
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, length) == 0)
            return true;
        unsupported = errno == EOPNOTSUPP || errno == ENOSYS;
        return false;
    });
    if (reserved || unsupported)
        return true;
    // They were holes: punching them again gives the space back and leaves
    // every byte as it was.
    for (std::size_t i = 0; i < count; ++i)
        (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, taken[i].at,
                          taken[i].length);
    return false;
}

}  // namespace

bool reserve_holes(int fd, std::uint64_t from) noexcept
{
    // The walk moves the descriptor's offset; the rewrite writes from it.
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    const bool reserved = reserve_holes_moving_offset(fd, from);
    return ::lseek(fd, offset, SEEK_SET) == offset && reserved;
}

bool overwrite_allocates(int fd) noexcept
{
    return copies_every_write(fd) || has_shared_extents(fd);
}

}  // namespace keyveil
