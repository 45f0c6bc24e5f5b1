#include "overwrite_in_place.h"

#include "block.h"
#include "fd_io.h"
#include "hole_reservation.h"
#include "pass.h"
#include "read_block.h"
#include "write_block.h"

#include <algorithm>
#include <cstdint>
#include <unistd.h>

namespace keyveil {

namespace {

// Puts back the first `length` bytes from `job.start`: reading what is
// there now and applying the key again restores the original bytes. A file
// cut short meanwhile is put back as far as it goes, and not grown back: a
// cut may come between a block's read and its write, so each write goes
// no further than the size just before it. Ends at the first failure: the
// caller reports the failure that led here whatever happens. Caught
// signals only set their flag meanwhile, so a second one cannot cut it
// short.
void undo(const InPlace& job, std::uint64_t length) noexcept
{
    for (std::uint64_t done = 0; done < length;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, length - done));
        const std::uint64_t at = job.start + done;
        const ReadBlock got = read_with_key(job.in, job.block, n, at, nullptr, job.key, done);
        // Where the size cannot be read, the bytes still go back.
        const std::uint64_t end = size_now(job.out).value_or(UINT64_MAX);
        const std::size_t keep =
            end <= at ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(got.count, end - at));
        const Transfer put = pwrite_all(job.out, job.block, keep, at);
        if (keep < n || put.failed)
            return;
        done += n;
    }
}

}  // namespace

PassRecord overwrite_in_place(const InPlace& job) noexcept
{
    HoleReservation holes;
    if (!holes.reserve(job.out, job.start))
        return {Outcome::write_out};

    PassRecord record = run_pass({.in = job.in,
                                  .in_positional = true,
                                  .in_at = job.start + job.first,
                                  .in_length = job.length > job.first ? job.length - job.first : 0,
                                  .out = job.out,
                                  .out_positional = true,
                                  .out_at = job.start,
                                  .bounded_by_size = true,
                                  .block = job.block,
                                  .first = job.first,
                                  .key = job.key});
    if (record.outcome != Outcome::ok) {
        undo(job, record.written);
        holes.give_back(job.start + record.written);
    }
    // A write that raced with the cut may have grown the file back.
    if (record.shrank &&
        ::ftruncate(job.out, static_cast<off_t>(job.start + record.written)) != 0 &&
        record.outcome == Outcome::ok)
        record.outcome = Outcome::write_out;
    return record;
}

}  // namespace keyveil
