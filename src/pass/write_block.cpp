/*
 * Appends a transformed block to OUT's written prefix; when the job is bounded by size, OUT's
 * present length is read first. Plain arithmetic then turns that length into the bytes to write
 * and a corrected prefix count, to which the bytes written are added.
 */
#include "write_block.h"

#include "fd_io.h"

#include <cstdint>
#include <sys/stat.h>

namespace keyveil {

std::optional<std::uint64_t> size_now(int fd) noexcept
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

ClampedWrite clamp_write(std::uint64_t at, std::size_t n, std::uint64_t size,
                         std::uint64_t out_at) noexcept
{
    // With out_at 100, at 300 and n 100, size 350 gives length 50 and rewritten 200, while size
    // 250 gives 0 and 150.
    if (size >= at + n)
        return {n, at - out_at, false};
    // Cut below what was already rewritten: that much is gone.
    if (size < at)
        return {0, size > out_at ? size - out_at : 0, true};
    return {static_cast<std::size_t>(size - at), at - out_at, true};
}

bool write_block(const PassJob& job, PassRecord& record, const unsigned char* data,
                 std::size_t n) noexcept
{
    const std::uint64_t at = job.out_at + record.written;
    std::size_t keep = n;
    if (job.bounded_by_size) {
        const auto size = size_now(job.out);
        if (!size) {
            record.outcome = Outcome::write_out;
            return false;
        }
        const ClampedWrite clamped = clamp_write(at, n, *size, job.out_at);
        keep = clamped.length;
        // Changes the count only if the file ends below at; must precede adding put.count.
        record.written = clamped.rewritten;
        if (clamped.cut)
            record.shrank = true;
    }
    const Transfer put =
        job.out_positional ? pwrite_all(job.out, data, keep, at) : write_all(job.out, data, keep);
    record.written += put.count;
    if (put.failed) {
        record.outcome = Outcome::write_out;
        return false;
    }
    return !record.shrank;
}

}  // namespace keyveil
