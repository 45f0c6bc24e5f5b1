#include "page_cache.h"

#include <atomic>
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RWF_DONTCACHE
#define RWF_DONTCACHE 0x00000080
#endif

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

// Set once a read with RWF_DONTCACHE was refused: the kernel or the
// filesystem lacks it, and every later read is a plain one.
std::atomic<bool> no_dontcache{false};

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
        CachestatRange range{from + (windows > 1 ? i * ((length - window) / (windows - 1)) : 0), window};
        Cachestat held{};
        if (::syscall(kCachestat, in, &range, &held, 0) != 0)
            return false;
        cached += held.nr_cache;
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return cached * 2 < windows * ((window + page - 1) / page);
}

Transfer pread_passing(int fd, void* buf, std::size_t n, std::uint64_t at) noexcept
{
    if (!no_dontcache.load(std::memory_order_relaxed)) {
        const Transfer t = preadv2_full(fd, buf, n, at, RWF_DONTCACHE);
        const bool refused = t.failed && t.count == 0 && (t.error == EOPNOTSUPP || t.error == EINVAL);
        if (!refused)
            return t;
        no_dontcache.store(true, std::memory_order_relaxed);
    }
    return pread_full(fd, buf, n, at);
}

}  // namespace keyveil
