// What tells whether overwriting a file's existing bytes where they lie
// would need new blocks (the choice itself is in_place_path.h's).
#pragma once

#include <cstdint>

namespace keyveil {

// The type of the file's filesystem (statfs's f_type, as the 32 bits its
// magic numbers take), or 0 where it cannot be read.
std::uint32_t filesystem_type(int fd) noexcept;

// True where some of the file's extents are shared (a reflinked copy, a
// snapshot); false also where the filesystem keeps no extent map (tmpfs,
// network filesystems): nothing shared is known there.
bool has_shared_extents(int fd) noexcept;

}  // namespace keyveil
