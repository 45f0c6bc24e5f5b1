// Files made to be read from the disk, and what of them is in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace keyveil_test {

// Bytes of the file at `path` that are in the page cache, or nothing if
// that cannot be told.
std::optional<std::uint64_t> cached_bytes(const std::string& path);

// The same for the `length` bytes from `from` on (those inside the file).
std::optional<std::uint64_t> cached_bytes(const std::string& path, std::uint64_t from,
                                          std::uint64_t length);

// Writes the file's pages to the disk and drops them from memory, so that
// the next read comes from the disk. False if pages stay in memory.
bool drop_from_memory(const std::string& path);

// Reads the `length` bytes of the file from `from` on, as another program
// would, so that their pages are in memory. False if they are not.
bool read_into_memory(const std::string& path, std::uint64_t from, std::uint64_t length);

// Why the tool cannot read a file in `dir` from the disk and let go of its
// pages here (they cannot be dropped), or nothing if it can.
std::optional<std::string> no_reading_past_the_cache(const std::string& dir);

}  // namespace keyveil_test
