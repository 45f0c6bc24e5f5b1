#include "pass.h"

#include "helper_thread.h"
#include "memory_limit.h"
#include "page_cache.h"
#include "relay.h"
#include "stream.h"

namespace keyveil {

namespace {

// From this many bytes on, a file in memory is shared by two threads, and a
// file on the disk read by a thread ahead of the writer: below it, starting
// a thread costs about what it saves.
constexpr std::uint64_t kThreadsFrom = 16 * 1024 * 1024;

// Threads for a large file: two where two cores or more may run the
// process (a third gained nothing: writes go one at a time, and waking one
// more thread per block cost more than it read ahead); one on one core,
// where a second thread would only take turns with the first.
unsigned pass_threads() noexcept
{
    return usable_cores() >= 2 ? 2 : 1;
}

}  // namespace

PassRecord run_pass(const PassJob& job) noexcept
{
    if (job.first == 0 || !job.in_positional)
        return stream(job);
    // From the disk, one stream: the device is what limits, reads in order
    // keep its read-ahead sequential, and a second thread there only
    // doubled the kernel's work (contending for the file's page cache).
    // In place, the pages read are written again at once and stay either
    // way: letting them go would only make the kernel drop and make anew
    // each one. A distinct OUT large beside memory also hands back what it
    // wrote.
    const std::uint64_t length = job.in_length;
    if (mostly_on_disk(job.in, job.in_at, length)) {
        const bool distinct = !job.bounded_by_size;
        const CacheCare care{distinct,
                             distinct && job.out_positional && large_beside_memory(length)};
        // Into a distinct OUT, a reader thread ahead of the writer keeps the
        // device busy while the writer copies. In place it gained little
        // and cost CPU: each block crossed between cores.
        return distinct && length >= kThreadsFrom && pass_threads() > 1
                   ? stream_read_ahead(job, care)
                   : stream(job, care);
    }
    const unsigned threads = pass_threads();
    return threads > 1 && length >= kThreadsFrom ? relay_pass(job, threads, length) : stream(job);
}

}  // namespace keyveil
