// Faults while IN is a pipe: a pipe's reads bring a piece of the data each,
// and one that fails part-way is a failure, not the end of IN; the run
// must say so rather than leave a short OUT behind a status 0.

#include "fault_points.h"
#include "fault_support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using namespace keyveil_test;

const std::string kKey = "pipe fault key";

// Far more than the pipe holds: each read brings at most a pipe's worth
// (64 KiB), so every read counted below finds data still to come.
const std::size_t kFed = 5000000;

TEST(PipeFaults, LaterReadFailureIsReportedAndOutHoldsAPrefix)
{
    if (!fault_preload())
        GTEST_SKIP() << "libfiu's POSIX preload or the fault preload is missing";
    struct Case {
        const char* name;
        std::string faults;  // KEYVEIL_FAULTS; read 1 is the first block's
    };
    // A pipe is read with read(2) alone, a piece a call.
    const Case cases[] = {
        {"the second read fails", Call(Calls::read, 2).fails(EIO)},
        {"every read from the fifth on fails", Call(Calls::read, 5).fails_from(EIO)},
    };
    const std::string data = noise(kFed, 63);
    const std::string expected = xor_reference(data, kKey);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        RunOptions options = with_faults(c.faults, dir);
        options.stdin_data = data;
        expect_failure(run_tool({"/dev/stdin", "out", kKey}, options),
                       "Failed to read file '/dev/stdin'\n");
        const auto out = read_file(dir / "out");
        ASSERT_TRUE(out) << "OUT must exist";
        EXPECT_LT(out->size(), expected.size());
        EXPECT_EQ(expected.compare(0, out->size(), *out), 0)
            << "OUT holds " << out->size() << " bytes that are not the start of the result";
    }
}

}  // namespace
