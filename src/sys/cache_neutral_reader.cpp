#include "cache_neutral_reader.h"

#include <algorithm>
#include <fcntl.h>

namespace keyveil {

CacheNeutralReader::CacheNeutralReader(int fd, std::uint64_t from, std::size_t block) noexcept
    : fd_(fd), look_(cache_look(fd)), from_(from), block_(block), page_(page_size()), kept_to_(from)
{
    for (std::uint64_t i = 0; i < kAhead; ++i)
        if (held_in_memory(i))
            held_ |= std::uint64_t{1} << i;
}

bool CacheNeutralReader::held_in_memory(std::uint64_t index) const noexcept
{
    // Where nothing tells, as if held: the pages stay, as a plain read
    // leaves them.
    const BlockWindow w = block_window(from_, block_, index);
    return pages_held(look_, fd_, w.at, w.length) != 0;
}

Transfer CacheNeutralReader::read(void* buf, std::size_t n, std::uint64_t at) noexcept
{
    const LookAhead ahead = look_ahead(from_, block_, at);
    const bool held = (held_ & ahead.bit) != 0;
    held_ = with_look(held_, ahead.bit, held_in_memory(ahead.index));
    const Transfer t = pread_full(fd_, buf, n, at);
    const BehindRead behind = behind_read(from_, block_, page_, kept_to_, {at, n, t, held});
    kept_to_ = behind.kept_to;
    if (behind.let_go)
        (void)::posix_fadvise(fd_, static_cast<off_t>(behind.at), static_cast<off_t>(behind.length),
                              POSIX_FADV_DONTNEED);
    return t;
}

BehindRead behind_read(std::uint64_t from, std::uint64_t block, std::uint64_t page,
                       std::uint64_t kept_to, ReadMade read) noexcept
{
    const std::uint64_t got = read.got.count;
    if (read.held)
        return {read.at + got, false, 0, 0};
    if (got == 0)
        return {kept_to, false, 0, 0};
    // The kernel lets go of whole folios only, and the one a block ends in
    // may reach into the next (large folios are up to 2 MiB, more on some
    // machines): each time, the blocks behind this one too, down to the
    // end of the last one kept. What went already costs nothing.
    const std::uint64_t behind = std::uint64_t{CacheNeutralReader::kBehind} * block;
    std::uint64_t start = std::max(read.at - std::min(read.at - from, behind), kept_to);
    start -= start % page;
    // After a read that found IN's end, to the end.
    const std::uint64_t length = got < read.asked && !read.got.failed ? 0 : read.at + got - start;
    return {kept_to, true, start, length};
}

}  // namespace keyveil
