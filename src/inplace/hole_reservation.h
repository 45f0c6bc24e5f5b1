// Blocks reserved for a file's holes before it is overwritten where it
// lies, so that it runs out of space before any byte changes, not part-way.
#pragma once

#include "hole_ranges.h"

#include <cstddef>
#include <cstdint>

namespace keyveil {

class HoleReservation {
public:
    HoleReservation() noexcept = default;
    ~HoleReservation();
    HoleReservation(const HoleReservation&) = delete;
    HoleReservation& operator=(const HoleReservation&) = delete;

    // Reserves blocks for every range of the file from `from` to its end
    // that has none, without changing its size or its bytes. Preallocated
    // (unwritten) ranges have blocks and need none. Refuses, with nothing
    // left reserved, where the holes do not fit in the free space, where a
    // reservation fails, or where the list of holes cannot be kept in
    // memory. A filesystem that cannot reserve at all is not a refusal:
    // the rewrite then goes on as it would without.
    bool reserve(int fd, std::uint64_t from) noexcept;

    // Gives the reserved blocks back, keeping what another program wrote
    // past the run's last write. The run wrote the file up to `written_to`
    // (an offset) and has put that back: there every reserved range is
    // punched again (they were holes, and hold zeros again). Past it,
    // only what the file shows as a hole now (SEEK_HOLE, once its clean
    // cached pages there are let go, since a page read into memory shows
    // as data): a write of another program into a reserved range shows as
    // data at once. Whole blocks only (give_back_span). A write landing
    // between that look and the punch is lost. Every path that does not
    // finish calls it; a second call does nothing.
    void give_back(std::uint64_t written_to) noexcept;

private:
    using Range = Span;
    void punch(Span reserved, Span clear, std::uint64_t now) noexcept;
    bool add(Span hole) noexcept;
    bool list_holes(std::uint64_t from, std::uint64_t end) noexcept;

    int fd_ = -1;
    std::uint64_t size_ = 0;   // the file's size when reserved
    std::uint64_t block_ = 0;  // its filesystem's block size
    // Every hole, in a growable array: 16 bytes a hole, as many as the
    // filesystem itself keeps extents for; reserved blocks cannot be found
    // again by walking the file (they then look like data).
    Range* ranges_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    std::size_t reserved_ = 0;  // ranges_[0, reserved_) hold blocks of ours
};

}  // namespace keyveil
