// What the page cache holds of a file, and how this process can tell: the
// pass reads a file mostly on the disk so that it leaves memory as it found
// it (cache_neutral_reader.h).
#pragma once

#include <cstdint>

namespace keyveil {

// What cachestat(2) answered about a file.
enum class CachestatAnswer {
    answered,
    no_such_call,  // ENOSYS: a kernel before Linux 6.5
    refused,       // EPERM: the caller neither owns the file nor may write it
    failed,        // anything else (a filesystem it does not serve)
};

// How a run finds out what of a file is in memory.
enum class CacheLook {
    cachestat,
    mapping,  // mincore(2) on a mapping of the range
    none,     // nothing tells: every page counts as in memory
};

// cachestat where it answers. Else mincore on a mapping, where the kernel
// tells its truth: to the file's owner, to a caller with CAP_FOWNER and to
// one that may write the file. To anyone else it reports every page in
// memory, and cachestat refuses for the same reason, so there nothing
// tells.
CacheLook how_to_look(CachestatAnswer answer, bool owner_or_fowner, bool may_write) noexcept;

// how_to_look for the file open as `fd`, as this process sees it.
CacheLook cache_look(int fd) noexcept;

// True if fewer than half of the pages of IN's `length` bytes from `from`
// on (as the run measured them) are in memory: the pass will read
// it from the disk. False where nothing tells (CacheLook::none), so such
// a file is read as if cached.
bool mostly_on_disk(int in, std::uint64_t from, std::uint64_t length) noexcept;

// The page size, in bytes.
std::uint64_t page_size() noexcept;

// How many pages of `length` bytes of the file from `from` are in memory,
// looked at by `look`; -1 where that does not tell (CacheLook::none, or a
// look that failed).
long long pages_held(CacheLook look, int fd, std::uint64_t from, std::uint64_t length) noexcept;

}  // namespace keyveil
