// Whether overwriting a file's existing bytes where they lie would need
// new blocks.
#pragma once

namespace keyveil {

// True where it would: some of the file's extents are shared (a reflinked
// copy, a snapshot), or its filesystem copies every write (btrfs, unless
// the file is marked no-copy-on-write; bcachefs; ZFS).
bool overwrite_allocates(int fd) noexcept;

}  // namespace keyveil
