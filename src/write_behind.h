// Handing back, behind the writer, the pages of a new OUT that is large
// beside the memory the tool may use: left to the kernel, a second copy of
// a file that big pushes other programs' working sets out of memory before
// it is written back. A file small beside memory keeps its pages: the
// kernel writes them back later, at no cost to the run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keyveil {

// True if `length` bytes are more than a tenth of the memory this process
// may use: the machine's, or its memory cgroup's limit if that is lower.
// From there on the kernel itself starts writing back (its default
// dirty_background_ratio is 10 %), so starting early costs little.
bool large_beside_memory(std::uint64_t length) noexcept;

// Follows the writer of one file: once told that a block was written, it
// starts the write-back of what lies kWindow bytes behind, and lets go of
// the pages twice as far behind once they are clean. Hints only: a
// failure leaves the pages to the kernel.
class WriteBehind {
public:
    explicit WriteBehind(int fd) noexcept : fd_(fd) {}

    // `n` bytes now end at `end` in the file.
    void wrote(std::uint64_t end, std::size_t n) noexcept;

    static constexpr std::uint64_t kWindow = 16 * 1024 * 1024;

private:
    int fd_;
};

}  // namespace keyveil
