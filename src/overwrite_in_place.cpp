#include "overwrite_in_place.h"

#include "fd_io.h"
#include "file_space.h"
#include "stop_signals.h"

#include <algorithm>
#include <cstdint>

namespace keyveil {

namespace {

// Puts back the `length` bytes from `job.start` on: reading what is there
// now and applying the key again restores the original bytes. Best effort:
// the first failure stops it, since the caller reports the failure that led
// here whatever happens. Stop signals only set their flag meanwhile, so a
// second one cannot cut it short.
void undo(const InPlace& job, std::uint64_t length) noexcept
{
    for (std::uint64_t done = 0; done < length;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, length - done));
        const auto offset = static_cast<off_t>(job.start + done);
        if (pread_full(job.in, job.block, n, offset) != n)
            return;
        apply_key(job.block, n, job.key, static_cast<std::size_t>(done % job.key.size()));
        if (pwrite_all(job.out, job.block, n, offset) != n)
            return;
        done += n;
    }
}

}  // namespace

Outcome overwrite_in_place(const InPlace& job) noexcept
{
    if (!reserve_holes(job.out, job.start))
        return Outcome::write_out;

    // Bytes rewritten so far, counted as they reach the file.
    std::uint64_t written = 0;
    std::size_t position = 0;
    Outcome failure = Outcome::ok;
    auto got = static_cast<ssize_t>(job.first);
    // The stop check comes after each read: a signal during the last write
    // finds the end of the file next and the run ends complete.
    while (got > 0) {
        if (stop_requested() != 0) {
            failure = Outcome::stopped;
            break;
        }
        const auto n = static_cast<std::size_t>(got);
        position = apply_key(job.block, n, job.key, position);
        const std::size_t put = write_all(job.out, job.block, n);
        written += put;
        if (put != n) {
            failure = Outcome::write_out;
            break;
        }
        got = read_some(job.in, job.block, kBlockSize);
        if (got < 0)
            failure = Outcome::read_in;
    }
    if (failure != Outcome::ok)
        undo(job, written);
    return failure;
}

}  // namespace keyveil
