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

// pread_full, except that the pages this read brings into memory are let
// go once copied (RWF_DONTCACHE, Linux 6.14 on, where the filesystem has
// it); pages that were already in memory stay. Where the kernel lacks it,
// a plain pread_full.
Transfer pread_passing(int fd, void* buf, std::size_t n, std::uint64_t at) noexcept;

}  // namespace keyveil
