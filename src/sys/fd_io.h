// Careful whole-buffer I/O on POSIX descriptors: EINTR is retried, short
// transfers are continued, a non-blocking descriptor that has nothing to
// give or no room is waited for, every other error is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace keyveil {

// What one careful transfer moved. `failed` tells an error apart from the
// end of a file, which a read also reports as a short count.
struct Transfer {
    std::size_t count = 0;
    bool failed = false;
};

// One read(2) of up to n bytes at the descriptor's position: what a pipe
// or a terminal has now, at least one byte unless at its end. Returns the
// byte count (0 at end of file), or -1 with errno set.
ssize_t read_some(int fd, void* buf, std::size_t n) noexcept;

// One pread(2) of up to n bytes at offset `at`, as read_some is one read:
// the byte count (0 at end of file), or -1 with errno set.
ssize_t pread_some(int fd, void* buf, std::size_t n, std::uint64_t at) noexcept;

// Reads n bytes from offset `at`, continuing short reads: fewer only at
// the end of the file or on an error.
Transfer pread_full(int fd, void* buf, std::size_t n, std::uint64_t at) noexcept;

// Writes all n bytes at the descriptor's position (or, where it appends,
// at its end): fewer only on an error.
Transfer write_all(int fd, const void* buf, std::size_t n) noexcept;

// Writes all n bytes at offset `at`, like write_all.
Transfer pwrite_all(int fd, const void* buf, std::size_t n, std::uint64_t at) noexcept;

// `sync` (fsync or fdatasync) of fd, retried while it is interrupted; false
// if it fails for real.
bool synced(int (*sync)(int), int fd) noexcept;

}  // namespace keyveil
