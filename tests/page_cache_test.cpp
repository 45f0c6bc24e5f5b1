// What a pass leaves in memory: a file read from the disk is not kept
// there (one nightly run over a large file must not push other programs'
// working sets out), a file that was in memory stays there, and the bytes
// are the same either way.

#include "cold_file.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace keyveil_test;
using keyveil::kBlockSize;

const std::string kKey = "cache key";
// Past the size at which a file in memory is shared between threads.
const std::size_t kSize = 32 * kBlockSize;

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
    };
    const Case cases[] = {
        // The first block is read before the pass looks at the cache; it
        // and what the disk read ahead of it may stay.
        {"from the disk into a new OUT", true, false, 4 * kBlockSize, std::nullopt},
        {"in memory into a new OUT", false, false, std::nullopt, kSize},
        {"from the disk, in place", true, true, std::nullopt, std::nullopt},
    };
    const std::string data = noise(kSize, 61);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch run;
        const std::string in = run / "in";
        write_file(in, data);
        if (c.from_disk) {
            ASSERT_TRUE(drop_from_memory(in));
        }
        RunOptions options;
        options.cwd = run.path();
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
    };
    const Case cases[] = {
        // Everything but the last two windows of 16 MiB (and a block).
        {"large beside the group's limit", true, 40 * kBlockSize, 0},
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
        if (c.in_group)
            options.prefix = group.prefix();
        expect_success(run_tool({"in", "out", kKey}, options));
        const auto cached = cached_bytes(run / "out");
        ASSERT_TRUE(cached);
        EXPECT_LE(*cached, c.at_most) << "OUT's written pages were kept in memory";
        EXPECT_GE(*cached, c.at_least) << "OUT's written pages were handed back";
        EXPECT_TRUE(same_bytes(read_file(run / "out"), xor_reference(data, kKey)));
    }
}

}  // namespace
