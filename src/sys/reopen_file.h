// The file behind a descriptor, opened anew by the tool: a description of
// its own, with its own offset and its own locks.
#pragma once

namespace keyveil {

// Opens again the file `fd` is open on: by `path` (the path it was opened
// by), or by /proc/self/fd/`fd` where `path` is null (a shell's
// descriptor). Read-write where that is allowed, else write-only;
// close-on-exec, never a controlling terminal, and without blocking on a
// FIFO put there meanwhile. -1 if it cannot be opened, or if what opens is
// not the very file `fd` is (same device and inode).
int reopen_file(int fd, const char* path) noexcept;

}  // namespace keyveil
