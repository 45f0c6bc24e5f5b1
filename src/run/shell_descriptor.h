// The names under which the tool reaches the descriptors its shell set up:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N.
#pragma once

namespace keyveil {

// The descriptor number `path` names, or -1 if it is not one of the names
// above (spelled exactly so). Only these names count: any other path, even
// one that leads to the same file, is an ordinary path.
int named_descriptor(const char* path) noexcept;

// A duplicate (close-on-exec) of the process's descriptor `n`, sharing its
// offset and its append mode as the shell set them up. `for_writing` says
// which use is needed; a descriptor that is not open, or not open for that
// use, gives -1, as a failed open would.
int reuse_descriptor(int n, bool for_writing) noexcept;

}  // namespace keyveil
