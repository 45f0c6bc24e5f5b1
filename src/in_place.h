// Rewriting a file in place: OUT is the very file IN is, and OUT stands
// where IN starts. Here the tool picks how: through a clone, by
// overwriting, or not at all.
#pragma once

#include "apply_key.h"
#include "range_pass.h"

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
    const Key& key;
    int own = -1;  // the file opened anew by the tool, read-write where it could be, holding the lock; -1 if none
};

// Rewrites the file all or nothing, the caller having caught the signals
// of stop_signals.h for it (and taken the run's turn on the file,
// file_lock.h): through a clone of a transformed copy where the
// filesystem can clone (clone_rewrite.h), else block over block with an
// undo (overwrite_in_place.h) where that needs no new blocks but for
// holes; otherwise it is refused (write_out) before any byte changes. On
// success `written` bytes from `start` were rewritten; on any other
// outcome the file is as it was (but for a restore that itself failed).
RangeRecord rewrite_in_place(const InPlace& job) noexcept;

}  // namespace keyveil
