#include "hole_reservation.h"

#include "extent_map.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace keyveil {

namespace {

// Calls step(at, length) for each hole in [from, end) as SEEK_HOLE and
// SEEK_DATA report them: for filesystems without an extent map (tmpfs),
// which have no preallocated ranges to mistake for holes either. Returns
// false if a step did or the file cannot be walked. Moves the offset.
template <typename Step>
bool for_each_sought_hole(int fd, std::uint64_t from, std::uint64_t end, Step step) noexcept
{
    auto at = static_cast<off_t>(from);
    const auto last = static_cast<off_t>(end);
    while (at < last) {
        const off_t hole = ::lseek(fd, at, SEEK_HOLE);
        if (hole < 0)
            return errno == ENXIO;  // past the end: no hole left
        if (hole >= last)
            return true;
        off_t data = ::lseek(fd, hole, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO)
                return false;
            data = last;  // a hole up to the end
        }
        if (data > last)
            data = last;
        if (!step(static_cast<std::uint64_t>(hole), static_cast<std::uint64_t>(data - hole)))
            return false;
        at = data;
    }
    return true;
}

}  // namespace

HoleReservation::~HoleReservation()
{
    std::free(ranges_);
}

bool HoleReservation::add(std::uint64_t at, std::uint64_t length) noexcept
{
    if (count_ == capacity_) {
        const std::size_t grown = capacity_ == 0 ? 64 : capacity_ * 2;
        void* p = std::realloc(ranges_, grown * sizeof(Range));
        if (p == nullptr)
            return false;
        ranges_ = static_cast<Range*>(p);
        capacity_ = grown;
    }
    ranges_[count_++] = {at, length};
    return true;
}

bool HoleReservation::list_holes(std::uint64_t from, std::uint64_t end) noexcept
{
    bool kept = true;
    std::uint64_t at = from;
    const bool mapped = for_each_extent(fd_, from, [&](const Extent& e) {
        if (e.at >= end)
            return false;
        if (e.at > at)
            kept = add(at, e.at - at);
        if (e.at + e.length > at)
            at = e.at + e.length;
        return kept;
    });
    if (mapped) {
        if (kept && at < end)
            kept = add(at, end - at);
        return kept;
    }
    // No extent map: ask for holes one by one, keeping the offset.
    count_ = 0;
    const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
    kept = for_each_sought_hole(fd_, from, end,
                                [&](std::uint64_t a, std::uint64_t n) { return add(a, n); });
    return offset >= 0 && ::lseek(fd_, offset, SEEK_SET) == offset && kept;
}

bool HoleReservation::reserve(int fd, std::uint64_t from) noexcept
{
    fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (!list_holes(from, size_))
        return false;

    // Refuse at once, taking nothing, where the holes cannot fit.
    std::uint64_t needed = 0;
    for (std::size_t i = 0; i < count_; ++i)
        needed += ranges_[i].length;
    if (needed == 0)
        return true;
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) == 0) {
        if (std::uint64_t{fs.f_bavail} * fs.f_frsize < needed)
            return false;
        // The filesystem's own block (statfs's f_bsize), which is what a
        // punch frees; st_blksize is only an I/O hint (1 MiB on xfs
        // mounted largeio).
        block_ = fs.f_bsize;
    }

    for (std::size_t i = 0; i < count_; ++i) {
        const Range& r = ranges_[i];
        // Counted before the call: a failed one may be part-allocated.
        reserved_ = i + 1;
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r.at),
                        static_cast<off_t>(r.length)) == 0)
            continue;
        const bool unsupported = errno == EOPNOTSUPP || errno == ENOSYS;
        give_back();
        if (unsupported)
            count_ = 0;
        return unsupported;
    }
    return true;
}

void HoleReservation::give_back() noexcept
{
    // The size now, not at the start: another process may have appended
    // meanwhile, and no byte the file holds past a range is punched.
    struct stat st {};
    const std::uint64_t now =
        ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;
    for (std::size_t i = 0; i < reserved_; ++i) {
        const Range& r = ranges_[i];
        std::uint64_t end = r.at + r.length;
        // A punch frees only whole blocks: the range that ends the file
        // ends inside its last block, which a punch to the range's end
        // would only zero. It is rounded up to that block's end where the
        // file still ends within the range (past it, that block holds
        // bytes appended meanwhile, and stays allocated), and no further,
        // so that blocks preallocated past the end stay.
        if (end >= size_ && block_ > 0 && now <= end)
            end = (end + block_ - 1) / block_ * block_;
        (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(r.at), static_cast<off_t>(end - r.at));
    }
    reserved_ = 0;
}

}  // namespace keyveil
