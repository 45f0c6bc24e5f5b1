// Careful whole-buffer I/O on POSIX descriptors: EINTR is retried, short
// transfers are continued, every other error is returned to the caller.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace keyveil {

// One read(2) of up to n bytes, retried while it is interrupted. Returns the
// byte count (0 at end of file), or -1 with errno set.
ssize_t read_some(int fd, void* buf, std::size_t n) noexcept;

// Reads n bytes from offset `at`, continuing short reads. Returns the count
// read: n, or less at end of file (errno untouched) or on an error (errno
// set).
std::size_t pread_full(int fd, void* buf, std::size_t n, off_t at) noexcept;

// Writes all n bytes at the descriptor's position. Returns the count that
// reached the descriptor: n on success, less on an error (errno set).
std::size_t write_all(int fd, const void* buf, std::size_t n) noexcept;

// Writes all n bytes at offset `at`, like write_all.
std::size_t pwrite_all(int fd, const void* buf, std::size_t n, off_t at) noexcept;

}  // namespace keyveil
