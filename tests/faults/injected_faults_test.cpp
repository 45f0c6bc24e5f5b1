// Faults injected into the real binary by the tests' preload: every one must
// end with its message and status 1, leave IN as it was, and leave OUT
// absent, as it was, or holding a prefix of the right bytes; a file
// rewritten in place must come back exactly as it was.

#include "fault_common.h"

namespace {

using namespace keyveil_test;

TEST_F(InjectedFaults, DistinctOutGetsMessageAndPrefix)
{
    auto cases = fault_cases();
    cases.push_back({"OUT close fails", "posix/io/oc/close:1:0:5", true, "write", false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const std::string data = noise(kFileSize, 21);
        write_file(dir / "in", data);
        RunOptions options = with_faults(c.faults, dir);
        expect_failure(run_tool({"in", "out", kKey}, options), message_for(c, "in", "out"));
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), data)) << "IN changed";
        expect_out_prefix(dir, data, c.out_absent);
    }
}

TEST_F(InjectedFaults, OutOfMemoryTouchesNothing)
{
    if (std::string(SANITIZER_RUNTIME) != "")
        GTEST_SKIP() << "the sanitizer's own malloc comes ahead of libfiu's";
    Scratch dir;
    write_file(dir / "in", "data");
    RunOptions options = with_faults("libc/mm/malloc:1:0:12", dir);
    expect_failure(run_tool({"in", "out", kKey}, options), "Out of memory\n");
    EXPECT_FALSE(read_file(dir / "out"));
    EXPECT_TRUE(same_bytes(read_file(dir / "in"), "data"));
}

TEST_F(InjectedFaults, FailedTruncationLeavesExistingOutAsItWas)
{
    Scratch dir;
    write_file(dir / "in", noise(kBlockSize, 22));
    write_file(dir / "out", "older and longer contents of OUT");
    RunOptions options = with_faults("posix/io/rw/ftruncate:1:0:5", dir);
    expect_failure(run_tool({"in", "out", kKey}, options), "Failed to write file 'out'\n");
    EXPECT_TRUE(same_bytes(read_file(dir / "out"), "older and longer contents of OUT"));
}

TEST_F(InjectedFaults, InPlaceFileComesBackIdentical)
{
    for (const auto& c : fault_cases()) {
        for (const char* out_name : {"file", "link"}) {
            SCOPED_TRACE(std::string(c.name) + ", OUT " + out_name);
            Scratch dir;
            const std::string data = noise(kFileSize, 23);
            write_file(dir / "file", data);
            ASSERT_EQ(::link((dir / "file").c_str(), (dir / "link").c_str()), 0);
            // Only the Nth call fails: the restore needs the calls after it.
            RunOptions options = with_faults(in_place_points(only_once(c.faults)), dir);
            expect_failure(run_tool({"file", out_name, kKey}, options),
                           message_for(c, "file", out_name));
            EXPECT_TRUE(same_bytes(read_file(dir / "file"), data)) << "the file was not restored";
        }
    }
}

TEST_F(InjectedFaults, ShortWritesAndInterruptionsChangeNothing)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"every write short", "posix/io/rw/write/reduce|posix/io/rw/pwrite/reduce:1:0:0"},
        {"first read interrupted", "posix/io/rw/read:1:1:4"},
        {"middle reads interrupted", "posix/io/rw/read|posix/io/rw/pread:3:2:4"},
        {"writes interrupted", "posix/io/rw/write|posix/io/rw/pwrite:2:3:4"},
        {"closes interrupted", "posix/io/oc/close:2:1:4"},  // IN's close: not a failure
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
// stream reads it, with preadv2 (which the preload counts with pread), and
// every fault must end as it does on a file in memory.
TEST_F(InjectedFaults, FileReadFromTheDiskEndsAsOneInMemory)
{
    {
        Scratch probe;
        if (const auto why = no_reading_past_the_cache(probe.path()))
            GTEST_SKIP() << *why;
    }
    const std::string data = noise(kLargeSize, 55);
    auto cases = parallel_cases;
    cases.push_back({"SIGTERM part-way", stop_at_write(kLargeBlocks * 5 / 12), ""});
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
                expect_out_prefix(dir, data, false);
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
    const std::vector<Case> cases = {
        {"a middle write fails", "posix/io/rw/write|posix/io/rw/pwrite:2:1:28", false},
        {"SIGTERM in a middle write", "posix/io/rw/write|posix/io/rw/pwrite:2:1:sig15", true},
    };
    const std::string data = noise(3 * kBlockSize + 17, 64);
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
