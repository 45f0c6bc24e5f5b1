// What a pass leaves in memory: a file read from the disk is not kept
// there (one nightly run over a large file must not push other programs'
// working sets out), a file that was in memory stays there, and the bytes
// are the same either way.

#include "cold_file.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>
#include <sys/stat.h>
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
    };
    const Case cases[] = {
        // The first block is read before the pass looks at the cache; it
        // and what the disk read ahead of it may stay.
        {"from the disk into a new OUT", true, false, 4 * kBlockSize, std::nullopt},
        // The last read is short, and one more finds the end.
        {"from the disk into a new OUT, ending inside a block", true, false, 4 * kBlockSize, std::nullopt,
         kSize + 12345},
        {"from the disk into a new OUT, on one core", true, false, 4 * kBlockSize, std::nullopt, kSize, true},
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
        EXPECT_TRUE(same_bytes(read_file(run / (c.in_place ? "in" : "out")), xor_reference(data, kKey)));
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

// Waits until the tool `pid` has written OUT past 48 MiB (a page there is
// in memory), stops it, and returns how much of OUT's first 4 MiB is in
// memory then; nothing if the run ended first or OUT cannot be read.
std::optional<std::uint64_t> cached_early_when_past(const std::string& out, pid_t pid)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        const auto past = cached_bytes(out, 48 * kBlockSize, kBlockSize);
        if (past && *past > 0) {
            if (::kill(pid, SIGSTOP) != 0)
                return std::nullopt;
            const auto early = cached_bytes(out, 0, 4 * kBlockSize);
            (void)::kill(pid, SIGCONT);
            return early;
        }
        if (::kill(pid, 0) != 0)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
}

// Into a new OUT, a file read from the disk that is large beside the
// memory the tool may use (more than a tenth of it) has its written pages
// handed back behind the writer; one small beside it keeps them, for the
// kernel to write back later. The group's limit is far above what the run
// needs, so the kernel itself evicts nothing.
TEST(PageCache, NewOutLargeBesideMemoryIsHandedBackAsWritten)
{
    Scratch dir;
    if (const auto why = no_reading_past_the_cache(dir.path()))
        GTEST_SKIP() << *why;
    const std::uint64_t limit = 512 * kBlockSize;
    MemoryCgroup group(limit);
    if (group.dir().empty())
        GTEST_SKIP() << "no memory cgroup can be made here (it needs root and a memory controller)";
    const std::size_t size = 64 * kBlockSize;  // over a tenth of the limit
    const std::string data = noise(size, 62);
    struct Case {
        const char* name;
        bool in_group;
        std::uint64_t at_most;   // OUT's bytes in memory after the run
        std::uint64_t at_least;
        bool one_core = false;   // the writer hands back itself, with no thread to do it
    };
    const Case cases[] = {
        // Everything but the last two windows of 16 MiB (and a block).
        {"large beside the group's limit", true, 40 * kBlockSize, 0},
        {"large beside the group's limit, on one core", true, 40 * kBlockSize, 0, true},
        {"small beside the machine's memory", false, size, size},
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
        RunOptions options;
        options.cwd = run.path();
        if (c.one_core)
            options.prefix = on_one_core();
        // Handed back behind the writer, not only once it is done: the tool
        // is stopped once it has written past 48 MiB, and by then the
        // pages of OUT's first 4 MiB must be gone.
        std::optional<std::uint64_t> early;
        if (c.in_group) {
            const auto in_group = group.prefix();
            options.prefix.insert(options.prefix.end(), in_group.begin(), in_group.end());
            options.while_running = [&](pid_t pid) { early = cached_early_when_past(run / "out", pid); };
        }
        expect_success(run_tool({"in", "out", kKey}, options));
        if (c.in_group) {
            ASSERT_TRUE(early) << "the run ended before it could be watched";
            EXPECT_EQ(*early, 0u) << "OUT's first pages were still in memory 48 MiB on";
        }
        const auto cached = cached_bytes(run / "out");
        ASSERT_TRUE(cached);
        EXPECT_LE(*cached, c.at_most) << "OUT's written pages were kept in memory";
        EXPECT_GE(*cached, c.at_least) << "OUT's written pages were handed back";
        EXPECT_TRUE(same_bytes(read_file(run / "out"), xor_reference(data, kKey)));
    }
}

}  // namespace
