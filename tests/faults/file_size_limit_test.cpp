// A file-size limit (ulimit -f) below the file's size: the write past it
// fails, and is undone in place.

#include "fault_points.h"
#include "file_checks.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace keyveil_test;

using keyveil::kBlockSize;
// Large enough that the smaller limit below leaves whole blocks written before the failing one.
const std::size_t kFileSize = kFiveBlocks;
const std::string kKey = "fault key";

TEST(FileSizeLimit, WritesPastItFailAndAreUndone)
{
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t limit;
        bool in_place;
    };
    const std::size_t large = 64u << 20;
    // Each limit falls inside a block, so blocks before it are already written when the write
    // fails. 30000 * 1024 is 30720000 bytes: 29 whole 1 MiB blocks and part of the thirtieth. 2 *
    // kBlockSize + 100 ends 100 bytes into the third.
    const std::vector<Case> cases = {
        {"a large file in place", large, 30000 * 1024, true},
        {"a large file into a new OUT", large, 30000 * 1024, false},
        {"a small file in place", kFileSize, 2 * kBlockSize + 100, true},
        {"a small file into a new OUT", kFileSize, 2 * kBlockSize + 100, false},
    };
    std::map<std::size_t, std::string> data;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Noise is made once per size and shared by the in-place and new-OUT cases.
        if (data.count(c.size) == 0)
            data[c.size] = noise(c.size, 57);
        const std::string& bytes = data[c.size];
        Scratch dir;
        write_file(dir / "in", bytes);
        RunOptions options;
        options.cwd = dir.path();
        options.file_size_limit = c.limit;
        // Naming IN again as OUT makes the run in place, and the message then names "in".
        const std::string out = c.in_place ? "in" : "out";
        expect_failure(run_tool({"in", out, kKey}, options),
                       "Failed to write file '" + out + "'\n");
        if (c.in_place) {
            EXPECT_TRUE(same_bytes(read_file(dir / "in"), bytes)) << "the file was not restored";
        } else {
            EXPECT_TRUE(same_bytes(read_file(dir / "in"), bytes)) << "IN changed";
            // False, since OUT exists by the time the limit is met: a prefix is expected, not a
            // missing file.
            expect_out_prefix(dir, bytes, kKey, false);
        }
    }
}

}  // namespace
