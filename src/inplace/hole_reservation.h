// Blocks reserved for a file's holes before it is overwritten where it
// lies, so that it runs out of space before any byte changes, not part-way.
#pragma once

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

    // Punches every reserved range again. They were holes: once whatever
    // was written into them has been put back (zeros), this gives their
    // space back and changes no byte. Nothing past a range is punched but
    // the rest of the file's last block, and that only where the file has
    // not grown past the range meanwhile. Every path that does not finish
    // calls it; a second call does nothing.
    void give_back() noexcept;

private:
    struct Range {
        std::uint64_t at;
        std::uint64_t length;
    };
    bool add(std::uint64_t at, std::uint64_t length) noexcept;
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
