#include "page_cache.h"

#include "credentials.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

}  // namespace

std::uint64_t page_size() noexcept
{
    return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

namespace {

// How many pages of the `length` bytes of fd from `from` on are in
// memory by cachestat; -1 with errno set where it does not answer.
long long cachestat_pages(int fd, std::uint64_t from, std::uint64_t length) noexcept
{
    CachestatRange range{from, length};
    Cachestat held{};
    if (::syscall(kCachestat, fd, &range, &held, 0) != 0)
        return -1;
    return static_cast<long long>(held.nr_cache);
}

// The same by mincore on a mapping of the range, which reads nothing in;
// -1 where the file cannot be mapped.
long long mapped_pages(int fd, std::uint64_t from, std::uint64_t length) noexcept
{
    const std::uint64_t page = page_size();
    const std::uint64_t start = from - from % page;
    const auto span = static_cast<std::size_t>(from + length - start);
    void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (map == MAP_FAILED)
        return -1;
    long long held = 0;
    // One byte a page for at most this much: the smallest page Linux has,
    // whatever page size the process was told (an emulator may tell it
    // another than the kernel's; bytes the kernel did not fill read as 0).
    unsigned char in_core[256];
    const std::size_t piece = sizeof in_core * 4096;
    for (std::size_t at = 0; at < span; at += piece) {
        const std::size_t n = std::min(piece, span - at);
        std::fill(in_core, in_core + sizeof in_core, static_cast<unsigned char>(0));
        if (::mincore(static_cast<unsigned char*>(map) + at, n, in_core) != 0) {
            held = -1;
            break;
        }
        for (std::size_t i = 0; i * page < n; ++i)
            held += in_core[i] & 1;
    }
    ::munmap(map, span);
    return held;
}

}  // namespace

long long pages_held(CacheLook look, int fd, std::uint64_t from, std::uint64_t length) noexcept
{
    switch (look) {
    case CacheLook::cachestat:
        return cachestat_pages(fd, from, length);
    case CacheLook::mapping:
        return mapped_pages(fd, from, length);
    case CacheLook::none:
        break;
    }
    return -1;
}

namespace {

CachestatAnswer ask_cachestat(int fd) noexcept
{
    if (cachestat_pages(fd, 0, page_size()) >= 0)
        return CachestatAnswer::answered;
    if (errno == ENOSYS)
        return CachestatAnswer::no_such_call;
    return errno == EPERM ? CachestatAnswer::refused : CachestatAnswer::failed;
}

// Whether a caller that does not own the file may write it: open for
// writing, or by its mode (ACLs aside).
bool may_write(int fd, const struct stat& st) noexcept
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY)
        return true;
    return (st.st_mode & (in_group(st.st_gid) ? S_IWGRP : S_IWOTH)) != 0;
}

}  // namespace

CacheLook how_to_look(CachestatAnswer answer, bool owner_or_fowner, bool may_write) noexcept
{
    switch (answer) {
    case CachestatAnswer::answered:
        return CacheLook::cachestat;
    case CachestatAnswer::no_such_call:
        return owner_or_fowner || may_write ? CacheLook::mapping : CacheLook::none;
    case CachestatAnswer::refused:
    case CachestatAnswer::failed:
        break;
    }
    return CacheLook::none;
}

CacheLook cache_look(int fd) noexcept
{
    const CachestatAnswer answer = ask_cachestat(fd);
    struct stat st {};
    if (answer == CachestatAnswer::answered || ::fstat(fd, &st) != 0)
        return how_to_look(answer, false, false);
    const bool owner = st.st_uid == ::geteuid() || has_effective_capability(CAP_FOWNER);
    return how_to_look(answer, owner, !owner && may_write(fd, st));
}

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
    const CacheLook look = cache_look(in);
    std::uint64_t cached = 0;
    for (std::uint64_t i = 0; i < windows; ++i) {
        const long long held = pages_held(
            look, in, from + (windows > 1 ? i * ((length - window) / (windows - 1)) : 0), window);
        if (held < 0)
            return false;
        cached += static_cast<std::uint64_t>(held);
    }
    const std::uint64_t page = page_size();
    return cached * 2 < windows * ((window + page - 1) / page);
}

}  // namespace keyveil
