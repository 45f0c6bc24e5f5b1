#include "overwrite_in_place.h"

#include "fd_io.h"
#include "file_space.h"
#include "parallel_pass.h"
#include "stop_signals.h"

#include <algorithm>
#include <cstdint>
#include <unistd.h>

namespace keyveil {

namespace {

// Puts back the `length` bytes `from` bytes past `job.start`: reading what
// is there now and applying the key again restores the original bytes.
// Returns false at the first failure, which ends the undo: the caller
// reports the failure that led here whatever happens. Stop signals only set
// their flag meanwhile, so a second one cannot cut it short.
bool undo(const InPlace& job, std::uint64_t from, std::uint64_t length) noexcept
{
    for (std::uint64_t done = from; done < from + length;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, from + length - done));
        const auto offset = static_cast<off_t>(job.start + done);
        if (pread_full(job.in, job.block, n, offset) != n)
            return false;
        apply_key(job.block, n, job.key, static_cast<std::size_t>(done % job.key.size()));
        if (pwrite_all(job.out, job.block, n, offset) != n)
            return false;
        done += n;
    }
    return true;
}

// The large part of the file, by several threads. Returns the outcome and,
// on success, how many bytes it rewrote; a failure is already undone.
Outcome rewrite_in_parallel(const InPlace& job, std::uint64_t length, std::uint64_t& written) noexcept
{
    const ParallelRecord record =
        parallel_pass({job.in, job.start, job.out, job.start, length, job.key, job.block});
    if (record.outcome != Outcome::ok) {
        bool undoing = true;
        record.for_each_written(length, [&](std::uint64_t at, std::uint64_t n) {
            undoing = undoing && undo(job, at, n);
        });
        return record.outcome;
    }
    written = record.in_length;
    return Outcome::ok;
}

}  // namespace

Outcome overwrite_in_place(const InPlace& job) noexcept
{
    if (!reserve_holes(job.out, job.start))
        return Outcome::write_out;

    // Bytes rewritten so far, counted as they reach the file.
    std::uint64_t written = 0;
    auto got = static_cast<ssize_t>(job.first);
    if (const std::uint64_t length = parallel_length(job.in, job.start)) {
        const Outcome parallel = rewrite_in_parallel(job, length, written);
        if (parallel != Outcome::ok || written < length)
            return parallel;  // a failure (undone), or the file shrank and ended
        // The file may have grown meanwhile: go on block by block.
        const auto next = static_cast<off_t>(job.start + length);
        if (::lseek(job.in, next, SEEK_SET) != next || ::lseek(job.out, next, SEEK_SET) != next ||
            (got = read_some(job.in, job.block, kBlockSize)) < 0) {
            undo(job, 0, written);
            return Outcome::read_in;
        }
    }
    auto position = static_cast<std::size_t>(written % job.key.size());
    Outcome failure = Outcome::ok;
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
        undo(job, 0, written);
    return failure;
}

}  // namespace keyveil
