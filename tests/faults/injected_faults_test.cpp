// Faults injected into the real binary by the tests' preload: every one must
// end with its message and status 1, leave IN as it was, and leave OUT
// absent, as it was, or holding a prefix of the right bytes; a file
// rewritten in place must come back exactly as it was.

#include "cold_file.h"
#include "fault_points.h"
#include "fault_support.h"
#include "fault_tables.h"
#include "file_checks.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace keyveil_test;

using keyveil::kBlockSize;
const std::size_t kFileSize = kFiveBlocks;
const std::string kKey = "fault key";

struct FaultCase {
    const char* name;
    std::string faults;  // KEYVEIL_FAULTS
    bool out_message;    // the message names OUT (else IN)
    const char* verb;    // "open", "read" or "write"
    bool out_absent;     // the failure comes before OUT exists
};

// Faults at each step of a run over kFileSize bytes on `path`. Into a new
// OUT every call from the one named on fails; in place only that one, for
// the restore needs the calls after it.
std::vector<FaultCase> fault_cases(Path path)
{
    const Pass pass(kFileSize, path);
    const bool once = path == Path::in_place;
    const auto fails = [once](const Call& call, int error) {
        return once ? call.fails(error) : call.fails_from(error);
    };
    // Every write is cut short; the fourth write call, part-way through a
    // block, fails.
    const std::string part_way =
        all_of({first(Calls::writes).cut_short_from(), fails(Call(Calls::writes, 4), ENOSPC)});
    return {
        {"IN open fails", fails(pass.open_of_in(), EACCES), false, "open", true},
        {"OUT open fails", fails(pass.open_of_out(), EACCES), true, "open", true},
        {"first read fails", fails(pass.first_read(), EIO), false, "read", true},
        {"middle read fails", fails(pass.read_of(3), EIO), false, "read", false},
        {"last data read fails", fails(pass.read_of(pass.blocks()), EIO), false, "read", false},
        {"end-of-file read fails", fails(pass.read_ending_last_block(), EIO), false, "read", false},
        {"first write fails", fails(pass.write_of(1), ENOSPC), true, "write", false},
        {"middle write fails", fails(pass.write_of(3), EIO), true, "write", false},
        {"last write fails", fails(pass.write_of(pass.blocks()), ENOSPC), true, "write", false},
        {"write fails part-way through a block", part_way, true, "write", false},
    };
}

std::string message_for(const FaultCase& c, const std::string& in, const std::string& out)
{
    return std::string("Failed to ") + c.verb + " file '" + (c.out_message ? out : in) + "'\n";
}

// Skips, with the reason, where the machine lacks what these tests need.
class InjectedFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fault_preload())
            GTEST_SKIP() << "libfiu's POSIX preload or the fault preload is missing";
    }
};

TEST_F(InjectedFaults, DistinctOutGetsMessageAndPrefix)
{
    auto cases = fault_cases(Path::new_out);
    cases.push_back({"OUT close fails",
                     Pass(kFileSize, Path::new_out).close_of_out().fails_from(EIO), true, "write",
                     false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const std::string data = noise(kFileSize, 21);
        write_file(dir / "in", data);
        RunOptions options = with_faults(c.faults, dir);
        expect_failure(run_tool({"in", "out", kKey}, options), message_for(c, "in", "out"));
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), data)) << "IN changed";
        expect_out_prefix(dir, data, kKey, c.out_absent);
    }
}

TEST_F(InjectedFaults, OutOfMemoryTouchesNothing)
{
    if (std::string(SANITIZER_RUNTIME) != "")
        GTEST_SKIP() << "the sanitizer's own malloc comes ahead of libfiu's";
    Scratch dir;
    write_file(dir / "in", "data");
    RunOptions options = with_faults(first(Calls::malloc).fails_from(ENOMEM), dir);
    expect_failure(run_tool({"in", "out", kKey}, options), "Out of memory\n");
    EXPECT_FALSE(read_file(dir / "out"));
    EXPECT_TRUE(same_bytes(read_file(dir / "in"), "data"));
}

TEST_F(InjectedFaults, FailedTruncationLeavesExistingOutAsItWas)
{
    Scratch dir;
    write_file(dir / "in", noise(kBlockSize, 22));
    write_file(dir / "out", "older and longer contents of OUT");
    RunOptions options = with_faults(first(Calls::ftruncate).fails_from(EIO), dir);
    expect_failure(run_tool({"in", "out", kKey}, options), "Failed to write file 'out'\n");
    EXPECT_TRUE(same_bytes(read_file(dir / "out"), "older and longer contents of OUT"));
}

TEST_F(InjectedFaults, InPlaceFileComesBackIdentical)
{
    for (const auto& c : fault_cases(Path::in_place)) {
        for (const char* out_name : {"file", "link"}) {
            SCOPED_TRACE(std::string(c.name) + ", OUT " + out_name);
            Scratch dir;
            const std::string data = noise(kFileSize, 23);
            write_file(dir / "file", data);
            ASSERT_EQ(::link((dir / "file").c_str(), (dir / "link").c_str()), 0);
            RunOptions options = with_faults(c.faults, dir);
            expect_failure(run_tool({"file", out_name, kKey}, options),
                           message_for(c, "file", out_name));
            EXPECT_TRUE(same_bytes(read_file(dir / "file"), data)) << "the file was not restored";
        }
    }
}

TEST_F(InjectedFaults, ShortWritesAndInterruptionsChangeNothing)
{
    // Counted as into a new OUT, and the same calls in place: there the
    // middle reads are a block earlier (the first block is read twice) and
    // the second close is that of the descriptor the run locks.
    const Pass pass(kFileSize, Path::new_out);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"every write short", first(Calls::writes).cut_short_from()},
        {"first read interrupted", pass.first_read().fails(EINTR)},
        {"middle reads interrupted", pass.read_of(3).fails(EINTR, 2)},
        {"writes interrupted", pass.write_of(2).fails(EINTR, 3)},
        {"closes interrupted", pass.close_of_in().fails(EINTR)},  // IN's close: not a failure
    };
    for (const auto& [name, faults] : cases) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(std::string(name) + (in_place ? ", in place" : ", distinct OUT"));
            Scratch dir;
            const std::string data = noise(kFileSize, 24);
            write_file(dir / "in", data);
            RunOptions options = with_faults(faults, dir);
            const std::string out = in_place ? "in" : "out";
            const RunResult r = run_tool({"in", out, kKey}, options);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same_bytes(read_file(dir / out), xor_reference(data, kKey)));
        }
    }
}

// The parallel pass's rows on a file whose pages were dropped first: one
// stream reads it, by pread, and every fault must end as it does on a file in memory. The rows are
// counted as into a new OUT, and the same calls in place, where the reads
// they fail come a block earlier (the first block is read twice).
TEST_F(InjectedFaults, FileReadFromTheDiskEndsAsOneInMemory)
{
    {
        Scratch probe;
        if (const auto why = no_reading_past_the_cache(probe.path()))
            GTEST_SKIP() << *why;
    }
    const std::string data = noise(kLargeSize, 55);
    const Pass pass(kLargeSize, Path::new_out);
    auto cases = parallel_cases(Path::new_out);
    cases.push_back(
        {"SIGTERM part-way", pass.pwrite_of(pass.blocks() * 5 / 12).raises(SIGTERM), ""});
    for (const auto& c : cases) {
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(c.name + (in_place ? ", in place" : ", into a new OUT"));
            Scratch dir;
            write_file(dir / "in", data);
            ASSERT_TRUE(drop_from_memory(dir / "in"));
            const std::string out = in_place ? "in" : "out";
            const RunResult r = run_tool({"in", out, kKey}, with_faults(c.faults, dir));
            if (c.verb.empty())
                expect_killed_by(r, SIGTERM);
            else
                expect_failure(r, "Failed to " + c.verb + " file '" +
                                      (c.verb == "read" ? "in" : out) + "'\n");
            EXPECT_TRUE(same_bytes(read_file(dir / "in"), data))
                << (in_place ? "the file was not restored" : "IN changed");
            if (!in_place) {
                expect_out_prefix(dir, data, kKey, false);
                EXPECT_LT(read_file(dir / "out").value_or("").size(), data.size());
            }
        }
    }
}

TEST_F(InjectedFaults, SparseFileStoppedOrFailedInPlaceKeepsItsBytesAndBlocks)
{
    for (const auto& c : sparse_cases()) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const std::string data = make_sparse(dir / "f", c.size, sparse_data_at(c.size));
        const long long before = blocks_of(dir / "f");
        expect_outcome(run_tool({"f", "f", kKey}, with_faults(c.faults, dir)), c, "f");
        EXPECT_TRUE(same_bytes(read_file(dir / "f"), data)) << "the file was not restored";
        // Writes into a reserved range split its extent; ext4 may then have
        // grown its extent tree by one block, which a punch does not give
        // back. Every hole kept would be thousands of blocks more.
        EXPECT_LE(blocks_of(dir / "f"), before + one_block_of(dir / "f"))
            << "blocks reserved for the holes were kept";
    }
}

TEST_F(InjectedFaults, UndoFromALaterOffsetPutsBackEveryByte)
{
    // IN and OUT stand at byte 7 of the same file: the key meets byte 7 at
    // its position 0, and the undo must apply it the same way.
    struct Case {
        const char* name;
        std::string faults;
        bool stopped;  // else it fails
    };
    const std::string data = noise(3 * kBlockSize + 17, 64);
    const Pass pass(data.size() - 7, Path::in_place);
    const std::vector<Case> cases = {
        {"a middle write fails", pass.write_of(2).fails(ENOSPC), false},
        {"SIGTERM in a middle write", pass.write_of(2).raises(SIGTERM), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "f", data);
        RunOptions options;
        options.cwd = dir.path();
        // Only the tool gets the faults, not the shell or head.
        options.prefix = {"sh", "-c",
                          "{ head -c 7 >/dev/null; head -c 7 <&3 >/dev/null; "
                          "LD_PRELOAD=\"$TEST_PRELOAD\" KEYVEIL_FAULTS=\"$TEST_FAULTS\" "
                          "exec \"$0\" /dev/stdin /dev/fd/3 \"$1\"; } <f 3<>f"};
        options.env = {"TEST_PRELOAD=" + *fault_preload(), "TEST_FAULTS=" + c.faults};
        const RunResult r = run_tool({kKey}, options);
        if (c.stopped)
            expect_killed_by(r, SIGTERM);
        else
            expect_failure(r, "Failed to write file '/dev/fd/3'\n");
        EXPECT_TRUE(same_bytes(read_file(dir / "f"), data)) << "the file was not restored";
    }
}

}  // namespace
