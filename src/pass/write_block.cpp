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

bool write_block(const PassJob& job, PassRecord& record, const unsigned char* data, std::size_t n) noexcept
{
    const std::uint64_t at = job.out_at + record.written;
    std::size_t keep = n;
    if (job.bounded_by_size) {
        // Another process may have cut the file short: writing past its
        // new end would grow it back with stale bytes and zeros.
        const auto size = size_now(job.out);
        if (!size) {
            record.outcome = Outcome::write_out;
            return false;
        }
        const std::uint64_t end = *size;
        if (end < at + n) {
            record.shrank = true;
            if (end < at) {
                // Cut below what was already rewritten: that much is gone.
                record.written = end > job.out_at ? end - job.out_at : 0;
                return false;
            }
            keep = static_cast<std::size_t>(end - at);
        }
    }
    const Transfer put = job.out_positional ? pwrite_all(job.out, data, keep, at)
                                            : write_all(job.out, data, keep);
    record.written += put.count;
    if (put.failed) {
        record.outcome = Outcome::write_out;
        return false;
    }
    return !record.shrank;
}

}  // namespace keyveil
