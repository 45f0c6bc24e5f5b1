#include "page_cache.h"

#include <algorithm>
#include <cstddef>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace keyveil {

namespace {

// The C library's headers may predate cachestat(2); its number is the
// same on every architecture but those that offset or renumber theirs.
#if defined(SYS_cachestat)
constexpr long kCachestat = SYS_cachestat;
#elif defined(__alpha__)
constexpr long kCachestat = 561;
#elif defined(__NR_Linux)
constexpr long kCachestat = __NR_Linux + 451;
#else
constexpr long kCachestat = 451;
#endif

struct CachestatRange {
    std::uint64_t off;
    std::uint64_t len;
};

struct Cachestat {
    std::uint64_t nr_cache;
    std::uint64_t nr_dirty;
    std::uint64_t nr_writeback;
    std::uint64_t nr_evicted;
    std::uint64_t nr_recently_evicted;
};

// How many pages of the `length` bytes of fd from `from` on are in
// memory; -1 where the kernel cannot tell.
long long pages_held(int fd, std::uint64_t from, std::uint64_t length) noexcept
{
    CachestatRange range{from, length};
    Cachestat held{};
    if (::syscall(kCachestat, fd, &range, &held, 0) != 0)
        return -1;
    return static_cast<long long>(held.nr_cache);
}

}  // namespace

bool mostly_on_disk(int in, std::uint64_t from, std::uint64_t length) noexcept
{
    if (length == 0)
        return false;
    // A few windows spread over the rest of IN tell a file in memory from
    // one on the disk; asking about all of it would walk the cache entry
    // of every page, in time that grows with the file (see docs/design.md).
    constexpr std::uint64_t kWindow = 1024 * 1024;
    constexpr std::uint64_t kWindows = 16;
    const std::uint64_t windows = length > kWindows * kWindow ? kWindows : 1;
    const std::uint64_t window = windows > 1 ? kWindow : length;
    std::uint64_t cached = 0;
    for (std::uint64_t i = 0; i < windows; ++i) {
        const long long held =
            pages_held(in, from + (windows > 1 ? i * ((length - window) / (windows - 1)) : 0), window);
        if (held < 0)
            return false;
        cached += static_cast<std::uint64_t>(held);
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return cached * 2 < windows * ((window + page - 1) / page);
}

static_assert(PassingReads::kAhead <= 64, "one bit of held_ a block");

PassingReads::PassingReads(int fd, std::uint64_t from, std::size_t block) noexcept
    : fd_(fd), from_(from), block_(block), page_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))),
      kept_to_(from)
{
    for (std::uint64_t i = 0; i < kAhead; ++i)
        if (held_in_memory(i))
            held_ |= std::uint64_t{1} << i;
}

bool PassingReads::held_in_memory(std::uint64_t index) const noexcept
{
    // Where the kernel cannot tell, as if held: the pages stay, as a plain
    // read leaves them.
    return pages_held(fd_, from_ + index * block_, block_) != 0;
}

Transfer PassingReads::read(void* buf, std::size_t n, std::uint64_t at) noexcept
{
    const std::uint64_t index = (at - from_) / block_;
    const std::uint64_t bit = std::uint64_t{1} << (index % kAhead);
    const bool held = (held_ & bit) != 0;
    // This block's bit goes to the block kAhead on, looked at now: the
    // kernel has read ahead of the reads before this one only.
    held_ = held_in_memory(index + kAhead) ? held_ | bit : held_ & ~bit;
    const Transfer t = pread_full(fd_, buf, n, at);
    if (held) {
        kept_to_ = at + t.count;
    } else if (t.count > 0) {
        // The kernel lets go of whole folios only, and the one a block ends
        // in may reach into the next (large folios are up to 2 MiB, more on
        // some machines): each time, the blocks behind this one too, down
        // to the end of the last one kept. What went already costs nothing.
        const std::uint64_t behind = std::uint64_t{kBehind} * block_;
        std::uint64_t start = std::max(at - std::min(at - from_, behind), kept_to_);
        start -= start % page_;
        // After a read that found IN's end, to the end.
        const std::uint64_t length = t.count < n && !t.failed ? 0 : at + t.count - start;
        (void)::posix_fadvise(fd_, static_cast<off_t>(start), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    }
    return t;
}

}  // namespace keyveil
