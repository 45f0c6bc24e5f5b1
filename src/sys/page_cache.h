// What the page cache holds of IN, and reading that leaves it as it was.
// A pass over a file that is not in memory would otherwise fill memory
// with pages nobody reads again, pushing out other programs' working sets.
#pragma once

#include "fd_io.h"

#include <cstddef>
#include <cstdint>

namespace keyveil {

// True if fewer than half of the pages of IN's `length` bytes from `from`
// on (as the run measured them) are in memory: the pass will read
// it from the disk. False where the kernel cannot tell (before Linux 6.5),
// so such a file is read as if cached.
bool mostly_on_disk(int in, std::uint64_t from, std::uint64_t length) noexcept;

// Reads of IN in order, in blocks of `block` bytes from `from` on, that
// let go of the pages they bring into memory once copied, while pages that
// were in memory already stay: one pass over a large file leaves memory as
// it found it. The reads are plain ones, with the kernel's read-ahead (a
// read that drops its pages as it copies them, RWF_DONTCACHE, took twice a
// plain read's time from a fast disk). Behind each read its block goes
// (POSIX_FADV_DONTNEED) unless it had pages in memory when it was looked
// at, kAhead blocks before its read: further ahead than the kernel reads
// ahead of a reader (twice the device's read_ahead_kb at most, so up to
// 32 MiB of it), so that pages of the pass's own read-ahead are not taken
// for another program's. Where the kernel cannot tell what is in memory,
// the pages stay, as a plain read leaves them.
class PassingReads {
public:
    static constexpr unsigned kAhead = 64;
    static constexpr unsigned kBehind = 4;

    // Looks at the first kAhead blocks from `from`.
    PassingReads(int fd, std::uint64_t from, std::size_t block) noexcept;

    // pread_full of n <= block bytes at `at`, which is `from` or one block
    // past the read before. Safe from one thread at a time.
    Transfer read(void* buf, std::size_t n, std::uint64_t at) noexcept;

private:
    bool held_in_memory(std::uint64_t index) const noexcept;

    int fd_;
    std::uint64_t from_;
    std::size_t block_;
    std::uint64_t page_;
    std::uint64_t kept_to_;   // the end of the last block kept, or `from`
    std::uint64_t held_ = 0;  // bit i % kAhead: block i had pages in memory when looked at
};

}  // namespace keyveil
