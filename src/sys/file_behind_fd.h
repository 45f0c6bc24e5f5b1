// The file behind one of the process's descriptors, reached through the
// names /proc gives them (/proc/self/fd/N): the path the kernel keeps for
// it, and the file opened anew by the tool, with a description of its own
// (its own offset and its own locks).
#pragma once

namespace keyveil {

// The path the kernel keeps for descriptor `fd` (where /proc is mounted),
// in `path` (PATH_MAX bytes); false if there is none, or it is no path
// (a pipe, a socket, a deleted file's note).
bool kernel_path(int fd, char* path) noexcept;

// Opens again the file `fd` is open on: by `path` (the path it was opened
// by), or by /proc/self/fd/`fd` where `path` is null (a shell's
// descriptor). Read-write where that is allowed, else write-only;
// close-on-exec, never a controlling terminal, and without blocking on a
// FIFO put there meanwhile. -1 if it cannot be opened, or if what opens is
// not the very file `fd` is (same device and inode).
int reopen_file(int fd, const char* path) noexcept;

}  // namespace keyveil
