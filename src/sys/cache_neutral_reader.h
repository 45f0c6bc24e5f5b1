// Reads of a file in order that leave the page cache as they found it: a
// pass over a file that is not in memory would otherwise fill memory with
// pages nobody reads again, pushing out other programs' working sets.
#pragma once

#include "block.h"
#include "fd_io.h"
#include "page_cache.h"

#include <cstddef>
#include <cstdint>

namespace keyveil {

// Reads of IN in order, in blocks of `block` bytes from `from` on, that
// let go of the pages they bring into memory once copied, while pages that
// were in memory already stay: one pass over a large file leaves memory as
// it found it. The reads are plain ones, with the kernel's read-ahead (a
// read that drops its pages as it copies them, RWF_DONTCACHE, was slower
// from a disk: see docs/performance.md). Behind each read its block goes
// (POSIX_FADV_DONTNEED) unless it had pages in memory when it was looked
// at, kAhead blocks before its read: further ahead than the kernel reads
// ahead of a reader, so that pages of the pass's own read-ahead are not
// taken for another program's. Where nothing tells what is in memory, the
// pages stay, as a plain read leaves them.
class CacheNeutralReader {
public:
    // The most the kernel reads ahead of a reader: twice the device's
    // read_ahead_kb at most.
    static constexpr std::uint64_t kMostReadAhead = std::uint64_t{32} << 20;
    // Blocks of kBlockSize: twice the kernel's read-ahead, so that a look
    // lands past it with as much again to spare.
    static constexpr unsigned kAhead = static_cast<unsigned>(2 * kMostReadAhead / kBlockSize);
    static_assert(kAhead * std::uint64_t{kBlockSize} > kMostReadAhead,
                  "a block is looked at further ahead than the kernel reads");
    static_assert(kAhead >= 1 && kAhead <= 64, "one bit of held_ a block");
    static constexpr unsigned kBehind = 4;

    // Looks at the first kAhead blocks from `from`. `block` is kBlockSize,
    // which kAhead is counted in.
    CacheNeutralReader(int fd, std::uint64_t from, std::size_t block) noexcept;

    // pread_full of n <= block bytes at `at`, which is `from` or one block
    // past the read before. Safe from one thread at a time.
    Transfer read(void* buf, std::size_t n, std::uint64_t at) noexcept;

private:
    bool held_in_memory(std::uint64_t index) const noexcept;

    int fd_;
    CacheLook look_;
    std::uint64_t from_;
    std::size_t block_;
    std::uint64_t page_;
    std::uint64_t kept_to_;   // the end of the last block kept, or `from`
    std::uint64_t held_ = 0;  // bit i % kAhead: block i had pages in memory when looked at
};

// CacheNeutralReader's choices, on plain values. A pass reads from `from` in
// blocks of `block` bytes; block `index` starts at from + index * block.

// The bytes a look at block `index` asks about: all of that block.
struct BlockWindow {
    std::uint64_t at;
    std::uint64_t length;
};
inline BlockWindow block_window(std::uint64_t from, std::uint64_t block,
                                std::uint64_t index) noexcept
{
    return {from + index * block, block};
}

// Before the read of the block at `at`: its bit of the held bits (set
// where it stays), and the block looked at now, kAhead on, which takes
// that bit over (the kernel has read ahead of the reads before this one
// only).
struct LookAhead {
    std::uint64_t bit;
    std::uint64_t index;  // of the block looked at
};
inline LookAhead look_ahead(std::uint64_t from, std::uint64_t block, std::uint64_t at) noexcept
{
    const std::uint64_t index = (at - from) / block;
    return {std::uint64_t{1} << (index % CacheNeutralReader::kAhead),
            index + CacheNeutralReader::kAhead};
}

// The held bits once the block that takes `bit` over was looked at, and
// had pages in memory (`held`) or not.
inline std::uint64_t with_look(std::uint64_t bits, std::uint64_t bit, bool held) noexcept
{
    return held ? bits | bit : bits & ~bit;
}

// A read the pass made: `asked` bytes at `at`, of which it got `got`;
// `held` where its block had pages in memory when looked at.
struct ReadMade {
    std::uint64_t at;
    std::size_t asked;
    Transfer got;
    bool held;
};

// What the pass leaves behind a read, where `kept_to` was the end of the
// last block kept (or `from`) and pages are `page` bytes: where the last
// block kept ends now, and which pages are let go (from `at`, `length`
// bytes of them; 0 is to the file's end). A block that was held stays;
// else it goes with the blocks behind it, kBehind of them at most, down
// to the last one kept, from the page that holds that point on.
struct BehindRead {
    std::uint64_t kept_to;
    bool let_go;
    std::uint64_t at;
    std::uint64_t length;
};
BehindRead behind_read(std::uint64_t from, std::uint64_t block, std::uint64_t page,
                       std::uint64_t kept_to, ReadMade read) noexcept;

}  // namespace keyveil
