// The names under which the tool reaches the descriptors its shell set up:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N.
#pragma once

namespace keyveil {

// The descriptor number `path` names, or -1 if it is not one of the names
// above (spelled exactly so). Only these names count: any other path, even
// one that leads to the same file, is an ordinary path.
int named_descriptor(const char* path) noexcept;

// What a path names, looked up by its number before the tool opens any
// descriptor of its own: any of those could take a number the shell left
// free, and be found under that name in place of the shell's.
struct ShellDescriptor {
    int number = -1;      // the descriptor named, or -1: an ordinary path
    bool usable = false;  // it is open for the use asked for
};

// Looks `path` up (named_descriptor) and checks the descriptor is open, and
// open for reading or, with `for_writing`, for writing (read-write does
// for both). A descriptor that is not open, or not open for that use,
// fails later as a failed open would.
ShellDescriptor look_up_descriptor(const char* path, bool for_writing) noexcept;

// A duplicate (close-on-exec) of a usable descriptor looked up, sharing
// its offset and its append mode as the shell set them up; -1 if it is not
// usable or cannot be duplicated.
int reuse_descriptor(const ShellDescriptor& found) noexcept;

}  // namespace keyveil
