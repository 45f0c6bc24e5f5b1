// Which of a file's ranges HoleReservation reserves and gives back,
// decided from what the filesystem answered: arithmetic on plain values,
// no system call.
#pragma once

#include <cstdint>
#include <optional>

namespace keyveil {

// A range of a file's bytes.
struct Span {
    std::uint64_t at = 0;
    std::uint64_t length = 0;
    std::uint64_t end() const noexcept { return at + length; }
    bool operator==(const Span&) const = default;
};

// The holes of a file's bytes [from, end) from its extent map, met in
// order: the ranges no extent covers. A preallocated (unwritten) extent
// covers its range: its blocks are the file's.
class ExtentGaps {
public:
    ExtentGaps(std::uint64_t from, std::uint64_t end) noexcept : at_(from), end_(end) {}

    // False where the extent at `at` starts at or past the end: the walk
    // is over. Else the hole before it (empty where none) goes to `hole`,
    // and the walk moves past the extent.
    bool next(std::uint64_t at, std::uint64_t length, Span& hole) noexcept;

    // The hole after the last extent met, to the end; empty where none.
    Span rest() const noexcept;

private:
    std::uint64_t at_;  // the end of the extents met so far, or `from`
    std::uint64_t end_;
};

// What lseek answered: an offset, or a negative one and the errno.
struct SeekAnswer {
    std::int64_t offset = 0;
    int error = 0;  // where offset < 0
};

// What SEEK_HOLE, asked from inside [.., end), tells of the next hole.
enum class NextHole {
    at_offset,  // one starts at the answer's offset, before `end`
    none_left,  // none before `end` (also ENXIO: asked from the file's end or past it)
    unknown,    // any other failure: the file cannot be walked so
};
NextHole next_hole(SeekAnswer hole, std::uint64_t end) noexcept;

// The hole from `hole` on, where SEEK_DATA asked from it answered `data`:
// up to that data, cut at `end`; to `end` where there is none (ENXIO: a
// hole up to the file's end). Nothing where SEEK_DATA failed otherwise.
std::optional<Span> hole_up_to_data(std::uint64_t hole, SeekAnswer data,
                                    std::uint64_t end) noexcept;

// Whether holes of `needed` bytes in all fit in the free space statvfs
// gave: `available` blocks (f_bavail) of `fragment` bytes (f_frsize).
bool holes_fit(std::uint64_t needed, std::uint64_t available, std::uint64_t fragment) noexcept;

// Whether a reservation that failed with `error` shows the filesystem
// cannot reserve at all (then the rewrite goes on without), rather than
// a refusal.
bool cannot_reserve(int error) noexcept;

// What a run that does not finish clears of a reserved range, having
// written (and put back) the file's bytes up to `written_to`: the part it
// wrote, punched as it is, and the part past that, punched only where it
// shows as a hole now. Either is empty where there is none.
struct ReservedParts {
    Span written;
    Span past;
};
ReservedParts split_at_written(Span reserved, std::uint64_t written_to) noexcept;

// What to punch of the reserved range `reserved` where `clear` is known to
// hold nobody's bytes: the part the run wrote and has put back, or a hole
// seen there now. Their overlap, in whole blocks of `block` bytes only (a
// punch of part of a block frees nothing and would only zero bytes that
// may have come meanwhile). One exception: the range that ends the file
// (`size` bytes long when reserved) ends inside its last block, and takes
// the rest of that block too, which lies past the end, where the file
// (`now` bytes long) has not grown past the range; past it, that block
// holds bytes appended meanwhile. A `block` of 0 is unknown: the overlap
// as it is. Empty where nothing is to be punched.
Span give_back_span(Span reserved, Span clear, std::uint64_t block, std::uint64_t size,
                    std::uint64_t now) noexcept;

}  // namespace keyveil
