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

// Writes n bytes at the end of what OUT holds so far (record.written past
// job.out_at) and counts what reached it. Returns false where the pass
// must end: a failure (recorded as write_out), or, in place, the file
// found shorter than this block's end (record.shrank; the part below its
// end is written: the file has ended there).
bool write_block(const PassJob& job, PassRecord& record, const unsigned char* data,
                 std::size_t n) noexcept;

}  // namespace keyveil
