// The no-copy-on-write mark (chattr +C) that btrfs keeps on a file.
#pragma once

namespace keyveil {

// True if the file is marked; false if not, or if its filesystem keeps no
// such flags.
bool marked_no_copy_on_write(int fd) noexcept;

// Takes the mark off the file if it has one (a file inherits it from a
// marked directory, and btrfs clones nothing between a marked file and
// another). False only where the mark is there and stays.
bool drop_no_copy_on_write(int fd) noexcept;

}  // namespace keyveil
