#include "pass.h"

#include "block.h"
#include "fd_io.h"
#include "helper_thread.h"
#include "memory_limit.h"
#include "page_cache.h"
#include "read_ahead.h"
#include "read_block.h"
#include "relay.h"
#include "stop_signals.h"
#include "write_behind.h"
#include "write_block.h"

#include <optional>
#include <sys/stat.h>

namespace keyveil {

namespace {

// IN read by the writer itself, into the caller's block; `pass_through`:
// letting go of the pages it brings in (see page_cache.h).
class StreamSource {
public:
    StreamSource(const RangeJob& job, bool pass_through) noexcept
        : job_(job), at_(job.in_at), done_(job.first), pass_through_(pass_through)
    {
    }

    ReadBlock next() noexcept
    {
        ReadBlock b;
        b.data = job_.block;
        if (job_.in_positional) {
            const Transfer got =
                read_veiled(job_.in, job_.block, kBlockSize, at_, pass_through_, job_.key, done_);
            at_ += got.count;
            b.count = got.count;
            b.failed = got.failed;
        } else {
            const ssize_t got = read_some(job_.in, job_.block, kBlockSize);
            b.failed = got < 0;
            b.count = got < 0 ? 0 : static_cast<std::size_t>(got);
            apply_key(job_.block, b.count, job_.key, job_.key.position(done_));
        }
        done_ += b.count;
        return b;
    }

private:
    const RangeJob& job_;
    std::uint64_t at_;    // IN's offset of the next block, where IN is positional
    std::uint64_t done_;  // bytes of IN read so far, from its first: the next key position
    bool pass_through_;
};

// How the single stream treats the page cache: `pass_through` lets go of
// the pages of IN it reads in; `hand_back` hands back OUT's written pages.
struct StreamCare {
    bool pass_through = false;
    bool hand_back = false;
};

// The single stream. The first block is the caller's, as read; the stop
// check comes after each read, so that a signal during the last write
// finds the end next and the run ends complete.
template <typename Source>
RangeRecord stream(const RangeJob& job, Source& source, StreamCare care) noexcept
{
    std::optional<WriteBehind> behind;
    if (care.hand_back)
        behind.emplace(job.out, job.out_at);
    RangeRecord record;
    ReadBlock block{job.block, job.first, false};
    apply_key(job.block, job.first, job.key, 0);
    for (;;) {
        if (block.failed) {
            record.outcome = Outcome::read_in;
            break;
        }
        if (block.count == 0)
            break;
        if (stop_requested() != 0) {
            record.outcome = Outcome::stopped;
            break;
        }
        record.read += block.count;
        if (!write_block(job, record, block.data, block.count))
            break;
        if (behind)
            behind->wrote(job.out_at + record.written);
        block = source.next();
    }
    return record;
}

RangeRecord stream(const RangeJob& job, StreamCare care = {}) noexcept
{
    StreamSource source(job, care.pass_through);
    return stream(job, source, care);
}

// The single stream with IN read by a thread ahead of it (read_ahead.h),
// or by the writer itself where no thread can be had.
RangeRecord stream_read_ahead(const RangeJob& job, StreamCare care) noexcept
{
    ReadAhead ahead(job, care.pass_through);
    if (!ahead.started())
        return stream(job, care);
    return stream(job, ahead, care);
}

// Threads for a large file: two where two cores or more may run the
// process (a third, measured, gained nothing: writes go one at a time, and
// waking one more thread per block cost more than it read ahead); one on
// one core, where a second thread would only take turns with the first.
unsigned pass_threads() noexcept
{
    return usable_cores() >= 2 ? 2 : 1;
}

}  // namespace

std::uint64_t regular_length(int in, std::uint64_t from) noexcept
{
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return size > from ? size - from : 0;
}

RangeRecord range_pass(const RangeJob& job) noexcept
{
    if (job.first == 0 || !job.in_positional)
        return stream(job);
    // From the disk, one stream: the device is what limits, reads in order
    // keep its read-ahead sequential, and a second thread there only
    // doubled the kernel's work (contending for the file's page cache).
    // In place, the pages read are written again at once and stay either
    // way: letting them go would only make the kernel drop and make anew
    // each one (half as much CPU again as the whole of dd's pass). A
    // distinct OUT large beside memory also hands back what it wrote.
    const std::uint64_t length = regular_length(job.in, job.in_at);
    if (mostly_on_disk(job.in, job.in_at, length)) {
        const bool distinct = !job.watch_size;
        const StreamCare care{distinct, distinct && job.out_positional && large_beside_memory(length)};
        // Into a distinct OUT, a reader thread ahead of the writer keeps the
        // device busy while the writer copies. In place it gained little
        // and cost half as much CPU again: each block crossed between cores.
        return distinct && length >= kParallelThreshold && pass_threads() > 1 ? stream_read_ahead(job, care)
                                                                              : stream(job, care);
    }
    const unsigned threads = pass_threads();
    return threads > 1 && length >= kParallelThreshold ? relay_pass(job, threads, length) : stream(job);
}

}  // namespace keyveil
