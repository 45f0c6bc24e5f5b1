// What a pass leaves in memory: a file read from the disk is not kept
// there (one nightly run over a large file must not push other programs'
// working sets out), a file that was in memory stays there, and the bytes
// are the same either way.

#include "cache_neutral_reader.h"
#include "cold_file.h"
#include "fault_points.h"
#include "fault_support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace keyveil_test;
using keyveil::kBlockSize;

const std::string kKey = "cache key";
// Past the size at which a file in memory is shared between threads.
const std::size_t kSize = 32 * kBlockSize;

// A wrapper that starts the tool on one core of those this process may
// use: the pass then has no second thread to hand work to.
std::vector<std::string> on_one_core()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t first = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        while (first + 1 < static_cast<std::size_t>(CPU_SETSIZE) && !CPU_ISSET(first, &set))
            ++first;
    return {"taskset", "-c", std::to_string(first)};
}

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
        std::size_t size = kSize;
        bool one_core = false;
        // Blocks of IN read into memory by another program before the run,
        // which must stay there.
        std::uint64_t held_from = 0;
        std::uint64_t held_blocks = 0;
    };
    const Case cases[] = {
        // The first block is read before the pass looks at the cache; it
        // and what the disk read ahead of it may stay.
        {"from the disk into a new OUT", true, false, 4 * kBlockSize, std::nullopt},
        // The last read is short, and one more finds the end.
        {"from the disk into a new OUT, ending inside a block", true, false, 4 * kBlockSize,
         std::nullopt, kSize + 12345},
        {"from the disk into a new OUT, on one core", true, false, 4 * kBlockSize, std::nullopt,
         kSize, true},
        // What another program had in memory stays, whether the pass looked
        // at it before its first read or while it read what lay before.
        {"from the disk with four blocks in memory, into a new OUT", true, false, 8 * kBlockSize,
         std::nullopt, kSize, false, 8 * kBlockSize, 4},
        {"from the disk with four blocks in memory far on, into a new OUT", true, false,
         8 * kBlockSize, std::nullopt, 3 * kSize, false, 80 * kBlockSize, 4},
        // The last block the pass's first look covers: the pass starts past
        // the first block, and looks at kAhead blocks from there.
        {"from the disk with the first look's last block in memory, into a new OUT", true, false,
         8 * kBlockSize, std::nullopt, 3 * kSize, false,
         keyveil::CacheNeutralReader::kAhead * kBlockSize, 1},
        {"in memory into a new OUT", false, false, std::nullopt, kSize},
        {"from the disk, in place", true, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = noise(c.size, 61);
        Scratch run;
        const std::string in = run / "in";
        write_file(in, data);
        if (c.from_disk) {
            ASSERT_TRUE(drop_from_memory(in));
        }
        const std::uint64_t held_length = c.held_blocks * kBlockSize;
        if (held_length > 0) {
            ASSERT_TRUE(read_into_memory(in, c.held_from, held_length));
        }
        RunOptions options;
        options.cwd = run.path();
        if (c.one_core)
            options.prefix = on_one_core();
        expect_success(run_tool({"in", c.in_place ? "in" : "out", kKey}, options));
        const auto cached = cached_bytes(in);
        ASSERT_TRUE(cached);
        if (c.at_most) {
            EXPECT_LE(*cached, *c.at_most) << "IN's pages were kept in memory";
        }
        if (c.at_least) {
            EXPECT_GE(*cached, *c.at_least) << "IN's pages were dropped from memory";
        }
        if (held_length > 0) {
            EXPECT_EQ(cached_bytes(in, c.held_from, held_length), held_length)
                << "pages another program had in memory were dropped";
        }
        EXPECT_TRUE(
            same_bytes(read_file(run / (c.in_place ? "in" : "out")), xor_reference(data, kKey)));
    }
}

// A memory cgroup made for one run, under this process's own; gone with
// the object. Version 1's memory controller or version 2's.
class MemoryCgroup {
public:
    explicit MemoryCgroup(std::uint64_t limit)
    {
        std::ifstream self("/proc/self/cgroup");
        for (std::string line; std::getline(self, line);) {
            const auto first = line.find(':');
            const auto second = line.find(':', first + 1);
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string path = line.substr(second + 1);
            const std::string name = "/keyveil-test-" + std::to_string(::getpid());
            if (("," + controllers + ",").find(",memory,") != std::string::npos)
                make("/sys/fs/cgroup/memory" + path + name, "memory.limit_in_bytes", limit);
            else if (controllers.empty() && line.rfind("0:", 0) == 0)
                make("/sys/fs/cgroup" + path + name, "memory.max", limit);
            if (!dir_.empty())
                return;
        }
    }
    ~MemoryCgroup()
    {
        if (!dir_.empty())
            ::rmdir(dir_.c_str());
    }
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    // Empty if no group could be made here.
    const std::string& dir() const { return dir_; }

    // A wrapper that starts the tool in the group.
    std::vector<std::string> prefix() const
    {
        return {"sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", dir_};
    }

private:
    void make(const std::string& dir, const char* limit_file, std::uint64_t limit)
    {
        if (::mkdir(dir.c_str(), 0755) != 0)
            return;
        std::ofstream(dir + "/" + limit_file) << limit;
        std::ifstream check(dir + "/" + limit_file);
        std::uint64_t set = 0;
        if (check >> set && set == limit)
            dir_ = dir;
        else
            ::rmdir(dir.c_str());
    }

    std::string dir_;
};

// The words that run the tool under strace, one log per thread in `dir`
// (no thread's line cut by another's), stopping it only at the calls that
// open files, write them back and give the kernel hints.
std::vector<std::string> traced_hints(const Scratch& dir)
{
    return {"strace", "-f",          "-ff", "--seccomp-bpf",
            "-o",     dir / "trace", "-e",  "trace=openat,sync_file_range,fadvise64",
            "-e",     "signal=none"};
}

// How far from `start` on the ranges cover the file without a gap.
std::uint64_t covered_from(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges,
                           std::uint64_t start)
{
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t covered = start;
    for (const auto& [from, to] : ranges)
        if (from <= covered)
            covered = std::max(covered, to);
    return covered;
}

// How far from its start on OUT ("out") is covered, without a gap, by
// ranges the tool handed back, in the logs traced_hints wrote in `dir` so
// far: ranges it told the kernel to let go of (posix_fadvise DONTNEED on
// OUT's descriptor) once the same thread had written them back and waited
// for that (only clean pages can be let go of).
std::uint64_t handed_back_up_to(const Scratch& dir)
{
    static const std::regex out_opened(R"(^openat\(AT_FDCWD, "out", .*\) = (\d+)$)");
    static const std::regex call(
        R"(^(sync_file_range|fadvise64)\((\d+), (\d+), (\d+), ([A-Z_|]+)\) = 0$)");
    struct Hint {
        std::string fd;
        std::uint64_t from, to;
        bool let_go;  // else a write-back
        std::string flags;
    };
    std::string out_fd;
    std::vector<std::vector<Hint>> threads;
    for (const auto& name : dir.names()) {
        if (name.rfind("trace.", 0) != 0)
            continue;
        threads.emplace_back();
        std::istringstream lines(read_file(dir / name).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_match(line, m, out_opened)) {
                out_fd = m[1];
            } else if (std::regex_match(line, m, call)) {
                const std::uint64_t from = std::stoull(m[3]);
                threads.back().push_back(
                    {m[2], from, from + std::stoull(m[4]), m[1] == "fadvise64", m[5]});
            }
        }
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> handed_back;
    for (const auto& hints : threads) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> clean;
        for (const auto& h : hints) {
            if (h.fd != out_fd)
                continue;
            if (!h.let_go && h.flags.find("SYNC_FILE_RANGE_WRITE") != std::string::npos &&
                h.flags.find("SYNC_FILE_RANGE_WAIT_AFTER") != std::string::npos)
                clean.emplace_back(h.from, h.to);
            else if (h.let_go && h.flags == "POSIX_FADV_DONTNEED" &&
                     covered_from(clean, h.from) >= h.to)
                handed_back.emplace_back(h.from, h.to);
        }
    }
    return covered_from(handed_back, 0);
}

// Where the writer is held: inside its write of OUT's block 49, with
// 48 MiB written and told to the follower.
const std::uint64_t kHeldAt = 48 * kBlockSize;

// The follower wakes every 4 MiB and hands back what lies two windows of
// 16 MiB behind the writer: with the writer held at kHeldAt, it catches up
// to within 4 MiB of it, which lets go of OUT's first 12 MiB at least.
const std::uint64_t kGoneBelow = kHeldAt - 2 * 16 * kBlockSize - 4 * kBlockSize;

// How long handed_back_when_held waits for each of its two steps: some
// hundred times what they take here, so that a run that never gets there
// fails in seconds.
const std::chrono::seconds kHeldWait{15};

// With the tool `pid` held by the hold preload (its write at kHeldAt waits
// until `dir / "go"` exists) and traced by traced_hints into `dir`: waits
// until it is held, then until it has handed back OUT below kGoneBelow,
// kHeldWait at most. The follower runs on meanwhile, so on a loaded
// machine it is only late, never wrong. Returns how far it had handed back
// then, or nothing if the tool was never held. Lets the tool go on either
// way.
std::optional<std::uint64_t> handed_back_when_held(const Scratch& dir, pid_t pid)
{
    std::optional<std::uint64_t> reached;
    auto give_up = std::chrono::steady_clock::now() + kHeldWait;
    while (running(pid) && ::access((dir / "held").c_str(), F_OK) != 0 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (::access((dir / "held").c_str(), F_OK) == 0) {
        give_up = std::chrono::steady_clock::now() + kHeldWait;
        for (;;) {
            reached = handed_back_up_to(dir);
            if (*reached >= kGoneBelow || std::chrono::steady_clock::now() >= give_up)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    write_file(dir / "go", "");
    return reached;
}

// Into a new OUT, a file read from the disk that is large beside the
// memory the tool may use (more than a tenth of it) has its written pages
// handed back behind the writer; one small beside it keeps them, for the
// kernel to write back later.
//
// Whether the kernel then lets go of a page is its own affair: on a
// machine busy with I/O it refuses, for a while, some clean pages it is
// asked to drop (up to 15 MiB of the 32 were seen kept, and dropped at a
// second asking), and what stays is first in line for reclaim. So a large
// OUT is judged by what the tool asked for, traced, at a point where the
// writer is held and by the end; a small one by what stays in memory,
// since nothing is asked.
TEST(PageCache, NewOutLargeBesideMemoryIsHandedBackAsWritten)
{
    Scratch dir;
    if (const auto why = no_reading_past_the_cache(dir.path()))
        GTEST_SKIP() << *why;
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is missing";
    const std::uint64_t limit = 512 * kBlockSize;
    MemoryCgroup group(limit);
    if (group.dir().empty())
        GTEST_SKIP() << "no memory cgroup can be made here (it needs root and a memory controller)";
    const std::size_t size = 64 * kBlockSize;  // over a tenth of the limit
    const std::string data = noise(size, 62);
    struct Case {
        const char* name;
        bool in_group;
        bool one_core = false;  // the writer hands back itself, with no thread to do it
    };
    const Case cases[] = {
        {"large beside the group's limit", true},
        {"large beside the group's limit, on one core", true, true},
        {"small beside the machine's memory", false},
    };
    const auto machine = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                         static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.in_group && machine / 10 < size) {
            std::cout << "(skipped: the machine's memory is under ten times the file)\n";
            continue;
        }
        Scratch run;
        write_file(run / "in", data);
        ASSERT_TRUE(drop_from_memory(run / "in"));
        Scratch trace;
        RunOptions options;
        options.cwd = run.path();
        if (c.one_core)
            options.prefix = on_one_core();
        if (c.in_group) {
            const auto in_group = group.prefix();
            options.prefix.insert(options.prefix.end(), in_group.begin(), in_group.end());
        }
        const auto strace = traced_hints(trace);
        options.prefix.insert(options.prefix.end(), strace.begin(), strace.end());
        options.env = {kNoLeakCheck};
        // The run itself takes a second or two: one that hangs is killed.
        options.time_limit = std::chrono::seconds(30);
        // Handed back behind the writer, not only once it is done: the
        // writer is held at 48 MiB, and OUT's first 12 MiB must be let go
        // of while it waits.
        std::optional<std::uint64_t> early;
        if (c.in_group) {
            const std::string runtime = SANITIZER_RUNTIME;
            options.env.push_back("LD_PRELOAD=" + (runtime.empty() ? "" : runtime + " ") +
                                  HOLD_WRITE_SO);
            const Pass pass(size, Path::new_out);
            const std::size_t held_write = pass.pwrite_of(pass.block_at(kHeldAt)).number();
            options.env.push_back("KEYVEIL_HOLD=" + std::to_string(held_write) + ":" +
                                  trace.path());
            options.while_running = [&](pid_t pid) { early = handed_back_when_held(trace, pid); };
        }
        expect_success(run_tool({"in", "out", kKey}, options));
        EXPECT_TRUE(same_bytes(read_file(run / "out"), xor_reference(data, kKey)));
        const std::uint64_t handed_back = handed_back_up_to(trace);
        if (c.in_group) {
            ASSERT_TRUE(early) << "the run ended before it was held at 48 MiB";
            EXPECT_GE(*early, kGoneBelow) << "48 MiB on, OUT's first pages were not handed back in "
                                          << kHeldWait.count() << " s";
            // Everything but the last two windows.
            EXPECT_GE(handed_back, size - 2 * 16 * kBlockSize)
                << "OUT's written pages were not handed back";
        } else {
            EXPECT_EQ(handed_back, 0u) << "OUT's written pages were handed back";
            const auto cached = cached_bytes(run / "out");
            ASSERT_TRUE(cached);
            EXPECT_EQ(*cached, size) << "OUT's written pages were dropped from memory";
        }
    }
}

}  // namespace
