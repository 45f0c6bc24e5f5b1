// Which ranges a rewrite in place reserves for a file's holes, from what
// the filesystem answered (its extent map, or SEEK_HOLE and SEEK_DATA),
// whether they fit, and which parts of a range a run that does not finish
// gives back and how.

#include "hole_ranges.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <vector>

namespace keyveil {
// Stays in namespace keyveil so that GoogleTest finds it by argument-dependent lookup on Span; a
// failed comparison then prints offset and length in bytes.
void PrintTo(const Span& s, std::ostream* out)
{
    *out << "{" << s.at << ", " << s.length << "}";
}
}  // namespace keyveil

namespace {

using keyveil::ExtentGaps;
using keyveil::NextHole;
using keyveil::SeekAnswer;
using keyveil::Span;

// The 64-bit type makes products such as 20 * kMiB 64-bit sums as well, the same width as the
// offsets they are compared with.
constexpr std::uint64_t kMiB = 1u << 20;

// The holes of [from, end) from the extents, fed as the reservation
// feeds them: in order, until one lies past the end.
std::vector<Span> holes_between(std::uint64_t from, std::uint64_t end,
                                const std::vector<Span>& extents)
{
    std::vector<Span> holes;
    // One ExtentGaps object carries the position reached from one extent to the next, so the order
    // of the calls matters. Over 10 MiB with extents at 1 MiB and 5 MiB, each 1 MiB long, the
    // three holes are {0, 1 MiB}, {2 MiB, 3 MiB} and {6 MiB, 4 MiB}, the last with no extent after
    // it.
    ExtentGaps gaps(from, end);
    for (const Span& e : extents) {
        Span hole;
        // A false return leaves the loop before `hole` is looked at, so whatever is still
        // uncovered at that point has to come from rest() below.
        if (!gaps.next(e.at, e.length, hole))
            break;
        // Two extents that touch, as {0, 4 MiB} and {4 MiB, 6 MiB} do, leave nothing between them,
        // and an empty span must not be listed as a hole.
        if (hole.length > 0)
            holes.push_back(hole);
    }
    // Covers the stretch after the last extent used. With no extents this is the whole range: from
    // 3 MiB to an end of 10 MiB it gives {3 MiB, 7 MiB}. An empty range, where `from` equals
    // `end`, adds nothing.
    if (gaps.rest().length > 0)
        holes.push_back(gaps.rest());
    return holes;
}

TEST(HoleRanges, TheRangesNoExtentCovers)
{
    // `end` is an offset and is itself outside the range, while the second number of a Span is a
    // length. A hole running from 6 MiB to an end of 10 MiB is therefore written {6 MiB, 4 MiB}.
    struct Case {
        const char* name;
        std::uint64_t from;
        std::uint64_t end;
        std::vector<Span> extents;
        std::vector<Span> holes;
    };
    const std::uint64_t ten = 10 * kMiB;
    const Case cases[] = {
        {"no extent: all of it", 0, ten, {}, {{0, ten}}},
        {"no extent, from inside the file", 3 * kMiB, ten, {}, {{3 * kMiB, 7 * kMiB}}},
        {"one extent over all of it", 0, ten, {{0, ten}}, {}},
        {"extents end to end over all of it", 0, ten, {{0, 4 * kMiB}, {4 * kMiB, 6 * kMiB}}, {}},
        {"a hole first", 0, ten, {{2 * kMiB, 8 * kMiB}}, {{0, 2 * kMiB}}},
        {"a hole between two extents",
         0,
         ten,
         {{0, kMiB}, {3 * kMiB, 7 * kMiB}},
         {{kMiB, 2 * kMiB}}},
        {"a hole last", 0, ten, {{0, 6 * kMiB}}, {{6 * kMiB, 4 * kMiB}}},
        {"holes around every extent",
         0,
         ten,
         {{kMiB, kMiB}, {5 * kMiB, kMiB}},
         {{0, kMiB}, {2 * kMiB, 3 * kMiB}, {6 * kMiB, 4 * kMiB}}},
        {"an extent reaching back before `from`",
         3 * kMiB,
         ten,
         {{2 * kMiB, 2 * kMiB}, {6 * kMiB, 4 * kMiB}},
         {{4 * kMiB, 2 * kMiB}}},
        {"an extent inside one met before it (the walk goes back no further)",
         0,
         ten,
         {{0, 6 * kMiB}, {kMiB, kMiB}},
         {{6 * kMiB, 4 * kMiB}}},
        {"an extent starting at the end: the walk stops, the hole before it stays",
         0,
         ten,
         {{0, kMiB}, {ten, kMiB}},
         {{kMiB, 9 * kMiB}}},
        {"extents past the end (preallocated beyond it) count for nothing",
         0,
         2 * kMiB,
         {{0, kMiB}, {3 * kMiB, kMiB}, {5 * kMiB, kMiB}},
         {{kMiB, kMiB}}},
        {"an extent reaching past the end", 0, ten, {{kMiB, 20 * kMiB}}, {{0, kMiB}}},
        {"an empty range", ten, ten, {{0, kMiB}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors checks the number and order of the holes too, so a hole split in
        // two or reported twice fails even if the bytes covered are the same.
        EXPECT_EQ(holes_between(c.from, c.end, c.extents), c.holes);
    }
}

TEST(HoleRanges, WhatSeekHoleTellsOfTheNextHole)
{
    // `answer` pairs the offset lseek returned with errno: a failure is {-1, error}, a success has
    // 0 as its second number.
    struct Case {
        const char* name;
        SeekAnswer answer;
        std::uint64_t end;
        NextHole next;
    };
    const Case cases[] = {
        {"a hole before the end", {4096, 0}, kMiB, NextHole::at_offset},
        {"a hole at the first byte asked about", {0, 0}, kMiB, NextHole::at_offset},
        {"a hole one byte before the end", {kMiB - 1, 0}, kMiB, NextHole::at_offset},
        {"the next hole at the end (the file's own, past its last byte)",
         {kMiB, 0},
         kMiB,
         NextHole::none_left},
        {"the next hole past the end", {2 * kMiB, 0}, kMiB, NextHole::none_left},
        {"ENXIO: asked from the file's end or past it", {-1, ENXIO}, kMiB, NextHole::none_left},
        {"another failure", {-1, EINVAL}, kMiB, NextHole::unknown},
        {"a failure of the filesystem", {-1, EIO}, kMiB, NextHole::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The end itself no longer counts as a hole: with an end of 1 MiB, offset 1048575 gives
        // at_offset and 1048576 gives none_left. ENXIO is how lseek reports that nothing lies
        // further on, so it is an ordinary finish; EINVAL and EIO must stay apart as unknown, or a
        // failed question would pass for a file without holes.
        EXPECT_EQ(keyveil::next_hole(c.answer, c.end), c.next);
    }
}

TEST(HoleRanges, AHoleReachesToTheDataSeekDataFound)
{
    // `walked` says whether a span is expected at all; where it is false, `found` is left empty.
    struct Case {
        const char* name;
        std::uint64_t hole;
        SeekAnswer data;
        std::uint64_t end;
        bool walked;
        Span found;
    };
    const Case cases[] = {
        {"data before the end", 4096, {3 * 4096, 0}, kMiB, true, {4096, 2 * 4096}},
        {"data exactly at the end", 4096, {kMiB, 0}, kMiB, true, {4096, kMiB - 4096}},
        {"data past the end: cut there", 4096, {3 * kMiB, 0}, kMiB, true, {4096, kMiB - 4096}},
        {"ENXIO: a hole up to the file's end", 4096, {-1, ENXIO}, kMiB, true, {4096, kMiB - 4096}},
        {"another failure: the walk stops", 4096, {-1, EIO}, kMiB, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The length is the data's offset, cut at `end`, less the hole's offset. Data at 12288
        // after a hole at 4096 gives 8192 bytes; data at 3 MiB with an end of 1 MiB gives 1048576
        // - 4096 = 1044480.
        const auto got = keyveil::hole_up_to_data(c.hole, c.data, c.end);
        // ASSERT leaves the test function at once, so a mismatch here also skips the cases that
        // come after it.
        ASSERT_EQ(got.has_value(), c.walked);
        // An empty optional becomes an empty Span, which lets the failure case go through the same
        // comparison without reading a value that is not there.
        EXPECT_EQ(got.value_or(Span{}), c.found);
    }
}

TEST(HoleRanges, TheHolesFitInTheFreeSpaceOrTheRewriteIsRefused)
{
    struct Case {
        const char* name;
        std::uint64_t needed;
        std::uint64_t available;  // blocks
        std::uint64_t fragment;   // bytes a block
        bool fit;
    };
    const Case cases[] = {
        {"room to spare", kMiB, 1000, 4096, true},
        {"exactly the room", 256 * 4096, 256, 4096, true},
        {"one byte more than the room", 256 * 4096 + 1, 256, 4096, false},
        {"the blocks counted in fragments of another size", 2 * kMiB, 2, kMiB, true},
        {"no free block", 1, 0, 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The room is blocks times fragment size, and needing exactly that much still fits: 256
        // blocks of 4096 bytes hold 1048576 bytes, and 1048577 are refused. Two blocks of 1 MiB
        // take 2 MiB, so the block size cannot be assumed to be 4096.
        EXPECT_EQ(keyveil::holes_fit(c.needed, c.available, c.fragment), c.fit);
    }
}

TEST(HoleRanges, OnlyAFilesystemThatCannotReserveLetsTheRewriteGoOnWithout)
{
    struct Case {
        int error;
        bool cannot;
    };
    // EOPNOTSUPP and ENOSYS say the operation does not exist here. The others come from a
    // reservation that was tried and failed, for lack of space or quota for instance, and going on
    // without it would only meet the same trouble halfway through the rewrite.
    const Case cases[] = {
        {EOPNOTSUPP, true}, {ENOSYS, true}, {ENOSPC, false},
        {EDQUOT, false},    {EIO, false},   {EFBIG, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(keyveil::cannot_reserve(c.error), c.cannot);
    }
}

TEST(HoleRanges, ARangeSplitsWhereTheRunStoppedWriting)
{
    // `written_to` is an offset in the file, not a count from the start of the range, so it can
    // lie before the range or beyond it.
    struct Case {
        const char* name;
        Span reserved;
        std::uint64_t written_to;
        Span written;
        Span past;
    };
    // Covers the bytes from 2 MiB up to, but not including, 5 MiB.
    const Span r{2 * kMiB, 3 * kMiB};
    const Case cases[] = {
        {"nothing written", r, 0, {}, r},
        {"written up to the range's start", r, 2 * kMiB, {}, r},
        {"written into the range", r, 3 * kMiB, {2 * kMiB, kMiB}, {3 * kMiB, 2 * kMiB}},
        {"written one byte into it", r, 2 * kMiB + 1, {2 * kMiB, 1}, {2 * kMiB + 1, 3 * kMiB - 1}},
        {"written to one byte short of its end",
         r,
         5 * kMiB - 1,
         {2 * kMiB, 3 * kMiB - 1},
         {5 * kMiB - 1, 1}},
        {"written up to its end", r, 5 * kMiB, r, {}},
        {"written past it", r, 9 * kMiB, r, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two parts meet at `written_to` and together make up the range: stopping at 2 MiB + 1
        // gives lengths 1 and 3 MiB - 1. Offsets outside the range are held to its edges, so 0
        // leaves all of it past the writing and 9 MiB leaves none.
        const keyveil::ReservedParts got = keyveil::split_at_written(c.reserved, c.written_to);
        // A part with no bytes is expected as the empty Span {}, not as a zero-length one placed
        // at the edge of the range.
        EXPECT_EQ(got.written, c.written);
        EXPECT_EQ(got.past, c.past);
    }
}

}  // namespace
