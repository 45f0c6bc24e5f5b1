// Faults injected into the real binary: every one must end with its message
// and status 1, leave IN as it was, and leave OUT absent, as it was, or
// holding a prefix of the right bytes; a file rewritten in place must come
// back exactly as it was.

#include "fault_support.h"
#include "cold_file.h"
#include "block.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <csignal>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace keyveil_test;

using keyveil::kBlockSize;
// Five blocks of data, the last one short; counted across read and pread
// (the first block is read, the others preaded): reads 1-5 bring data,
// read 6 finds the fifth ends short, read 7 the end.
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
        {"middle read fails", "posix/io/rw/read|posix/io/rw/pread:3:0:5", false, "read", false},
        {"last data read fails", "posix/io/rw/read|posix/io/rw/pread:5:0:5", false, "read", false},
        {"end-of-file read fails", "posix/io/rw/read|posix/io/rw/pread:6:0:5", false, "read", false},
        {"first write fails", "posix/io/rw/write|posix/io/rw/pwrite:1:0:28", true, "write", false},
        {"middle write fails", "posix/io/rw/write|posix/io/rw/pwrite:3:0:5", true, "write", false},
        {"last write fails", "posix/io/rw/write|posix/io/rw/pwrite:5:0:28", true, "write", false},
        {"write fails part-way through a block",
         "posix/io/rw/write/reduce|posix/io/rw/pwrite/reduce:1:0:0;posix/io/rw/write|posix/io/rw/pwrite:4:0:28", true, "write", false},
    };
    return cases;
}

std::string message_for(const FaultCase& c, const std::string& in, const std::string& out)
{
    return std::string("Failed to ") + c.verb + " file '" + (c.out_message ? out : in) + "'\n";
}

// Each failing "point:N:0:E" (every call from the Nth on fails) made
// "point:N:1:E"; short transfers stay as they are.
std::string only_once(const std::string& faults)
{
    std::string all;
    std::istringstream entries(faults);
    for (std::string entry; std::getline(entries, entry, ';');) {
        const std::size_t count = entry.find(":0:");
        if (entry.find("/reduce") == std::string::npos && count != std::string::npos)
            entry.replace(count, 3, ":1:");
        all += (all.empty() ? "" : ";") + entry;
    }
    return all;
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

// The same faults for a rewrite in place, which reads its first block
// twice: once before OUT is known to be IN, and again with pread once the
// run has its turn on the file. Each count of preads ("...pread:N...")
// moves on by one, so that it hits the same block.
std::string in_place_points(const std::string& faults)
{
    std::string all;
    std::istringstream entries(faults);
    for (std::string entry; std::getline(entries, entry, ';');) {
        const std::size_t colon = entry.find(':');
        if (entry.substr(0, colon).find("rw/pread") != std::string::npos) {
            const std::size_t end = entry.find(':', colon + 1);
            const std::size_t n = std::stoul(entry.substr(colon + 1, end - colon - 1));
            entry.replace(colon + 1, end - colon - 1, std::to_string(n + 1));
        }
        all += (all.empty() ? "" : ";") + entry;
    }
    return all;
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
        const RunResult r = run_tool({"file", "file", kKey}, with_faults(in_place_points(c.faults), dir));
        if (c.verb.empty()) {
            expect_killed_by(r, SIGTERM);
        } else {
            expect_failure(r, "Failed to " + c.verb + " file 'file'\n");
        }
        EXPECT_TRUE(same_bytes(read_file(dir / "file"), data)) << "the file was not restored";
    }
}

// SIGTERM raised inside pwrite N of the pass over a large file.
std::string stop_at_write(std::size_t n)
{
    return "posix/io/rw/pwrite:" + nth(n) + ":1:sig15";
}

long long blocks_of(const std::string& path);

TEST_F(ParallelFaults, StopSignalLeavesDistinctOutAPrefix)
{
    const std::string data = noise(kLargeSize, 53);
    for (std::size_t write : {std::size_t{1}, kLargeBlocks / 2, kLargeBlocks - 1}) {
        SCOPED_TRACE("SIGTERM in pwrite " + nth(write) + " of " + nth(kLargeBlocks));
        Scratch dir;
        write_file(dir / "in", data);
        expect_killed_by(run_tool({"in", "out", kKey}, with_faults(stop_at_write(write), dir)), SIGTERM);
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), data)) << "IN changed";
        expect_out_prefix(dir, data, false);
        const std::size_t size = read_file(dir / "out").value_or("").size();
        EXPECT_LT(size, data.size());
        // The blocks reserved for all of OUT at the start are given back
        // past what was written, as after a failure.
        EXPECT_LE(blocks_of(dir / "out") * 512, static_cast<long long>(size + kBlockSize))
            << "OUT keeps blocks reserved past its " << size << " bytes";
    }
}

TEST_F(ParallelFaults, StopSignalInPlaceEndsTheRunOnlyWithBlocksLeft)
{
    const std::string data = noise(kLargeSize, 54);
    struct Case {
        std::size_t write;
        bool finished;  // it came in the last write: status 0, file complete
    };
    for (const Case c : {Case{1, false}, Case{kLargeBlocks / 2, false}, Case{kLargeBlocks, true}}) {
        SCOPED_TRACE("SIGTERM in pwrite " + nth(c.write) + " of " + nth(kLargeBlocks));
        Scratch dir;
        write_file(dir / "file", data);
        const RunResult r = run_tool({"file", "file", kKey}, with_faults(stop_at_write(c.write), dir));
        if (c.finished)
            expect_success(r);
        else
            expect_killed_by(r, SIGTERM);
        EXPECT_TRUE(same_bytes(read_file(dir / "file"), c.finished ? xor_reference(data, kKey) : data));
    }
}

// ---- Faults in the pass over a large file read from the disk -------------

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
                expect_failure(r, "Failed to " + c.verb + " file '" + (c.verb == "read" ? "in" : out) + "'\n");
            EXPECT_TRUE(same_bytes(read_file(dir / "in"), data)) << (in_place ? "the file was not restored" : "IN changed");
            if (!in_place) {
                expect_out_prefix(dir, data, false);
                EXPECT_LT(read_file(dir / "out").value_or("").size(), data.size());
            }
        }
    }
}

// ---- A file-size limit (ulimit -f) below the file's size -----------------

TEST(FileSizeLimit, WritesPastItFailAndAreUndone)
{
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t limit;
        bool in_place;
    };
    const std::size_t large = 64u << 20;
    const std::vector<Case> cases = {
        {"a large file in place", large, 30000 * 1024, true},
        {"a large file into a new OUT", large, 30000 * 1024, false},
        {"a small file in place", kFileSize, 2 * kBlockSize + 100, true},
        {"a small file into a new OUT", kFileSize, 2 * kBlockSize + 100, false},
    };
    std::map<std::size_t, std::string> data;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (data.count(c.size) == 0)
            data[c.size] = noise(c.size, 57);
        const std::string& bytes = data[c.size];
        Scratch dir;
        write_file(dir / "in", bytes);
        RunOptions options;
        options.cwd = dir.path();
        options.file_size_limit = c.limit;
        const std::string out = c.in_place ? "in" : "out";
        expect_failure(run_tool({"in", out, kKey}, options), "Failed to write file '" + out + "'\n");
        if (c.in_place) {
            EXPECT_TRUE(same_bytes(read_file(dir / "in"), bytes)) << "the file was not restored";
        } else {
            EXPECT_TRUE(same_bytes(read_file(dir / "in"), bytes)) << "IN changed";
            expect_out_prefix(dir, bytes, false);
        }
    }
}

// ---- Sparse files: a run that does not finish gives back what it reserved

// A file of `size` bytes holding 4 KiB of noise at each offset of `at` and
// holes elsewhere. Returns its bytes.
std::string make_sparse(const std::string& path, std::size_t size, const std::vector<std::size_t>& at)
{
    std::string bytes(size, '\0');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (std::size_t offset : at) {
        const std::string piece = noise(4096, static_cast<unsigned>(offset >> 12));
        bytes.replace(offset, piece.size(), piece);
        EXPECT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(piece.size()));
    }
    ::close(fd);
    return bytes;
}

long long blocks_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<long long>(st.st_blocks);
}

struct SparseCase {
    std::string name;
    std::size_t size;
    std::string faults;
    std::string verb;  // the failure's "read" or "write"; empty: ended by SIGTERM
};

// 64 MiB with 8 KiB of data takes the parallel pass; a few blocks, the
// single stream. The stream's writes are write(2) or pwrite(2) and its later
// reads read(2) or pread(2): one count serves both.
std::vector<SparseCase> sparse_cases()
{
    const std::size_t large = 64u << 20;
    const std::string middle = nth(large / kBlockSize / 2);
    const std::string write = "write";
    const std::string read = "read";
    return {
        {"large, SIGTERM in a middle write", large, "posix/io/rw/pwrite:" + middle + ":1:sig15", ""},
        {"large, a middle read fails", large, "posix/io/rw/pread:" + middle + ":1:5", read},
        {"large, a middle write fails", large, "posix/io/rw/pwrite:" + middle + ":1:28", write},
        {"small, SIGTERM in a middle write", kFileSize, "posix/io/rw/write|posix/io/rw/pwrite:3:1:sig15", ""},
        {"small, a middle read fails", kFileSize, "posix/io/rw/read|posix/io/rw/pread:3:1:5", read},
        {"small, a middle write fails", kFileSize, "posix/io/rw/write|posix/io/rw/pwrite:3:1:28", write},
    };
}

std::vector<std::size_t> sparse_data_at(std::size_t size)
{
    return {0, size / 2 / 4096 * 4096};
}

// One block of the file's filesystem, in st_blocks' 512-byte units.
long long one_block_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_blksize / 512 : 0;
}

void expect_outcome(const RunResult& r, const SparseCase& c, const std::string& path)
{
    if (c.verb.empty())
        expect_killed_by(r, SIGTERM);
    else
        expect_failure(r, "Failed to " + c.verb + " file '" + path + "'\n");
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

// ---- A private tmpfs -------------------------------------------------------

// Runs `script` with the tool's command line as "$@" in a private mount
// namespace where ./mnt is a fresh tmpfs of `size`; the script copies out
// what it needs, since the tmpfs vanishes with the namespace.
RunResult on_tmpfs(const Scratch& dir, const std::string& size, const std::string& script,
                   const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    ::mkdir((dir / "mnt").c_str(), 0755);
    RunOptions options;
    options.cwd = dir.path();
    options.prefix = {"unshare", "--mount", "sh", "-c",
                      "mount -t tmpfs -o size=" + size + " keyveil-test mnt || exit 99\n" + script, "sh"};
    options.env = env;
    options.env.push_back(kNoLeakCheck);
    return run_tool(args, options);
}

RunResult on_small_tmpfs(const Scratch& dir, const std::string& script,
                         const std::vector<std::string>& args)
{
    return on_tmpfs(dir, "1m", script, args);
}

// What a run in place on a tmpfs left behind.
struct TmpfsRun {
    RunResult result;
    bool unchanged = false;       // the file holds the bytes it had
    long long blocks_before = -1;  // its allocated blocks
    long long blocks_after = -1;
};

// Runs the tool in place on mnt/f, a copy of dir/f on a private tmpfs of
// `size` with every run of zero blocks made a hole, behind `wrapper` (a
// command's words, or NAME=value words for the tool alone, which may use
// `env`).
TmpfsRun in_place_on_tmpfs(const Scratch& dir, const std::string& size, const std::string& wrapper,
                           const std::vector<std::string>& env = {})
{
    // The shell's own words go to /dev/null while it waits for the tool (it
    // would say "Terminated"), and it passes on the tool's death by a
    // signal as its own.
    const std::string script =
        "cp f mnt/f && fallocate --dig-holes mnt/f && stat -c %b mnt/f > blocks-before || exit 98\n"
        "exec 3>&2\n"
        "{ " + wrapper + " \"$@\" 2>&3 & wait $!; } 2>/dev/null; rc=$?\n"
        "stat -c %b mnt/f > blocks-after; cmp -s f mnt/f && : > unchanged\n"
        "[ $rc -gt 128 ] && kill -$((rc - 128)) $$\n"
        "exit $rc";
    TmpfsRun run;
    run.result = on_tmpfs(dir, size, script, {"mnt/f", "mnt/f", kKey}, env);
    EXPECT_NE(run.result.status, 98) << run.result.err;
    run.unchanged = ::access((dir / "unchanged").c_str(), F_OK) == 0;
    run.blocks_before = std::stoll(read_file(dir / "blocks-before").value_or("-1"));
    run.blocks_after = std::stoll(read_file(dir / "blocks-after").value_or("-1"));
    return run;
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

// ---- Finding the tool's own calls in an strace log -----------------------

// One call of an strace -f log.
struct TracedCall {
    std::string pid;     // the thread that made it
    std::string name;
    std::string args;    // as strace shows them, without the parentheses
    std::string result;  // what follows " = "
};

// The calls of an strace -f log in the order they were made; a call that
// another thread's line cut in two is put together again.
std::vector<TracedCall> traced_calls(const std::string& log)
{
    static const std::regex whole(R"(^(\d+) +(\w+)\((.*)\) += (.*)$)");
    static const std::regex unfinished(R"(^(\d+) +(\w+)\((.*) <unfinished \.\.\.>$)");
    static const std::regex resumed(R"(^(\d+) +<\.\.\. (\w+) resumed>(.*)\) += (.*)$)");
    std::vector<TracedCall> calls;
    std::map<std::string, std::size_t> pending;  // by thread
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, whole)) {
            calls.push_back({m[1], m[2], m[3], m[4]});
        } else if (std::regex_match(line, m, unfinished)) {
            pending[m[1]] = calls.size();
            calls.push_back({m[1], m[2], m[3], ""});
        } else if (std::regex_match(line, m, resumed) && pending.count(m[1]) != 0) {
            TracedCall& call = calls[pending[m[1]]];
            call.args += m[3];
            call.result = m[4];
            pending.erase(m[1]);
        }
    }
    return calls;
}

// Runs the tool with `args` in `dir` under strace, tracing `calls`; returns
// what it did, or nothing if the run did not succeed.
std::vector<TracedCall> probe(const Scratch& dir, const std::vector<std::string>& args,
                              const std::string& calls)
{
    RunOptions options;
    options.cwd = dir.path();
    options.prefix = {"strace", "-f", "-o", dir / "probe.log", "-e", "trace=" + calls, "-e",
                      "signal=none"};
    options.env = {kNoLeakCheck};
    if (run_tool(args, options).status != 0)
        return {};
    return traced_calls(read_file(dir / "probe.log").value_or(""));
}

// The first call from `from` on that `matches`, if any.
std::optional<std::size_t> find_call(const std::vector<TracedCall>& calls, std::size_t from,
                                     const std::function<bool(const TracedCall&)>& matches)
{
    for (std::size_t i = from; i < calls.size(); ++i)
        if (matches(calls[i]))
            return i;
    return std::nullopt;
}

// Where the tool opened `path`, and the descriptor it got.
std::optional<std::pair<std::size_t, std::string>> opened(const std::vector<TracedCall>& calls,
                                                          const std::string& path)
{
    const auto at = find_call(calls, 0, [&](const TracedCall& c) {
        return c.name == "openat" && c.args.find("\"" + path + "\"") != std::string::npos &&
               c.result.find('-') == std::string::npos;
    });
    if (!at)
        return std::nullopt;
    return std::pair{*at, calls[*at].result};
}

bool on_descriptor(const TracedCall& call, const std::string& fd)
{
    return call.args.rfind(fd + ",", 0) == 0;
}

// strace counts the calls it injects into for each thread and each system
// call, the dynamic loader's among them: the number `when=` needs to reach
// calls[i].
int strace_ordinal(const std::vector<TracedCall>& calls, std::size_t i)
{
    int n = 0;
    for (std::size_t j = 0; j <= i; ++j)
        n += calls[j].pid == calls[i].pid && calls[j].name == calls[i].name;
    return n;
}

// The fault preload counts the tool's own calls of a function in all its
// threads (the loader's do not go through libc): the number of the call
// calls[i] made after calls[from].
int preload_ordinal(const std::vector<TracedCall>& calls, std::size_t from, std::size_t i)
{
    int n = 0;
    for (std::size_t j = from + 1; j <= i; ++j)
        n += calls[j].name == calls[i].name;
    return n;
}

// Which read strace must interrupt to reach the tool's first block read.
std::optional<int> first_block_read(const Scratch& dir, const std::string& call = "read")
{
    const auto calls = probe(dir, {"in", "probe-out", kKey}, "openat," + call);
    const auto in = opened(calls, "in");
    if (!in)
        return std::nullopt;
    const auto read = find_call(calls, in->first, [&](const TracedCall& c) {
        return c.name == call && on_descriptor(c, in->second);
    });
    if (!read)
        return std::nullopt;
    return strace_ordinal(calls, *read);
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
    // The first block is read with read(2), the later ones with pread(2).
    const std::optional<int> first = first_block_read(probe);
    const std::optional<int> later = first_block_read(probe, "pread64");
    ASSERT_TRUE(first && later) << "no read of a whole block under strace";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"read", "error=EINTR:when=" + std::to_string(*first)},            // the first block
        {"pread64", "error=EINTR:when=" + std::to_string(*later + 1) + "+2"}, // later blocks
        {"pwrite64", "error=EINTR:when=1"},
        {"pwrite64", "error=EINTR:when=3+2"},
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

TEST_F(Strace, FailedReservationGivesEveryRangeBack)
{
    struct Case {
        const char* name;
        std::size_t holes;  // each after 4 KiB of data: 64 KiB on ext4, 4 KiB on tmpfs
        int failing;        // the fallocate that fails
        bool on_tmpfs;      // thousands of ranges given back take ext4 seconds
    };
    const std::vector<Case> cases = {
        {"the second of five holes", 5, 2, false},
        {"the last of five holes", 5, 5, false},
        {"hole 5000 of 6000", 6000, 5000, true},
    };
    const auto no_tmpfs = no_private_tmpfs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.on_tmpfs && no_tmpfs) {
            std::cout << c.name << " is not tested: " << *no_tmpfs << "\n";
            continue;
        }
        Scratch dir;
        // A hole kept must show past the one extent-tree block ext4 may add.
        const std::size_t stride = c.on_tmpfs ? 8192 : 4096 + 65536;
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < c.holes; ++i)
            at.push_back(i * stride);
        const std::string inject = "error=ENOSPC:when=" + std::to_string(c.failing);
        if (c.on_tmpfs) {
            // Written whole: ext4 walks thousands of holes slowly. The copy
            // on the tmpfs gets them back.
            std::string data(c.holes * 8192, '\0');
            for (std::size_t offset : at)
                data.replace(offset, 4096, noise(4096, static_cast<unsigned>(offset >> 12)));
            write_file(dir / "f", data);
            // Only the traced calls stop the tool (not its thousands of
            // lseeks), which keeps it quick on a busy machine.
            std::string wrapper = "strace --seccomp-bpf";
            for (const auto& word : strace_words("fallocate", inject))
                wrapper += word == "strace" ? "" : " " + word;
            const TmpfsRun run = in_place_on_tmpfs(dir, "128m", wrapper);
            expect_failure(run.result, "Failed to write file 'mnt/f'\n");
            EXPECT_TRUE(run.unchanged) << "the file was not restored";
            EXPECT_GT(run.blocks_before, 0);
            EXPECT_LE(run.blocks_after, run.blocks_before) << "reserved ranges were not given back";
        } else {
            const std::string data = make_sparse(dir / "f", c.holes * stride, at);
            const long long before = blocks_of(dir / "f");
            const RunResult r = run_tool({"f", "f", kKey}, under_strace("fallocate", inject, dir.path()));
            expect_failure(r, "Failed to write file 'f'\n");
            EXPECT_TRUE(same_bytes(read_file(dir / "f"), data));
            // Ten extents no longer fit in an ext4 inode: the reservation may
            // grow the extent tree by one block, which the punches leave.
            EXPECT_LE(blocks_of(dir / "f"), before + one_block_of(dir / "f"))
                << "reserved ranges were not given back";
        }
    }
}

TEST_F(Strace, FileCutByAnotherProcessMidRewriteEndsAtTheCut)
{
    if (!several_cores())
        GTEST_SKIP() << "one core: large files take the single stream";
    const std::size_t size = 64u << 20;
    const std::size_t cut = 2000001;
    const std::string data = noise(size, 58);
    Scratch dir;
    const std::string path = dir / "f";
    write_file(path, data);
    // Every pread waits 20 ms, so the run is still under way when the cut
    // comes, once the first block has been rewritten.
    RunOptions options = under_strace("pread64", "delay_enter=20000", dir.path());
    options.while_running = [&](pid_t) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::string head(4096, '\0');
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline &&
               ::pread(fd, head.data(), head.size(), 0) == 4096 && head == data.substr(0, 4096))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::close(fd);
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    };
    const RunResult r = run_tool({"f", "f", kKey}, options);
    const auto after = read_file(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), cut) << "the file must end at the cut";
    const std::string kept = data.substr(0, cut);
    if (r.status == 0) {
        EXPECT_TRUE(same_bytes(after, xor_reference(kept, kKey)))
            << "status 0, yet the file is not what was left of it, transformed";
    } else {
        EXPECT_EQ(r.status, 1) << "signal " << r.signal;
        EXPECT_EQ(r.err.rfind("Failed to ", 0), 0u) << r.err;
        EXPECT_TRUE(same_bytes(after, kept)) << "status 1, yet the file is not as it was";
    }
}

TEST_F(Strace, EachFailureNamesTheFileWhoseCallFailed)
{
    struct Case {
        const char* name;
        bool in_place;      // IN "in", OUT "link": another name for it; else OUT "out"
        std::string calls;  // what to look for
        bool of_out;        // the call is on OUT's descriptor (else IN's)
        std::string message;
        bool after_a_write = false;  // the first such call once a block is written, not once open
    };
    const std::string stats = "fstat,newfstatat,fstat64,statx";
    const std::vector<Case> cases = {
        {"status of IN, distinct OUT", false, stats, false, "Failed to read file 'in'\n"},
        {"status of OUT, distinct OUT", false, stats, true, "Failed to write file 'out'\n"},
        {"status of IN, in place", true, stats, false, "Failed to read file 'in'\n"},
        {"status of OUT, in place", true, stats, true, "Failed to write file 'link'\n"},
        // Before each block, in place, OUT's size is looked at again.
        {"status of OUT, in place, once a block is written", true, stats, true, "Failed to write file 'link'\n",
         true},
        {"offset of IN, in place", true, "lseek", false, "Failed to read file 'in'\n"},
        {"offset of OUT, in place", true, "lseek", true, "Failed to write file 'link'\n"},
    };
    const std::string data = noise(kFileSize, 59);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = c.in_place ? "link" : "out";
        auto setup = [&](const Scratch& d) {
            write_file(d / "in", data);
            if (c.in_place) {
                ASSERT_EQ(::link((d / "in").c_str(), (d / "link").c_str()), 0);
            }
        };
        Scratch probe_dir;
        setup(probe_dir);
        const auto calls = probe(probe_dir, {"in", out, kKey}, "openat,pwrite64," + c.calls);
        const auto in = opened(calls, "in");
        const auto opened_out = opened(calls, out);
        ASSERT_TRUE(in && opened_out) << "the probe run failed or opened neither file";
        const auto& [open_at, fd] = c.of_out ? *opened_out : *in;
        std::size_t from = open_at;
        if (c.after_a_write) {
            const auto write = find_call(calls, from, [](const TracedCall& t) { return t.name == "pwrite64"; });
            ASSERT_TRUE(write) << "no write in the probe run";
            from = *write;
        }
        // The first such call on that descriptor from there on: an fstat,
        // or the lseek that asks where it stands.
        const auto target = find_call(calls, from + 1, [&](const TracedCall& t) {
            return c.calls.find(t.name) != std::string::npos && on_descriptor(t, fd) &&
                   (t.name != "lseek" || t.args.find("SEEK_CUR") != std::string::npos);
        });
        ASSERT_TRUE(target) << "no such call on descriptor " << fd;
        const std::string name = calls[*target].name;
        Scratch dir;
        setup(dir);
        const RunResult r = run_tool(
            {"in", out, kKey},
            under_strace(name, "error=EIO:when=" + std::to_string(strace_ordinal(calls, *target)),
                         dir.path()));
        expect_failure(r, c.message);
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), data)) << "IN changed";
        if (!c.in_place) {
            EXPECT_EQ(read_file(dir / "out").value_or(""), "");
        }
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
    cases.push_back({"a write fails in the last block, 1000 bytes long", longer,
                     "posix/io/rw/pwrite:" + nth((longer + kBlockSize - 1) / kBlockSize) + ":1:28",
                     "write"});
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
        const std::string point = calls[*end].name == "read" ? "posix/io/rw/read" : "posix/io/rw/pread";
        cases.push_back({"the read that finds the end fails", kLargeSize,
                         point + ":" + std::to_string(preload_ordinal(calls, in->first, *end)) + ":1:5", "read"});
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

// ---- A real full filesystem: a private 1 MiB tmpfs -----------------------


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

TEST_F(NoSpace, SparseFileStoppedOrFailedInPlaceOnTmpfsKeepsItsBytesAndBlocks)
{
    const auto preload = fault_preload();
    if (!preload)
        GTEST_SKIP() << "libfiu's POSIX preload or the fault preload is missing";
    for (const auto& c : sparse_cases()) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const std::string data = make_sparse(dir / "f", c.size, sparse_data_at(c.size));
        const TmpfsRun run = in_place_on_tmpfs(
            dir, "128m", "LD_PRELOAD=\"$TEST_PRELOAD\" KEYVEIL_FAULTS=\"$TEST_FAULTS\"",
            {"TEST_PRELOAD=" + *preload, "TEST_FAULTS=" + c.faults});
        expect_outcome(run.result, c, "mnt/f");
        EXPECT_TRUE(run.unchanged) << "the file was not restored";
        EXPECT_GT(run.blocks_before, 0);
        EXPECT_LE(run.blocks_after, run.blocks_before) << "blocks reserved for the holes were kept";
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

// ---- Another process cuts or grows the file while it is overwritten ------

// Whether a thread of a process at or below `root` (the wrapper the runner
// started) is held in system call `number` with `offset` as its fourth
// argument (pread64's and pwrite64's offset). strace holds a call at its
// entry or its exit, and /proc/PID/task/TID/syscall shows it while it
// does; a call it fails shows as number -1, its arguments gone, and
// `offset` is then not looked at.
bool held_in_call(pid_t root, long number, std::uint64_t offset)
{
    namespace fs = std::filesystem;
    std::vector<std::string> pids = {std::to_string(root)};
    for (std::size_t i = 0; i < pids.size(); ++i) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + pids[i] + "/task", ec)) {
            std::istringstream call(read_file(task.path() / "syscall").value_or(""));
            long nr = 0;
            std::string a1, a2, a3, a4;
            if (call >> nr && nr == number && (nr == -1 || (call >> a1 >> a2 >> a3 >> a4 &&
                                                            std::stoull(a4, nullptr, 16) == offset)))
                return true;
            std::istringstream children(read_file(task.path() / "children").value_or(""));
            for (std::string child; children >> child;)
                pids.push_back(child);
        }
    }
    return false;
}

// The state letter of `pid` in /proc (R, S, T, Z...), or 0 if it is gone.
char state_of(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

// What the fixture did while a call was held.
struct Meddled {
    bool held = false;     // the call was found held
    bool in_time = false;  // and still was once the fixture had acted
};

// Options that run the tool under strace with `injects` ("call:what"
// each), and, once a thread is held in system call `number` at `offset`,
// keep it held, by stopping strace, while `act` runs.
RunOptions meddling(const Scratch& dir, const std::vector<std::string>& injects, long number,
                    std::uint64_t offset, std::function<void()> act, Meddled& seen)
{
    RunOptions options;
    options.cwd = dir.path();
    options.env = {kNoLeakCheck};
    std::string traced = "trace=";
    for (const auto& inject : injects) {
        if (&inject != &injects.front())
            traced += ',';
        traced.append(inject, 0, inject.find(':'));
    }
    options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", traced};
    for (const auto& inject : injects)
        options.prefix.insert(options.prefix.end(), {"-e", "inject=" + inject});
    options.while_running = [number, offset, act, &seen](pid_t strace) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto held = [&] { return held_in_call(strace, number, offset); };
        for (;;) {
            const char state = state_of(strace);
            if (state == 0 || state == 'Z' || std::chrono::steady_clock::now() > deadline)
                return;
            // Seen twice, 5 ms apart: strace stops every traced call briefly
            // at its entry and its exit, and only a held one lasts. While
            // strace itself is stopped, the call cannot go on.
            if (held()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (held() && ::kill(strace, SIGSTOP) == 0) {
                    for (int i = 0; i < 10000 && state_of(strace) != 'T'; ++i)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    if (held())
                        break;
                    ::kill(strace, SIGCONT);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        seen.held = true;
        act();
        seen.in_time = held();
        ::kill(strace, SIGCONT);
    };
    return options;
}

// /proc shows a call by its number.
constexpr long kPread64 = SYS_pread64;
constexpr long kPwrite64 = SYS_pwrite64;

// Every call strace holds waits this long: time for the fixture to find it.
const std::string kHold = "50000";

class Meddling : public Strace {};

// What another process does to cut the file at `path` to `size` bytes.
std::function<void()> cutting(const std::string& path, std::size_t size)
{
    return [path, size] { EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path; };
}

TEST_F(Meddling, FileCutDuringABlockEndsAtTheCutOrAtThatBlocksEnd)
{
    // The block at 2 MiB is read, checked against the size, then written.
    // A cut after its read is seen by the check: the file ends at the cut.
    // A cut after the check is not: the write grows the file back to that
    // block's end, zeros between the cut and it, and the run ends there.
    struct Case {
        const char* name;
        std::size_t size;
        long number;
        std::string inject;
        bool after_check;
    };
    std::vector<Case> cases = {
        {"one stream, cut after the read", 8u << 20, kPread64, "pread64:delay_exit=" + kHold, false},
        {"one stream, cut after the check", 8u << 20, kPwrite64, "pwrite64:delay_enter=" + kHold, true},
    };
    if (several_cores()) {
        cases.push_back({"relay, cut after the read", kLargeSize, kPread64, "pread64:delay_exit=" + kHold, false});
        cases.push_back({"relay, cut after the check", kLargeSize, kPwrite64, "pwrite64:delay_enter=" + kHold, true});
    } else {
        std::cout << "one core: the relay of a large file is not tested\n";
    }
    const std::size_t block = 2 * kBlockSize;
    const std::size_t cut = 2000001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const std::string data = noise(c.size, 61);
        write_file(dir / "f", data);
        Meddled seen;
        const std::string path = dir / "f";
        const RunResult r = run_tool(
            {"f", "f", kKey},
            meddling(dir, {c.inject}, c.number, block, cutting(path, cut), seen));
        ASSERT_TRUE(seen.held && seen.in_time) << "the cut did not land while the call was held";
        expect_success(r);
        const std::string rewritten = xor_reference(data, kKey);
        std::string expected = rewritten.substr(0, cut);
        if (c.after_check)
            expected += std::string(block - cut, '\0') + rewritten.substr(block, kBlockSize);
        EXPECT_TRUE(same_bytes(read_file(path), expected));
    }
}

TEST_F(Meddling, UndoDoesNotRegrowAFileCutBetweenItsReadAndItsWrite)
{
    // The third write fails; the undo reads the first block back, and the
    // file is cut inside it before that block is written back. The run's
    // own first pread is at 0 as well (the first block read again once the
    // run has its turn on the file): only the preads after the pass's read
    // of the third block, counted in a run without faults, are held.
    Scratch dir;
    const std::string data = noise(kFileSize, 62);
    write_file(dir / "f", data);
    const auto calls = probe(dir, {"f", "f", kKey}, "pread64");
    const auto third = find_call(calls, 0, [](const TracedCall& t) {
        return t.name == "pread64" && t.args.size() > 9 && t.args.compare(t.args.size() - 9, 9, ", 2097152") == 0;
    });
    ASSERT_TRUE(third) << "the probe run read no third block";
    write_file(dir / "f", data);
    const std::size_t cut = 500000;
    const std::string path = dir / "f";
    Meddled seen;
    const std::string undo_read = std::to_string(strace_ordinal(calls, *third) + 1);
    const RunResult r = run_tool(
        {"f", "f", kKey},
        meddling(dir, {"pread64:delay_exit=" + kHold + ":when=" + undo_read + "+", "pwrite64:error=EIO:when=3"},
                 kPread64, 0, cutting(path, cut), seen));
    ASSERT_TRUE(seen.held && seen.in_time) << "the cut did not land while the undo's read was held";
    expect_failure(r, "Failed to write file 'f'\n");
    EXPECT_TRUE(same_bytes(read_file(path), data.substr(0, cut))) << "not the file as it was, to the cut";
}

TEST_F(Meddling, GiveBackAfterAFailureKeepsALineAppendedMeanwhile)
{
    // 3 MiB of data and a 10000-byte hole at the end, reserved; the write
    // into the hole (the fourth) fails, held until another process has
    // appended a line.
    Scratch dir;
    const std::string path = dir / "f";
    const std::string data = noise(3 * kBlockSize, 63) + std::string(10000, '\0');
    write_file(path, data.substr(0, 3 * kBlockSize));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(data.size())), 0);
    const long long before = blocks_of(path);
    const std::string line = "appended by another program, 33.\n";
    Meddled seen;
    const RunResult r = run_tool(
        {"f", "f", kKey},
        meddling(dir, {"pwrite64:error=EIO:delay_enter=" + kHold + ":when=4"}, -1, 0,
                 [&] {
                     const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                     EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                     ::close(fd);
                 },
                 seen));
    ASSERT_TRUE(seen.held && seen.in_time) << "the line was not appended while the write was held";
    expect_failure(r, "Failed to write file 'f'\n");
    EXPECT_TRUE(same_bytes(read_file(path), data + line));
    // The hole's blocks are given back but the one the line ends in.
    EXPECT_LE(blocks_of(path), before + one_block_of(path));
}

// ---- Rewriting in place from a later offset -------------------------------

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

// ---- Files of many extents -----------------------------------------------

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
