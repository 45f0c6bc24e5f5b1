// What a pass leaves in memory: a file read from the disk is not kept
// there (one nightly run over a large file must not push other programs'
// working sets out), a file that was in memory stays there, and the bytes
// are the same either way.

#include "cold_file.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using namespace keyveil_test;
using keyveil::kBlockSize;

const std::string kKey = "cache key";
// Past the size at which a file in memory is shared between threads.
const std::size_t kSize = 32 * kBlockSize;

TEST(PageCache, FileReadFromTheDiskIsNotKeptInMemory)
{
    Scratch dir;
    if (const auto why = no_reading_past_the_cache(dir.path()))
        GTEST_SKIP() << *why;
    struct Case {
        const char* name;
        bool from_disk;
        bool in_place;
        // IN's bytes in memory after the run, at most and at least; in place
        // the file's pages are the ones just written, which stay.
        std::optional<std::uint64_t> at_most;
        std::optional<std::uint64_t> at_least;
    };
    const Case cases[] = {
        // The first block is read before the pass looks at the cache; it
        // and what the disk read ahead of it may stay.
        {"from the disk into a new OUT", true, false, 4 * kBlockSize, std::nullopt},
        {"in memory into a new OUT", false, false, std::nullopt, kSize},
        {"from the disk, in place", true, true, std::nullopt, std::nullopt},
    };
    const std::string data = noise(kSize, 61);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch run;
        const std::string in = run / "in";
        write_file(in, data);
        if (c.from_disk) {
            ASSERT_TRUE(drop_from_memory(in));
        }
        RunOptions options;
        options.cwd = run.path();
        expect_success(run_tool({"in", c.in_place ? "in" : "out", kKey}, options));
        const auto cached = cached_bytes(in);
        ASSERT_TRUE(cached);
        if (c.at_most) {
            EXPECT_LE(*cached, *c.at_most) << "IN's pages were kept in memory";
        }
        if (c.at_least) {
            EXPECT_GE(*cached, *c.at_least) << "IN's pages were dropped from memory";
        }
        EXPECT_TRUE(same_bytes(read_file(run / (c.in_place ? "in" : "out")), xor_reference(data, kKey)));
    }
}

}  // namespace
