// What a run that does not finish punches of a range it reserved: the part
// it wrote and put back, and holes seen past it, in whole blocks only.

#include "hole_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using keyveil::give_back_span;
using keyveil::Span;

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kMiB = 1u << 20;

struct SpanCase {
    const char* name;
    Span reserved;
    // May begin before the reserved range or reach beyond it; only the overlap of the two counts.
    Span clear;          // what the run wrote and put back, or a hole seen now
    std::uint64_t size;  // the file's size when reserved
    // Together with the earlier size this tells whether bytes were appended after the reservation,
    // and so whether the rest of the last block may go.
    std::uint64_t now;   // and now
    // Left empty where nothing may be punched. The start is compared as well as the length, so
    // nothing has to come back as that same empty span.
    Span punched;
};

TEST(GiveBackSpan, WholeBlocksOfWhatHoldsNobodysBytes)
{
    const std::uint64_t ten = 10 * kMiB;
    // The overlap is narrowed to whole blocks, its start rounded up and its end down: a hole from
    // 100 to 12388 gives 4096 to 12288, two blocks. The end is rounded up instead when the range
    // and the hole both reach the old end of the file and it has not grown since. So 100 bytes at
    // 8 MiB give one whole block, but none once the file is 100 bytes longer, because that block
    // now holds someone else's data.
    const SpanCase cases[] = {
        {"the run wrote all of a range",
         {2 * kMiB, kMiB},
         {0, 5 * kMiB},
         ten,
         ten,
         {2 * kMiB, kMiB}},
        {"the run wrote part of a range",
         {2 * kMiB, 8 * kMiB},
         {0, 3 * kMiB},
         ten,
         ten,
         {2 * kMiB, kMiB}},
        {"the run ended inside a block: that block stays",
         {2 * kMiB, 8 * kMiB},
         {0, 3 * kMiB + 100},
         ten,
         ten,
         {2 * kMiB, kMiB}},
        {"the run ended before the range", {2 * kMiB, 8 * kMiB}, {0, kMiB}, ten, ten, {}},
        {"a hole seen up to another program's write",
         {2 * kMiB, 8 * kMiB},
         {3 * kMiB, 2 * kMiB},
         ten,
         ten,
         {3 * kMiB, 2 * kMiB}},
        {"a hole seen after it, to the end",
         {2 * kMiB, 8 * kMiB},
         {5 * kMiB + kBlock, ten},
         ten,
         ten,
         {5 * kMiB + kBlock, 5 * kMiB - kBlock}},
        {"a hole seen reaching past the range",
         {2 * kMiB, kMiB},
         {kMiB, 4 * kMiB},
         ten,
         ten,
         {2 * kMiB, kMiB}},
        {"a hole that misses the range", {2 * kMiB, kMiB}, {4 * kMiB, kMiB}, ten, ten, {}},
        {"a hole seen inside a block only", {2 * kMiB, kMiB}, {2 * kMiB + 10, 100}, ten, ten, {}},
        {"a hole not on block bounds: the whole blocks in it",
         {0, kMiB},
         {100, 3 * kBlock},
         ten,
         ten,
         {kBlock, 2 * kBlock}},
        // The file's last range ends inside its last block: the rest of it
        // is past the end.
        {"the last range, the file as long as it was",
         {8 * kMiB, 100},
         {0, ten},
         8 * kMiB + 100,
         8 * kMiB + 100,
         {8 * kMiB, kBlock}},
        {"the last range, the file cut meanwhile",
         {8 * kMiB, 100},
         {0, ten},
         8 * kMiB + 100,
         8 * kMiB,
         {8 * kMiB, kBlock}},
        {"the last range, the file appended to meanwhile: its last block stays",
         {8 * kMiB, 100},
         {0, ten},
         8 * kMiB + 100,
         8 * kMiB + 200,
         {}},
        {"the last range, a longer hole, appended to",
         {8 * kMiB, kBlock + 100},
         {0, ten},
         8 * kMiB + kBlock + 100,
         9 * kMiB,
         {8 * kMiB, kBlock}},
        {"the last range, the hole seen stops short of its end",
         {8 * kMiB, kBlock + 100},
         {8 * kMiB, kBlock},
         8 * kMiB + kBlock + 100,
         8 * kMiB + kBlock + 100,
         {8 * kMiB, kBlock}},
        {"a range ending inside a block before the file's end",
         {0, kBlock + 100},
         {0, ten},
         ten,
         ten,
         {0, kBlock}},
        {"an empty range", {kMiB, 0}, {0, ten}, ten, ten, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block size goes in before the two file sizes; all three are plain numbers, so a swap
        // would still compile.
        const Span got = give_back_span(c.reserved, c.clear, kBlock, c.size, c.now);
        EXPECT_EQ(got.at, c.punched.at);
        EXPECT_EQ(got.length, c.punched.length);
    }
}

TEST(GiveBackSpan, UnknownBlockSizeTakesTheOverlapAsItIs)
{
    // A block size of 0 stands for unknown and cannot be rounded to or divided by. The range 100
    // to 1100 and the clear part 50 to 550 share 100 to 550, which is 450 bytes, returned without
    // rounding. Both sizes are 5000, well past the range, so the rule for the file's last block
    // plays no part.
    const Span got = give_back_span({100, 1000}, {50, 500}, 0, 5000, 5000);
    // The extra parentheses keep the comma inside the braces from splitting the macro's argument
    // in two.
    EXPECT_EQ(got, (Span{100, 450}));
}

}  // namespace
