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

SeekAnswer seek(int fd, std::uint64_t at, int whence) noexcept
{
    const off_t offset = ::lseek(fd, static_cast<off_t>(at), whence);
    return {offset, offset < 0 ? errno : 0};
}

// Calls step(hole) for each hole in [from, end) as SEEK_HOLE and SEEK_DATA
// report them: for filesystems without an extent map (tmpfs), which have
// no preallocated ranges to mistake for holes either. Returns false if a
// step did or the file cannot be walked. Moves the offset.
template <typename Step>
bool for_each_sought_hole(int fd, std::uint64_t from, std::uint64_t end, Step step) noexcept
{
    for (std::uint64_t at = from; at < end;) {
        const SeekAnswer hole = seek(fd, at, SEEK_HOLE);
        switch (next_hole(hole, end)) {
        case NextHole::none_left:
            return true;
        case NextHole::unknown:
            return false;
        case NextHole::at_offset:
            break;
        }
        const auto hole_at = static_cast<std::uint64_t>(hole.offset);
        const std::optional<Span> found =
            hole_up_to_data(hole_at, seek(fd, hole_at, SEEK_DATA), end);
        if (!found || !step(*found))
            return false;
        at = found->end();
    }
    return true;
}

}  // namespace

HoleReservation::~HoleReservation()
{
    std::free(ranges_);
}

bool HoleReservation::add(Span hole) noexcept
{
    if (count_ == capacity_) {
        const std::size_t grown = capacity_ == 0 ? 64 : capacity_ * 2;
        void* p = std::realloc(ranges_, grown * sizeof(Range));
        if (p == nullptr)
            return false;
        ranges_ = static_cast<Range*>(p);
        capacity_ = grown;
    }
    ranges_[count_++] = hole;
    return true;
}

bool HoleReservation::list_holes(std::uint64_t from, std::uint64_t end) noexcept
{
    bool kept = true;
    ExtentGaps gaps(from, end);
    const bool mapped = for_each_extent(fd_, from, [&](const Extent& e) {
        Span hole;
        if (!gaps.next(e.at, e.length, hole))
            return false;
        if (hole.length > 0)
            kept = add(hole);
        return kept;
    });
    if (mapped) {
        const Span rest = gaps.rest();
        return kept && (rest.length == 0 || add(rest));
    }
    // No extent map: ask for holes one by one, keeping the offset.
    count_ = 0;
    const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
    kept = for_each_sought_hole(fd_, from, end, [&](Span hole) { return add(hole); });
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
        if (!holes_fit(needed, fs.f_bavail, fs.f_frsize))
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
        const bool unsupported = cannot_reserve(errno);
        give_back(0);
        if (unsupported)
            count_ = 0;
        return unsupported;
    }
    return true;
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
        const ReservedParts parts = split_at_written(r, written_to);
        if (parts.written.length > 0)
            punch(r, parts.written, now);
        if (parts.past.length == 0)
            continue;
        // Past what the run wrote, a reserved range reads as a hole until
        // someone writes into it; only clean pages are let go (a page not
        // yet written back stays, and shows as data).
        (void)::posix_fadvise(fd_, static_cast<off_t>(parts.past.at),
                              static_cast<off_t>(parts.past.length), POSIX_FADV_DONTNEED);
        (void)for_each_sought_hole(fd_, parts.past.at, parts.past.end(), [&](Span hole) {
            punch(r, hole, now);
            return true;
        });
    }
    if (offset >= 0)
        (void)::lseek(fd_, offset, SEEK_SET);
    reserved_ = 0;
}

}  // namespace keyveil
