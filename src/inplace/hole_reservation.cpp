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
        give_back(0);
        if (unsupported)
            count_ = 0;
        return unsupported;
    }
    return true;
}

Span give_back_span(Span reserved, Span clear, std::uint64_t block, std::uint64_t size,
                    std::uint64_t now) noexcept
{
    std::uint64_t at = reserved.at > clear.at ? reserved.at : clear.at;
    std::uint64_t end = reserved.end() < clear.end() ? reserved.end() : clear.end();
    if (at >= end)
        return {};
    if (block == 0)
        return {at, end - at};
    at = (at + block - 1) / block * block;
    // The range that ends the file ends inside its last block; the rest of
    // that block lies past the end, and holds nobody's bytes unless the
    // file grew past the range. Blocks preallocated further on stay.
    if (end == reserved.end() && end >= size && now <= end)
        end = (end + block - 1) / block * block;
    else
        end = end / block * block;
    return at < end ? Span{at, end - at} : Span{};
}

void HoleReservation::punch(Span reserved, Span clear, std::uint64_t now) noexcept
{
    const Span gone = give_back_span(reserved, clear, block_, size_, now);
    if (gone.length > 0)
        (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(gone.at), static_cast<off_t>(gone.length));
}

void HoleReservation::give_back(std::uint64_t written_to) noexcept
{
    if (reserved_ == 0)
        return;
    // The size now, not at the start: another process may have appended
    // meanwhile.
    struct stat st {};
    const std::uint64_t now =
        ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;
    // The holes are sought through the descriptor's offset; a shell's
    // descriptor is left where it stood.
    const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
    for (std::size_t i = 0; i < reserved_; ++i) {
        const Range& r = ranges_[i];
        if (written_to > r.at)
            punch(r, {r.at, written_to - r.at}, now);
        if (written_to >= r.end())
            continue;
        // Past what the run wrote, a reserved range reads as a hole until
        // someone writes into it; only clean pages are let go (a page not
        // yet written back stays, and shows as data).
        const std::uint64_t from = written_to > r.at ? written_to : r.at;
        (void)::posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(r.end() - from),
                              POSIX_FADV_DONTNEED);
        (void)for_each_sought_hole(fd_, from, r.end(), [&](std::uint64_t a, std::uint64_t n) {
            punch(r, {a, n}, now);
            return true;
        });
    }
    if (offset >= 0)
        (void)::lseek(fd_, offset, SEEK_SET);
    reserved_ = 0;
}

}  // namespace keyveil
