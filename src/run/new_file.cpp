#include "new_file.h"

#include "pass.h"
#include "stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

namespace keyveil {

namespace {

// From this many bytes on, OUT's blocks are reserved at once: a hint that
// costs a call and pays only on a file of some size.
constexpr std::uint64_t kReserveFrom = 16 * 1024 * 1024;

}  // namespace

PassRecord fill_new_file(const PassJob& job) noexcept
{
    const std::uint64_t length = job.in_positional ? job.first + job.in_length : 0;
    if (length < kReserveFrom)
        return run_pass(job);

    catch_stop_signals();
    // Blocks for all of it at once, beyond the end so that the size still
    // grows only as bytes arrive: writes then allocate nothing, which makes
    // them markedly faster. Only a hint; the writes report any shortage.
    (void)::fallocate(job.out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    const PassRecord record = run_pass(job);
    // OUT already ends at what was written, in order; this gives back what
    // was reserved past it, where IN ended early or the run did not finish.
    if (record.written < length && ::ftruncate(job.out, static_cast<off_t>(record.written)) != 0 &&
        record.outcome == Outcome::ok)
        return {.outcome = Outcome::write_out, .read = record.read, .written = record.written};
    return record;
}

}  // namespace keyveil
