// The job of rewriting a file in place, shared by the choice of how and by
// each way of doing it; types only.
#pragma once

#include "apply_key.h"

#include <cstddef>
#include <cstdint>

namespace keyveil {

struct InPlace {
    int in;                // the file, read from just after the first block
    int out;               // the same file, open for writing
    const char* out_path;  // the path OUT was opened by; null for a shell's descriptor
    std::uint64_t start;   // offset of IN's first byte, which meets key position 0
    unsigned char* block;  // one kBlockSize buffer, holding the first block as read
    std::size_t first;     // bytes in that first block
    std::uint64_t length;  // the file's bytes from `start`, measured once the run had its turn
    const Key& key;
    int locked_fd = -1;  // the file opened anew by the tool, read-write where it could be,
                         // holding the lock; -1 if none
};

}  // namespace keyveil
