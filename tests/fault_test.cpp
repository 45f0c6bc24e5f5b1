// Faults injected into the real binary: every one must end with its message
// and status 1, leave IN as it was, and leave OUT absent, as it was, or
// holding a prefix of the right bytes; a file rewritten in place must come
// back exactly as it was.

#include "fault_support.h"
#include "block.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <csignal>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace keyveil_test;

using keyveil::kBlockSize;
// Five blocks of data, the last one short: reads 1-5 bring data, read 6 the end.
const std::size_t kFileSize = 4 * kBlockSize + 1000;
const std::string kKey = "fault key";
bool is_prefix(const std::string& part, const std::string& whole)
{
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// Checks a distinct OUT after a failure: absent when the failure came before
// it was opened, otherwise a prefix of the right bytes.
void expect_out_prefix(const Scratch& dir, const std::string& data, bool absent)
{
    const auto out = read_file(dir / "out");
    if (absent) {
        EXPECT_FALSE(out) << "OUT must not be created";
        return;
    }
    ASSERT_TRUE(out) << "OUT must exist";
    EXPECT_TRUE(is_prefix(*out, xor_reference(data, kKey)))
        << "OUT holds " << out->size() << " bytes that are not the start of the result";
}

struct FaultCase {
    const char* name;
    std::string faults;   // KEYVEIL_FAULTS
    bool out_message;     // the message names OUT (else IN)
    const char* verb;     // "open", "read" or "write"
    bool out_absent;      // the failure comes before OUT exists
};

const std::vector<FaultCase>& fault_cases()
{
    static const std::vector<FaultCase> cases = {
        {"IN open fails", "posix/io/oc/open:1:0:13", false, "open", true},
        {"OUT open fails", "posix/io/oc/open:2:0:13", true, "open", true},
        {"first read fails", "posix/io/rw/read:1:0:5", false, "read", true},
        {"middle read fails", "posix/io/rw/read:3:0:5", false, "read", false},
        {"last data read fails", "posix/io/rw/read:5:0:5", false, "read", false},
        {"end-of-file read fails", "posix/io/rw/read:6:0:5", false, "read", false},
        {"first write fails", "posix/io/rw/write:1:0:28", true, "write", false},
        {"middle write fails", "posix/io/rw/write:3:0:5", true, "write", false},
        {"last write fails", "posix/io/rw/write:5:0:28", true, "write", false},
        {"write fails part-way through a block",
         "posix/io/rw/write/reduce:1:0:0;posix/io/rw/write:4:0:28", true, "write", false},
    };
    return cases;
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
            RunOptions options = with_faults(c.faults, dir);
            expect_failure(run_tool({"file", out_name, kKey}, options),
                            message_for(c, "file", out_name));
            EXPECT_TRUE(same_bytes(read_file(dir / "file"), data)) << "the file was not restored";
        }
    }
}

TEST_F(InjectedFaults, ShortWritesAndInterruptionsChangeNothing)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"every write short", "posix/io/rw/write/reduce:1:0:0"},
        {"first read interrupted", "posix/io/rw/read:1:1:4"},
        {"middle reads interrupted", "posix/io/rw/read:3:2:4"},
        {"writes interrupted", "posix/io/rw/write:2:3:4"},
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

// ---- Faults in the parallel pass over a large file ------------------------

// 24 MiB: past the size at which the work is shared between threads; every
// block of it is read with one pread and written with one pwrite.
const std::size_t kLargeSize = 24u << 20;
// Its blocks: pwrite N carries block N (in order, where one writer writes
// them), and every pread up to kLargeBlocks - 1 brings data (the first block
// is read with read(2) before OUT is opened; a pass that reads it again with
// pread brings data with pread kLargeBlocks too, one that does not reads
// the end with it).
const std::size_t kLargeBlocks = (kLargeSize + kBlockSize - 1) / kBlockSize;

std::string nth(std::size_t n)
{
    return std::to_string(n);
}

bool several_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
}

class ParallelFaults : public InjectedFaults {
protected:
    void SetUp() override
    {
        InjectedFaults::SetUp();
        if (!IsSkipped() && !several_cores())
            GTEST_SKIP() << "one core: large files take the single stream";
    }
};

struct ParallelCase {
    std::string name;
    std::string faults;
    std::string verb;  // "read" or "write"
};

// Only the Nth call fails, so that the undo's own calls go through.
const std::vector<ParallelCase> parallel_cases = {
    {"first read fails", "posix/io/rw/pread:1:1:5", "read"},
    {"a middle read fails", "posix/io/rw/pread:" + nth(kLargeBlocks * 5 / 12) + ":1:5", "read"},
    {"the last data read fails", "posix/io/rw/pread:" + nth(kLargeBlocks - 1) + ":1:5", "read"},
    {"first write fails", "posix/io/rw/pwrite:1:1:28", "write"},
    {"a middle write fails", "posix/io/rw/pwrite:" + nth(kLargeBlocks / 2 + 2) + ":1:28", "write"},
    {"a write fails part-way through a block",
     "posix/io/rw/pwrite/reduce:" + nth(kLargeBlocks * 5 / 16) + ":1:0;posix/io/rw/pwrite:" +
         nth(kLargeBlocks * 5 / 16 + 1) + ":1:28",
     "write"},
};

TEST_F(ParallelFaults, DistinctOutIsCutBackToAPrefix)
{
    const std::string data = noise(kLargeSize, 51);
    const std::string expected = xor_reference(data, kKey);
    for (const auto& c : parallel_cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "in", data);
        const RunResult r = run_tool({"in", "out", kKey}, with_faults(c.faults, dir));
        expect_failure(r, "Failed to " + c.verb + " file '" + (c.verb == "read" ? "in" : "out") + "'\n");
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
    auto cases = parallel_cases;
    cases.push_back({"SIGTERM part-way", "posix/io/rw/pwrite:" + nth(kLargeBlocks * 5 / 12) + ":1:sig15", ""});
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

// ---- strace: interrupted writes, failing fallocate and ftruncate --------

RunOptions under_strace(const std::string& call, const std::string& inject, const std::string& cwd)
{
    RunOptions options;
    options.cwd = cwd;
    options.prefix = strace_words(call, inject);
    options.env = {kNoLeakCheck};
    return options;
}

// The dynamic loader reads the libraries with read(2) too, and strace counts
// those calls: find which read is the tool's first block read.
std::optional<int> first_block_read(const Scratch& dir)
{
    RunOptions options;
    options.cwd = dir.path();
    options.prefix = {"strace", "-f", "-o", dir / "reads.log", "-e", "trace=read", "-e",
                      "signal=none"};
    options.env = {kNoLeakCheck};
    if (run_tool({"in", "probe-out", kKey}, options).status != 0)
        return std::nullopt;
    std::istringstream log(read_file(dir / "reads.log").value_or(""));
    int reads = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("read(") == std::string::npos)
            continue;
        ++reads;
        if (line.find(", " + std::to_string(kBlockSize) + ")") != std::string::npos)
            return reads;
    }
    return std::nullopt;
}

// Skips, with the reason, where the machine lacks what these tests need.
class Strace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_program("strace"))
            GTEST_SKIP() << "strace is missing";
    }
};

TEST_F(Strace, InterruptedReadsAndWritesChangeNothing)
{
    const std::string data = noise(kFileSize, 25);
    Scratch probe;
    write_file(probe / "in", data);
    const std::optional<int> first = first_block_read(probe);
    ASSERT_TRUE(first) << "no read of a whole block under strace";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"read", "error=EINTR:when=" + std::to_string(*first)},           // the first block
        {"read", "error=EINTR:when=" + std::to_string(*first + 2) + "+2"}, // later blocks
        {"write", "error=EINTR:when=1"},
        {"write", "error=EINTR:when=3+2"},
    };
    for (const auto& [call, inject] : cases) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(call + " " + inject + (in_place ? ", in place" : ", distinct OUT"));
            Scratch dir;
            write_file(dir / "in", data);
            const std::string out = in_place ? "in" : "out";
            const RunResult r = run_tool({"in", out, kKey}, under_strace(call, inject, dir.path()));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same_bytes(read_file(dir / out), xor_reference(data, kKey)));
        }
    }
}

TEST_F(Strace, FallocateAndFtruncateFailures)
{
    // A block-long hole at the end: rewriting it in place needs new blocks,
    // which are reserved first.
    const std::string data = noise(kFileSize, 26) + std::string(kBlockSize, '\0');
    struct Case {
        const char* name;
        std::string call;
        std::string inject;
        bool in_place;
        int status;
    };
    const std::vector<Case> cases = {
        {"no space to reserve: nothing rewritten", "fallocate", "error=ENOSPC", true, 1},
        {"reserving unsupported: goes on", "fallocate", "error=EOPNOTSUPP", true, 0},
        {"truncation fails", "ftruncate", "error=EIO", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "in", data.substr(0, kFileSize));
        ASSERT_EQ(::truncate((dir / "in").c_str(), static_cast<off_t>(data.size())), 0);
        write_file(dir / "out", "old");
        const std::string out = c.in_place ? "in" : "out";
        const RunResult r = run_tool({"in", out, kKey}, under_strace(c.call, c.inject, dir.path()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.status == 0 ? "" : "Failed to write file '" + out + "'\n");
        EXPECT_EQ(r.out, "");
        if (c.status == 0)
            EXPECT_TRUE(same_bytes(read_file(dir / out), xor_reference(data, kKey)));
        else if (c.in_place)
            EXPECT_TRUE(same_bytes(read_file(dir / "in"), data));
        else
            EXPECT_TRUE(same_bytes(read_file(dir / "out"), "old"));
    }
}

// ---- A real full filesystem: a private 1 MiB tmpfs -----------------------

// Runs `script` with the tool's command line as "$@" in a private mount
// namespace where ./mnt is a fresh 1 MiB tmpfs; the script copies out what
// it needs, since the tmpfs vanishes with the namespace.
RunResult on_small_tmpfs(const Scratch& dir, const std::string& script,
                         const std::vector<std::string>& args)
{
    ::mkdir((dir / "mnt").c_str(), 0755);
    RunOptions options;
    options.cwd = dir.path();
    options.prefix = {"unshare", "--mount", "sh", "-c",
                      "mount -t tmpfs -o size=1m keyveil-test mnt || exit 99\n" + script, "sh"};
    options.env = {kNoLeakCheck};
    return run_tool(args, options);
}

// Skips, with the reason, where the machine lacks what these tests need.
class NoSpace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = no_private_tmpfs())
            GTEST_SKIP() << *why;
    }
};

TEST_F(NoSpace, DistinctOutGetsMessageAndPrefix)
{
    Scratch dir;
    const std::string data = noise(3 * 1024 * 1024, 27);
    write_file(dir / "in", data);
    const RunResult r = on_small_tmpfs(dir, "\"$@\"; rc=$?; cp mnt/out out; exit $rc",
                                       {"in", "mnt/out", kKey});
    expect_failure(r, "Failed to write file 'mnt/out'\n");
    EXPECT_TRUE(same_bytes(read_file(dir / "in"), data));
    const auto out = read_file(dir / "out");
    ASSERT_TRUE(out);
    EXPECT_GT(out->size(), 0u);
    EXPECT_LT(out->size(), data.size());
    EXPECT_TRUE(is_prefix(*out, xor_reference(data, kKey)));
}

TEST_F(NoSpace, SparseFileInPlaceComesBackUnchanged)
{
    // An 8 MiB file holding a few bytes: rewritten, it needs 8 MiB of the 1.
    const std::string make_sparse =
        "truncate -s 8M mnt/f && printf 'start' | dd of=mnt/f conv=notrunc status=none && "
        "printf 'middle' | dd of=mnt/f bs=1 seek=4194304 conv=notrunc status=none && "
        "cp mnt/f before || exit 98\n";
    std::vector<std::pair<const char*, std::string>> cases = {
        {"space reserved first", ""},
    };
    if (have_program("strace")) {
        // Without the reservation the writes run out of space part-way and
        // the bytes already rewritten must be put back.
        std::string wrapper;
        for (const auto& word : strace_words("fallocate", "error=EOPNOTSUPP"))
            wrapper += word + " ";
        cases.push_back({"no reservation: undone after the failure", wrapper});
    } else {
        std::cout << "strace is missing: the undo on a real full disk is not tested\n";
    }
    for (const auto& [name, wrapper] : cases) {
        SCOPED_TRACE(name);
        Scratch dir;
        const RunResult r = on_small_tmpfs(
            dir, make_sparse + wrapper + "\"$@\"; rc=$?; cp mnt/f after; exit $rc",
            {"mnt/f", "mnt/f", kKey});
        expect_failure(r, "Failed to write file 'mnt/f'\n");
        const auto before = read_file(dir / "before");
        ASSERT_TRUE(before);
        EXPECT_EQ(before->size(), 8u * 1024 * 1024);
        EXPECT_TRUE(same_bytes(read_file(dir / "after"), before)) << "the file was not restored";
    }
}

// ---- Permissions, as a user whom file modes bind --------------------------

TEST(Permissions, RefusedFilesAreReportedAndLeftAlone)
{
    if (::geteuid() != 0 || !have_program("setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run the tool as an unprivileged user";
    struct Case {
        const char* name;
        std::function<void(const Scratch&)> setup;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unreadable IN", [](const Scratch& d) { ::chmod((d / "in").c_str(), 0); },
         {"in", "out", kKey}, "Failed to open file 'in'\n"},
        {"OUT in a folder it cannot write",
         [](const Scratch& d) { ::mkdir((d / "ro").c_str(), 0555); }, {"in", "ro/out", kKey},
         "Failed to open file 'ro/out'\n"},
        {"read-only OUT",
         [](const Scratch& d) {
             write_file(d / "out", "kept");
             ::chmod((d / "out").c_str(), 0444);
         },
         {"in", "out", kKey}, "Failed to open file 'out'\n"},
        {"read-only file in place", [](const Scratch& d) { ::chmod((d / "in").c_str(), 0444); },
         {"in", "in", kKey}, "Failed to open file 'in'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        ::chmod(dir.path().c_str(), 0777);
        const std::string data = noise(kBlockSize + 3, 28);
        write_file(dir / "in", data);
        c.setup(dir);
        const auto out_before = read_file(dir / "out");
        // A copy of the tool in the scratch folder: the build folder may lie
        // where the unprivileged user cannot reach it.
        const std::string tool = dir / "keyveil";
        std::filesystem::copy_file(tool_path(), tool);
        ::chmod(tool.c_str(), 0755);
        RunOptions options;
        options.cwd = dir.path();
        options.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        options.argv0 = tool;
        expect_failure(run_tool(c.args, options), c.message);
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), data));
        EXPECT_TRUE(same_bytes(read_file(dir / "out"), out_before));
        EXPECT_FALSE(read_file(dir / "ro/out"));
    }
}

}  // namespace
