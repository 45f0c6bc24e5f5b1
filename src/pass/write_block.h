// Writing one transformed block where OUT's prefix ends.
#pragma once

#include "pass_job.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace keyveil {

// The size of the file `fd` now, or nothing if it cannot be read. A write
// made no further than it cannot grow back a file another process has cut
// (but for one whose cut lands between this call and the write).
std::optional<std::uint64_t> size_now(int fd) noexcept;

// What a block's write in place becomes once the file's size is known:
// where another process has cut the file, no byte goes past its new end,
// which would grow it back with stale bytes and zeros.
struct ClampedWrite {
    std::size_t length;       // bytes to write, from the block's start
    std::uint64_t rewritten;  // bytes from out_at still rewritten before this write: less
                              // than where the write starts only if the file now ends below it
    bool cut;                 // the file ends before the block's end: the pass ends with it
};

// The write of n bytes at `at` into a file `size` bytes long now, whose
// rewrite started at `out_at` (at >= out_at).
ClampedWrite clamp_write(std::uint64_t at, std::size_t n, std::uint64_t size,
                         std::uint64_t out_at) noexcept;

// Writes n bytes at the end of what OUT holds so far (record.written past
// job.out_at) and counts what reached it. Returns false where the pass
// must end: a failure (recorded as write_out), or, in place, the file
// found shorter than this block's end (record.shrank; the part below its
// end is written: the file has ended there).
bool write_block(const PassJob& job, PassRecord& record, const unsigned char* data,
                 std::size_t n) noexcept;

}  // namespace keyveil
