// How much memory this process may use: the machine's, or its memory
// cgroup's limit where that is lower.
#pragma once

#include <cstdint>

namespace keyveil {

// No limit found.
inline constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// The lowest memory limit over the cgroups that `cgroups` (the format of
// /proc/self/cgroup) lists, and their parents, read under `root` (where
// the cgroup filesystems are mounted: /sys/fs/cgroup): cgroup v2 has one
// memory.max per level; v1 reports the limit in force, its parents'
// included, as memory.stat's hierarchical_memory_limit. kNoLimit where
// none is set or none can be read. Plain C strings: the binary links
// nothing but libc.
std::uint64_t cgroup_memory_limit(const char* cgroups, const char* root) noexcept;

// True if `length` bytes are more than a tenth of the memory this process
// may use: the machine's, or its memory cgroup's limit if that is lower.
// From there on the kernel itself starts writing back (its default
// dirty_background_ratio is 10 %), so starting early costs little.
bool large_beside_memory(std::uint64_t length) noexcept;

}  // namespace keyveil
