#include "stream_pass.h"

#include "fd_io.h"
#include "parallel_pass.h"
#include "stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

namespace keyveil {

Outcome stream_pass(int in, int out, unsigned char* block, ssize_t got, const Key& key,
                    std::uint64_t done) noexcept
{
    auto position = static_cast<std::size_t>(done % key.size());
    while (got > 0) {
        if (stop_requested() != 0)
            return Outcome::stopped;
        const auto n = static_cast<std::size_t>(got);
        position = apply_key(block, n, key, position);
        if (write_all(out, block, n) != n)
            return Outcome::write_out;
        got = read_some(in, block, kBlockSize);
    }
    return got < 0 ? Outcome::read_in : Outcome::ok;
}

Outcome fill_empty_file(int in, int out, unsigned char* block, ssize_t got, const Key& key,
                        std::uint64_t at) noexcept
{
    const off_t in_at = ::lseek(in, 0, SEEK_CUR);
    const auto in_start = static_cast<std::uint64_t>(in_at - got);
    const std::uint64_t length = in_at < 0 ? 0 : parallel_length(in, in_start);
    if (length == 0)
        return stream_pass(in, out, block, got, key);
    // Blocks for all of it at once, beyond the end so that the size still
    // grows only as bytes arrive: writes then allocate nothing, which makes
    // them markedly faster. Only a hint; the writes report any shortage.
    (void)::fallocate(out, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                      static_cast<off_t>(length));
    const ParallelRecord record = parallel_pass({in, in_start, out, at, length, key, block});
    if (record.outcome != Outcome::ok) {
        // Threads leave OUT with gaps where they stopped: cut it back to the
        // longest complete prefix, as a stream would have left it (this also
        // gives back the blocks reserved past it).
        (void)::ftruncate(out, static_cast<off_t>(at + record.complete_prefix(length)));
        return record.outcome;
    }
    if (record.in_length < length) {
        // IN shrank meanwhile and ended there: give back what lies past it.
        return ::ftruncate(out, static_cast<off_t>(at + record.in_length)) == 0
                   ? Outcome::ok
                   : Outcome::write_out;
    }
    // IN may have grown meanwhile: go on as a stream from where it stood.
    if (::lseek(in, static_cast<off_t>(in_start + length), SEEK_SET) < 0)
        return Outcome::read_in;
    if (::lseek(out, static_cast<off_t>(at + length), SEEK_SET) < 0)
        return Outcome::write_out;
    return stream_pass(in, out, block, read_some(in, block, kBlockSize), key, length);
}

}  // namespace keyveil
