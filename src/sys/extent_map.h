// A file's extent map (FIEMAP): which of its bytes have blocks, and how.
#pragma once

#include <cstdint>

namespace keyveil {

struct Extent {
    std::uint64_t at;
    std::uint64_t length;
    bool shared;  // its blocks belong to another file or snapshot too
};

// Calls step(extent) for each extent of the file from offset `from` on, in
// order, until it returns false. Preallocated (unwritten) and delayed
// extents count: their blocks are the file's. Returns false where the
// filesystem keeps no extent map (tmpfs, network filesystems) or the map
// cannot be read; true otherwise, also when a step stopped the walk.
template <typename Step>
bool for_each_extent(int fd, std::uint64_t from, Step step) noexcept;

namespace detail {
// One batch of the walk: fills up to `capacity` extents from `from` on;
// returns how many, or -1 on failure. `last` says the map ends with them.
int read_extents(int fd, std::uint64_t from, Extent* out, int capacity, bool& last) noexcept;
}  // namespace detail

template <typename Step>
bool for_each_extent(int fd, std::uint64_t from, Step step) noexcept
{
    constexpr int kBatch = 64;
    Extent batch[kBatch];
    for (std::uint64_t at = from;;) {
        bool last = false;
        const int n = detail::read_extents(fd, at, batch, kBatch, last);
        if (n < 0)
            return false;
        for (int i = 0; i < n; ++i)
            if (!step(batch[i]))
                return true;
        if (n == 0 || last)
            return true;
        at = batch[n - 1].at + batch[n - 1].length;
    }
}

}  // namespace keyveil
