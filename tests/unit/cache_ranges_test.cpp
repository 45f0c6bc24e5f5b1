// A pass over a file read from the disk: which block it looks at before
// each read (kAhead on, one bit of the held ones each), and which pages it
// lets go behind a read, keeping the blocks that were in memory already.

#include "cache_neutral_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace {

using keyveil::BehindRead;
using keyveil::CacheNeutralReader;
using keyveil::Transfer;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kBlock = keyveil::kBlockSize;
// Handed to behind_read as an argument, so the expected page bounds do not depend on the machine
// the test runs on.
constexpr std::uint64_t kPage = 4096;

TEST(CacheRanges, EachReadLooksAtTheBlockAheadThatTakesItsBit)
{
    struct Case {
        const char* name;
        std::uint64_t from;
        std::uint64_t at;
        std::uint64_t bit;
        std::uint64_t ahead;  // the block looked at
        std::uint64_t window_at;
    };
    const std::uint64_t ahead = CacheNeutralReader::kAhead;
    // On neither a block nor a page bound, so a result counted from the file's start instead of
    // the pass's start would show.
    const std::uint64_t from = 3 * kMiB + 100;  // an offset inside the file
    // Block i of the pass, (at - from) / kBlock, looks at block i + kAhead and takes bit i %
    // kAhead: the sixth has i = 5 and so bit 32. The block looked at has the same bit when its own
    // turn comes, as adding kAhead does not change the remainder. The bits are 64 wide, so kAhead
    // must not go beyond 64.
    const Case cases[] = {
        {"the first block", 0, 0, 1, ahead, ahead * kBlock},
        {"the second", 0, kBlock, 2, ahead + 1, (ahead + 1) * kBlock},
        {"the last with a bit of its own", 0, (ahead - 1) * kBlock, std::uint64_t{1} << (ahead - 1),
         2 * ahead - 1, (2 * ahead - 1) * kBlock},
        {"the first of the next round: the first bit again", 0, ahead * kBlock, 1, 2 * ahead,
         2 * ahead * kBlock},
        {"from an offset: blocks count from it", from, from + 2 * kBlock, 4, ahead + 2,
         from + (ahead + 2) * kBlock},
        {"the sixth block", 0, 5 * kBlock, 32, ahead + 5, (ahead + 5) * kBlock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const keyveil::LookAhead got = keyveil::look_ahead(c.from, kBlock, c.at);
        EXPECT_EQ(got.bit, c.bit);
        EXPECT_EQ(got.index, c.ahead);
        // The index from the look-ahead is turned back into a file offset here, from + index *
        // kBlock, so the two functions have to count from the same start.
        const keyveil::BlockWindow w = keyveil::block_window(c.from, kBlock, got.index);
        EXPECT_EQ(w.at, c.window_at);
        EXPECT_EQ(w.length, kBlock);
    }
}

TEST(CacheRanges, TheLookAheadSetsOrClearsOnlyItsBit)
{
    struct Case {
        std::uint64_t bits;
        std::uint64_t bit;
        bool held;
        std::uint64_t after;
    };
    // A look that finds the block absent must clear the bit, since it may still be set from an
    // earlier round: 0b1010 without 0b0010 leaves 0b1000. The last case clears bit 63, which would
    // go wrong if the mask were built in 32 bits.
    const Case cases[] = {
        {0b1010, 0b0001, true, 0b1011},
        {0b1010, 0b0010, true, 0b1010},
        {0b1010, 0b0010, false, 0b1000},
        {0b1010, 0b0001, false, 0b1010},
        {~std::uint64_t{0}, std::uint64_t{1} << 63, false, ~std::uint64_t{0} >> 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(keyveil::with_look(c.bits, c.bit, c.held), c.after);
    }
}

TEST(CacheRanges, BehindAReadItsBlockGoesUnlessItWasHeld)
{
    struct Case {
        const char* name;
        std::uint64_t from;
        // Where the last block that has to stay ends. Letting go never starts before the page that
        // holds this offset.
        std::uint64_t kept_to;  // before the read
        std::uint64_t at;
        // Compared with what was read: fewer bytes without a failure mean that the read met the
        // file's end.
        std::size_t asked;
        Transfer got;
        bool held;
        BehindRead want;
    };
    const Transfer whole{kBlock, false};
    const std::uint64_t b = kBlock;
    // The page it lies in starts at 5 MiB, 100 bytes earlier.
    const std::uint64_t odd = 5 * kMiB + 100;  // a pass from inside a page
    // The range starts at the later of kept_to and four blocks behind the read, rounded down to a
    // page, and runs to the end of what was read. At 10b with nothing kept that is 6b to 11b, so
    // 5b; with 9b kept it is 9b to 11b, so 2b. When let_go is set, a length of 0 means to the end
    // of the file, which is why 500 bytes of a whole block give 0 but 500 of 500 asked give 4b +
    // 500.
    const Case cases[] = {
        {"a held block stays, and is the last kept",
         0,
         0,
         3 * b,
         b,
         whole,
         true,
         {4 * b, false, 0, 0}},
        {"a held short block at the end: kept to its end",
         0,
         0,
         3 * b,
         b,
         {500, false},
         true,
         {3 * b + 500, false, 0, 0}},
        {"the first block, not held: it goes", 0, 0, 0, b, whole, false, {0, true, 0, b}},
        {"the third: the two before it go again",
         0,
         0,
         2 * b,
         b,
         whole,
         false,
         {0, true, 0, 3 * b}},
        {"far on: the blocks behind it, kBehind at most",
         0,
         0,
         10 * b,
         b,
         whole,
         false,
         {0, true, 6 * b, 5 * b}},
        {"down to the last block kept, no further",
         0,
         9 * b,
         10 * b,
         b,
         whole,
         false,
         {9 * b, true, 9 * b, 2 * b}},
        {"the block right after one kept",
         0,
         10 * b,
         10 * b,
         b,
         whole,
         false,
         {10 * b, true, 10 * b, b}},
        {"a kept block further behind than kBehind",
         0,
         2 * b,
         10 * b,
         b,
         whole,
         false,
         {2 * b, true, 6 * b, 5 * b}},
        {"from inside a page: from that page's start",
         odd,
         odd,
         odd,
         b,
         whole,
         false,
         {odd, true, 5 * kMiB, b + 100}},
        {"kept to inside a page: from that page's start",
         0,
         9 * b + 100,
         10 * b,
         b,
         whole,
         false,
         {9 * b + 100, true, 9 * b, 2 * b}},
        {"a read that found the end: to the file's end",
         0,
         0,
         10 * b,
         b,
         {500, false},
         false,
         {0, true, 6 * b, 0}},
        {"a read that found nothing: nothing goes",
         0,
         0,
         10 * b,
         b,
         {0, false},
         false,
         {0, false, 0, 0}},
        {"a read that failed part-way: what it read",
         0,
         0,
         10 * b,
         b,
         {500, true},
         false,
         {0, true, 6 * b, 4 * b + 500}},
        {"a read that failed at once: nothing goes",
         0,
         0,
         10 * b,
         b,
         {0, true},
         false,
         {0, false, 0, 0}},
        {"a read of the last bytes asked for exactly",
         0,
         0,
         10 * b,
         500,
         {500, false},
         false,
         {0, true, 6 * b, 4 * b + 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inner braces fill one read's record in the order offset, bytes asked for, bytes got,
        // held.
        const BehindRead got =
            keyveil::behind_read(c.from, kBlock, kPage, c.kept_to, {c.at, c.asked, c.got, c.held});
        EXPECT_EQ(got.kept_to, c.want.kept_to);
        EXPECT_EQ(got.let_go, c.want.let_go);
        EXPECT_EQ(got.at, c.want.at);
        EXPECT_EQ(got.length, c.want.length);
    }
}

}  // namespace
