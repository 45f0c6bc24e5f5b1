// Files of more extents than one read of the extent map returns.

#include "fault_support.h"
#include "file_checks.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace keyveil_test;

const std::string kKey = "fault key";

TEST(ManyExtents, FileOfMoreExtentsThanOneMapBatchIsRewritten)
{
    if (!have_program("timeout"))
        GTEST_SKIP() << "timeout is missing (coreutils)";
    // 200 pieces of data and 200 holes: the extent map is read in batches
    // of 64, each from where the last one ended. A walk that went wrong
    // would not end: the run is bounded.
    Scratch dir;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < 200; ++i)
        at.push_back(i * (4096 + 65536));
    const std::string data = make_sparse(dir / "f", at.size() * (4096 + 65536), at);
    RunOptions options;
    options.cwd = dir.path();
    options.prefix = {"timeout", "-s", "KILL", "20"};
    expect_success(run_tool({"f", "f", kKey}, options));
    EXPECT_TRUE(same_bytes(read_file(dir / "f"), xor_reference(data, kKey)));
}

}  // namespace
