// A block's write in place into a file another process may have cut: how
// much of it is written, what stays counted as rewritten, and whether the
// pass ends there.

#include "write_block.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace {

using keyveil::clamp_write;
using keyveil::ClampedWrite;

constexpr std::uint64_t kMiB = 1u << 20;
// Set here rather than taken from the tool, as clamp_write is told the length with each call.
constexpr std::size_t kBlock = 1u << 20;

struct ClampCase {
    const char* name;
    std::uint64_t at;      // where the write starts
    std::size_t n;         // its length
    std::uint64_t size;    // the file's size now
    // The count of rewritten bytes starts here, not at the file's start.
    std::uint64_t out_at;  // where the rewrite started
    ClampedWrite want;
};

TEST(ClampWrite, NoByteGoesPastWhereTheFileNowEnds)
{
    // Not zero, so that an offset in the file and a count of rewritten bytes can never be mistaken
    // for each other.
    const std::uint64_t out_at = 100;
    const std::uint64_t at = out_at + 3 * kMiB;  // three blocks rewritten
    // The length written is what fits between at and size, and cut is set when size is below at +
    // n. The rewritten count leaves out the write in hand: it is the smaller of at and size, less
    // out_at. A file cut to out_at + 1 MiB + 7 thus keeps 1 MiB + 7. At out_at - 60 the size is
    // 40, and 40 - 100 would wrap round in unsigned arithmetic, so the count has to stop at 0.
    const ClampCase cases[] = {
        {"no cut", at, kBlock, at + 10 * kMiB, out_at, {kBlock, 3 * kMiB, false}},
        {"the file ends exactly at the block's end",
         at,
         kBlock,
         at + kBlock,
         out_at,
         {kBlock, 3 * kMiB, false}},
        {"a cut inside the block: the part below it",
         at,
         kBlock,
         at + 5000,
         out_at,
         {5000, 3 * kMiB, true}},
        {"a cut one byte short of the block's end",
         at,
         kBlock,
         at + kBlock - 1,
         out_at,
         {kBlock - 1, 3 * kMiB, true}},
        {"a cut exactly at the block's start: nothing written, nothing lost",
         at,
         kBlock,
         at,
         out_at,
         {0, 3 * kMiB, true}},
        {"a cut one byte below the block's start: none of it written",
         at,
         kBlock,
         at - 1,
         out_at,
         {0, 3 * kMiB - 1, true}},
        {"a cut below what was rewritten: that much is gone",
         at,
         kBlock,
         out_at + kMiB + 7,
         out_at,
         {0, kMiB + 7, true}},
        {"a cut at out_at: nothing stays rewritten", at, kBlock, out_at, out_at, {0, 0, true}},
        {"a cut below out_at: nothing stays rewritten",
         at,
         kBlock,
         out_at - 60,
         out_at,
         {0, 0, true}},
        {"the file emptied", at, kBlock, 0, out_at, {0, 0, true}},
        {"the first block, no cut", out_at, 4000, out_at + 4000, out_at, {4000, 0, false}},
        {"the first block, cut inside it", out_at, 4000, out_at + 1, out_at, {1, 0, true}},
        {"zero length at the end: no cut", at, 0, at, out_at, {0, 3 * kMiB, false}},
        {"zero length past the end: a cut below it",
         at,
         0,
         at - 10,
         out_at,
         {0, 3 * kMiB - 10, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is passed in rather than looked up, so each cut can be tried without a file.
        const ClampedWrite got = clamp_write(c.at, c.n, c.size, c.out_at);
        EXPECT_EQ(got.length, c.want.length);
        EXPECT_EQ(got.rewritten, c.want.rewritten);
        EXPECT_EQ(got.cut, c.want.cut);
    }
}

}  // namespace
