// The same faults in the pass over a large file, which two threads share
// where two cores may run the tool.

#include "fault_points.h"
#include "fault_support.h"
#include "fault_tables.h"
#include "file_checks.h"
#include "strace_log.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace keyveil_test;

using keyveil::kBlockSize;
const std::string kKey = "fault key";
const Pass kNewOut(kLargeSize, Path::new_out);
const Pass kInPlace(kLargeSize, Path::in_place);
const std::size_t kLargeBlocks = kNewOut.blocks();

// Skips, with the reason, where the machine lacks what these tests need.
class ParallelFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fault_preload())
            GTEST_SKIP() << "libfiu's POSIX preload or the fault preload is missing";
        if (!several_cores())
            GTEST_SKIP() << "one core: large files take the single stream";
    }
};

// Signal `sig` raised inside the write of `block` of the pass over a
// large file.
std::string stop_at_write(const Pass& pass, std::size_t block, int sig = SIGTERM)
{
    return pass.pwrite_of(block).raises(sig);
}

TEST_F(ParallelFaults, DistinctOutIsCutBackToAPrefix)
{
    const std::string data = noise(kLargeSize, 51);
    const std::string expected = xor_reference(data, kKey);
    for (const auto& c : parallel_cases(Path::new_out)) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "in", data);
        const RunResult r = run_tool({"in", "out", kKey}, with_faults(c.faults, dir));
        expect_failure(r, "Failed to " + c.verb + " file '" + (c.verb == "read" ? "in" : "out") +
                              "'\n");
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), data)) << "IN changed";
        const auto out = read_file(dir / "out");
        ASSERT_TRUE(out);
        EXPECT_LT(out->size(), data.size());
        EXPECT_TRUE(is_prefix(*out, expected))
            << "OUT holds " << out->size() << " bytes that are not the start of the result";
    }
}

TEST_F(ParallelFaults, InPlaceFileComesBackIdentical)
{
    const std::string data = noise(kLargeSize, 52);
    auto cases = parallel_cases(Path::in_place);
    cases.push_back({"SIGTERM part-way", stop_at_write(kInPlace, kLargeBlocks * 5 / 12), ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "file", data);
        const RunResult r = run_tool({"file", "file", kKey}, with_faults(c.faults, dir));
        if (c.verb.empty()) {
            expect_killed_by(r, SIGTERM);
        } else {
            expect_failure(r, "Failed to " + c.verb + " file 'file'\n");
        }
        EXPECT_TRUE(same_bytes(read_file(dir / "file"), data)) << "the file was not restored";
    }
}

TEST_F(ParallelFaults, StopSignalLeavesDistinctOutAPrefix)
{
    const std::string data = noise(kLargeSize, 53);
    struct Case {
        int sig;
        std::size_t block;  // the block whose write it is raised in
    };
    // SIGKILL ends the run at once, with nothing given back: OUT is still
    // only as long as what was written, since its blocks were reserved
    // beyond its end.
    for (const Case c :
         {Case{SIGTERM, 1}, Case{SIGTERM, kLargeBlocks / 2}, Case{SIGTERM, kLargeBlocks - 1},
          Case{SIGKILL, kNewOut.block_at(kLargeSize / 2)}}) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + " in the write of block " +
                     std::to_string(c.block) + " of " + std::to_string(kLargeBlocks));
        Scratch dir;
        write_file(dir / "in", data);
        expect_killed_by(
            run_tool({"in", "out", kKey}, with_faults(stop_at_write(kNewOut, c.block, c.sig), dir)),
            c.sig);
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), data)) << "IN changed";
        expect_out_prefix(dir, data, kKey, false);
        const std::size_t size = read_file(dir / "out").value_or("").size();
        EXPECT_LT(size, data.size());
        // The blocks reserved for all of OUT at the start are given back
        // past what was written, as after a failure.
        if (c.sig != SIGKILL) {
            EXPECT_LE(blocks_of(dir / "out") * 512, static_cast<long long>(size + kBlockSize))
                << "OUT keeps blocks reserved past its " << size << " bytes";
        }
    }
}

TEST_F(ParallelFaults, StopSignalInPlaceEndsTheRunOnlyWithBlocksLeft)
{
    const std::string data = noise(kLargeSize, 54);
    struct Case {
        std::size_t block;  // the block whose write it is raised in
        bool finished;      // it came in the last write: status 0, file complete
    };
    for (const Case c : {Case{1, false}, Case{kLargeBlocks / 2, false}, Case{kLargeBlocks, true}}) {
        SCOPED_TRACE("SIGTERM in the write of block " + std::to_string(c.block) + " of " +
                     std::to_string(kLargeBlocks));
        Scratch dir;
        write_file(dir / "file", data);
        const RunResult r =
            run_tool({"file", "file", kKey}, with_faults(stop_at_write(kInPlace, c.block), dir));
        if (c.finished)
            expect_success(r);
        else
            expect_killed_by(r, SIGTERM);
        EXPECT_TRUE(
            same_bytes(read_file(dir / "file"), c.finished ? xor_reference(data, kKey) : data));
    }
}

TEST_F(ParallelFaults, UndoReachesTheEndOfTheFile)
{
    struct Case {
        std::string name;
        std::size_t size;
        std::string faults;
        std::string verb;
    };
    std::vector<Case> cases;
    const std::size_t longer = kLargeSize + 1000;
    const Pass pass(longer, Path::in_place);
    cases.push_back({"a write fails in the last block, 1000 bytes long", longer,
                     pass.pwrite_of(pass.blocks()).fails(ENOSPC), "write"});
    const std::string data = noise(longer, 60);
    if (have_program("strace")) {
        // The read that finds the end, whichever call makes it: strace shows
        // which, and the preload's count for it.
        Scratch probe_dir;
        write_file(probe_dir / "file", data.substr(0, kLargeSize));
        const auto calls = probe(probe_dir, {"file", "file", kKey}, "openat,read,pread64");
        const auto in = opened(calls, "file");
        ASSERT_TRUE(in) << "the probe run failed";
        std::optional<std::size_t> end;
        for (std::size_t i = in->first + 1; i < calls.size(); ++i)
            if ((calls[i].name == "read" || calls[i].name == "pread64") &&
                on_descriptor(calls[i], in->second) && calls[i].result == "0")
                end = i;
        ASSERT_TRUE(end) << "no read found the end of the file";
        const Call end_read(calls[*end].name == "read" ? Calls::read : Calls::pread,
                            static_cast<std::size_t>(preload_ordinal(calls, in->first, *end)));
        cases.push_back(
            {"the read that finds the end fails", kLargeSize, end_read.fails(EIO), "read"});
    } else {
        std::cout << "strace is missing: a failure of the end-of-file read is not tested\n";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.faults);
        Scratch dir;
        const std::string bytes = data.substr(0, c.size);
        write_file(dir / "file", bytes);
        expect_failure(run_tool({"file", "file", kKey}, with_faults(c.faults, dir)),
                       "Failed to " + c.verb + " file 'file'\n");
        EXPECT_TRUE(same_bytes(read_file(dir / "file"), bytes)) << "the file was not restored";
    }
}

}  // namespace
