/*
 * Holes are found by one of two walks: over extents, with a cursor that moves past each, or over
 * seek answers, where ENXIO ends the search. Giving back splits a reserved range at the written
 * offset, then trims each piece to whole blocks.
 */
#include "hole_ranges.h"

#include <cerrno>

namespace keyveil {

bool ExtentGaps::next(std::uint64_t at, std::uint64_t length, Span& hole) noexcept
{
    if (at >= end_)
        return false;
    // The cursor never moves back, so an overlapping extent adds no hole. From 0, extents [0,
    // 4096) and [8192, 12288) give the hole {4096, 4096}.
    hole = at > at_ ? Span{at_, at - at_} : Span{};
    if (at + length > at_)
        at_ = at + length;
    return true;
}

Span ExtentGaps::rest() const noexcept
{
    // The last extent may reach past the end; the test keeps the unsigned subtraction from
    // wrapping.
    return at_ < end_ ? Span{at_, end_ - at_} : Span{};
}

NextHole next_hole(SeekAnswer hole, std::uint64_t end) noexcept
{
    if (hole.offset < 0)
        return hole.error == ENXIO ? NextHole::none_left : NextHole::unknown;
    return static_cast<std::uint64_t>(hole.offset) >= end ? NextHole::none_left
                                                          : NextHole::at_offset;
}

std::optional<Span> hole_up_to_data(std::uint64_t hole, SeekAnswer data, std::uint64_t end) noexcept
{
    std::uint64_t to = end;
    if (data.offset < 0) {
        if (data.error != ENXIO)
            return std::nullopt;
    } else if (static_cast<std::uint64_t>(data.offset) < end) {
        to = static_cast<std::uint64_t>(data.offset);
    }
    return Span{hole, to - hole};
}

bool holes_fit(std::uint64_t needed, std::uint64_t available, std::uint64_t fragment) noexcept
{
    return available * fragment >= needed;
}

bool cannot_reserve(int error) noexcept
{
    return error == EOPNOTSUPP || error == ENOSYS;
}

ReservedParts split_at_written(Span reserved, std::uint64_t written_to) noexcept
{
    ReservedParts parts;
    // For {4096, 8192} written to 8192, `written` is {4096, 4096} and `past` {8192, 4096}; written
    // to 0, all of it is `past`.
    if (written_to > reserved.at) {
        const std::uint64_t to = written_to < reserved.end() ? written_to : reserved.end();
        parts.written = {reserved.at, to - reserved.at};
    }
    if (written_to < reserved.end()) {
        const std::uint64_t from = written_to > reserved.at ? written_to : reserved.at;
        parts.past = {from, reserved.end() - from};
    }
    return parts;
}

Span give_back_span(Span reserved, Span clear, std::uint64_t block, std::uint64_t size,
                    std::uint64_t now) noexcept
{
    std::uint64_t at = reserved.at > clear.at ? reserved.at : clear.at;
    std::uint64_t end = reserved.end() < clear.end() ? reserved.end() : clear.end();
    if (at >= end)
        return {};
    if (block == 0)
        return {at, end - at};
    at = (at + block - 1) / block * block;
    // The range that ends the file ends inside its last block; the rest of
    // that block lies past the end, and holds nobody's bytes unless the
    // file grew past the range. Blocks preallocated further on stay.
    if (end == reserved.end() && end >= size && now <= end)
        end = (end + block - 1) / block * block;
    else
        end = end / block * block;
    // Rounding inwards can cross the bounds: with 4096-byte blocks, [5000, 6000) inside the file
    // becomes 8192 to 4096, so nothing is punched.
    return at < end ? Span{at, end - at} : Span{};
}

}  // namespace keyveil
