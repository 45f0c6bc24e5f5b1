#include "range_pass.h"

#include "block.h"
#include "fd_io.h"
#include "read_ahead.h"
#include "stop_signals.h"

#include <sched.h>
#include <sys/stat.h>

namespace keyveil {

namespace {

// IN read by the writer itself, into the caller's block.
class StreamSource {
public:
    explicit StreamSource(const RangeJob& job) noexcept : job_(job), at_(job.in_at) {}

    ReadBlock next(std::uint64_t done) noexcept
    {
        ReadBlock b;
        b.data = job_.block;
        if (job_.in_positional) {
            const Transfer got = pread_full(job_.in, job_.block, kBlockSize, at_);
            at_ += got.count;
            b.count = got.count;
            b.failed = got.failed;
        } else {
            const ssize_t got = read_some(job_.in, job_.block, kBlockSize);
            b.failed = got < 0;
            b.count = got < 0 ? 0 : static_cast<std::size_t>(got);
        }
        apply_key(job_.block, b.count, job_.key, job_.key.position(done));
        return b;
    }

private:
    const RangeJob& job_;
    std::uint64_t at_;
};

// IN read by a second thread.
class ThreadSource {
public:
    explicit ThreadSource(ReadAhead& reader) noexcept : reader_(reader) {}
    ReadBlock next(std::uint64_t) noexcept { return reader_.next(); }

private:
    ReadAhead& reader_;
};

// Writes one transformed block at the end of what OUT holds so far.
// Returns false where the pass must end: a failure (recorded), or, in
// place, the file found shorter than this block's end (the part below its
// end is written: the file has ended there).
bool put(const RangeJob& job, RangeRecord& record, const unsigned char* data, std::size_t n) noexcept
{
    const std::uint64_t at = job.out_at + record.written;
    std::size_t keep = n;
    if (job.watch_size) {
        // Another process may have cut the file short: writing past its
        // new end would grow it back with stale bytes and zeros.
        struct stat st {};
        if (::fstat(job.out, &st) != 0) {
            record.outcome = Outcome::write_out;
            return false;
        }
        const auto end = static_cast<std::uint64_t>(st.st_size);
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

// The writer's loop, whoever reads. The first block is the caller's, as
// read; the stop check comes after each read, so that a signal during the
// last write finds the end next and the run ends complete.
template <typename Source>
RangeRecord drive(const RangeJob& job, Source& source) noexcept
{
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
        if (!put(job, record, block.data, block.count))
            break;
        block = source.next(record.read);
    }
    return record;
}

// Threads that read ahead: one where two cores may run the process, two
// where more may (the XOR then runs beside both copies); none on one core,
// where a second thread would only take turns with the first.
unsigned reader_threads() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    const int cores = CPU_COUNT(&set);
    return cores >= 3 ? 2 : cores == 2 ? 1 : 0;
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
    const unsigned readers = reader_threads();
    if (job.first > 0 && job.in_positional && readers > 0 &&
        regular_length(job.in, job.in_at) >= kParallelThreshold) {
        ReadAhead reader;
        if (reader.start(job.in, job.in_at, job.key, job.first, readers, job.block)) {
            ThreadSource source(reader);
            const RangeRecord record = drive(job, source);
            reader.halt();
            return record;
        }
    }
    StreamSource source(job);
    return drive(job, source);
}

}  // namespace keyveil
