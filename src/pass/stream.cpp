#include "stream.h"

#include "block.h"
#include "cache_neutral_reader.h"
#include "fd_io.h"
#include "read_ahead.h"
#include "read_block.h"
#include "stop_signals.h"
#include "write_block.h"
#include "written_page_hand_back.h"

#include <optional>

namespace keyveil {

namespace {

// IN read by the writer itself, into the caller's block.
class StreamSource {
public:
    StreamSource(const PassJob& job, bool pass_through) noexcept
        : job_(job), at_(job.in_at), done_(job.first)
    {
        if (pass_through)
            cache_neutral_.emplace(job.in, job.in_at, kBlockSize);
    }

    ReadBlock next() noexcept
    {
        ReadBlock b;
        b.data = job_.block;
        if (job_.in_positional) {
            b = read_with_key(job_.in, job_.block, kBlockSize, at_,
                              cache_neutral_ ? &*cache_neutral_ : nullptr, job_.key, done_);
            at_ += b.count;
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
    const PassJob& job_;
    std::uint64_t at_;    // IN's offset of the next block, where IN is positional
    std::uint64_t done_;  // bytes of IN read so far, from its first: the next key position
    std::optional<CacheNeutralReader> cache_neutral_;
};

// The stop check comes after each read, so that a signal during the last
// write finds the end next and the run ends complete.
template <typename Source>
PassRecord stream(const PassJob& job, Source& source, CacheCare care) noexcept
{
    std::optional<WrittenPageHandBack> behind;
    if (care.hand_back)
        behind.emplace(job.out, job.out_at);
    PassRecord record;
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

}  // namespace

PassRecord stream(const PassJob& job, CacheCare care) noexcept
{
    StreamSource source(job, care.pass_through);
    return stream(job, source, care);
}

PassRecord stream_read_ahead(const PassJob& job, CacheCare care) noexcept
{
    ReadAhead ahead(job, care.pass_through);
    if (!ahead.has_thread())
        return stream(job, care);
    return stream(job, ahead, care);
}

}  // namespace keyveil
