// What overwriting a file where it lies costs its filesystem: which bytes
// have no blocks yet (holes), and whether blocks that exist would be copied
// on write instead of overwritten.
#pragma once

#include <cstdint>

namespace keyveil {

// Reserves blocks for every hole of the file from offset `from` on, without
// changing its size or its bytes, so that rewriting it cannot run out of
// space part-way. If a reservation fails, what was reserved is given back
// (the ranges are punched again; they were holes, so no byte changes) and
// the result is false. A filesystem that cannot reserve (no fallocate) is
// not a failure: the rewrite then goes on as it would without.
bool reserve_holes(int fd, std::uint64_t from) noexcept;

// True where overwriting the file's existing bytes would need new blocks:
// some of its extents are shared (a reflinked copy, a snapshot), or its
// filesystem copies every write (btrfs, unless the file is marked
// no-copy-on-write; bcachefs; ZFS).
bool overwrite_allocates(int fd) noexcept;

}  // namespace keyveil
