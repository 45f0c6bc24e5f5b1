// The memory limit read from a cgroup tree, on trees made here: the
// parsing of /proc/self/cgroup and of each level's limit, without the
// machine's own cgroups.

#include "memory_limit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using keyveil::cgroup_memory_limit;
using keyveil::kNoLimit;

// `files` maps a path relative to the tree's root to that file's content. For v2 the group's path
// follows the root directly; for v1 it comes under memory/.
struct TreeCase {
    const char* name;
    std::string cgroups;                       // the /proc/self/cgroup text
    std::map<std::string, std::string> files;  // under the root
    std::uint64_t limit;
};

TEST(MemoryLimit, LowestLimitOverTheGroupAndItsParents)
{
    // 1073741824 bytes, the number written out in the files below; half of it is 536870912.
    const std::uint64_t gib = 1u << 30;
    // Every level from the group upwards counts: for /a/b both a/b/memory.max and a/memory.max are
    // read, "max" sets no limit, and the smallest number wins. In v1 lines the controllers are
    // split at commas and compared whole, so "cpu,memory,pids" matches and "memorybw" does not.
    const std::vector<TreeCase> cases = {
        {"v2: the parent's limit is lower",
         "0::/a/b\n",
         {{"a/b/memory.max", "max\n"}, {"a/memory.max", "1073741824\n"}},
         gib},
        {"v2: the group's own limit is lower",
         "0::/a/b\n",
         {{"a/b/memory.max", "536870912\n"}, {"a/memory.max", "1073741824\n"}},
         gib / 2},
        {"v2: max everywhere", "0::/a\n", {{"a/memory.max", "max\n"}}, kNoLimit},
        {"v2: no files at all", "0::/a/b\n", {}, kNoLimit},
        {"v2: the root group", "0::/\n", {}, kNoLimit},
        {"v1: memory among other controllers",
         "7:cpu,memory,pids:/g\n3:cpuset:/\n",
         {{"memory/g/memory.stat", "cache 4096\nhierarchical_memory_limit 2147483648\nrss 1\n"}},
         2 * gib},
        {"v1: another controller's group is not read",
         "5:cpu:/g\n",
         {{"memory/g/memory.stat", "hierarchical_memory_limit 4096\n"}},
         kNoLimit},
        {"v1 and v2 together: the lower",
         "5:memory:/g\n0::/g\n",
         {{"memory/g/memory.stat", "hierarchical_memory_limit 2147483648\n"},
          {"g/memory.max", "1073741824\n"}},
         gib},
        {"v2 listed before v1: still the lower",
         "0::/g\n5:memory:/g\n",
         {{"g/memory.max", "1073741824\n"},
          {"memory/g/memory.stat", "hierarchical_memory_limit 2147483648\n"}},
         gib},
        {"v1: a controller whose name only starts with memory is not read",
         "5:memorybw:/g\n",
         {{"memory/g/memory.stat", "hierarchical_memory_limit 4096\n"}},
         kNoLimit},
        {"no controllers on a hierarchy other than 0: not v2",
         "3::/g\n",
         {{"g/memory.max", "4096\n"}},
         kNoLimit},
        {"a path that climbs out is ignored", "0::/../a\n", {{"a/memory.max", "4096\n"}}, kNoLimit},
        {"a path that climbs out is not followed there",
         "0::/../a\n",
         {{"../a/memory.max", "4096\n"}},
         kNoLimit},
        {"a line without its fields is ignored",
         "garbage\n0::/a\n",
         {{"a/memory.max", "8192\n"}},
         8192},
    };
    // The process id keeps test runs going on at the same time out of each other's trees.
    const fs::path base =
        fs::temp_directory_path() / ("keyveil-cgroup-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this an earlier case's files would still count: the 536870912 left in
        // a/b/memory.max would give a limit to the case that has no files at all.
        fs::remove_all(base);
        // The root lies one level below `base`, so the file named ../a/memory.max lands beside it,
        // outside the root yet still inside what is removed.
        fs::create_directories(base / "root");
        // The temporary stream closes at the end of the statement, so the text is on file before
        // it is read.
        std::ofstream(base / "cgroup") << c.cgroups;
        for (const auto& [name, text] : c.files) {
            fs::create_directories((base / "root" / name).parent_path());
            std::ofstream(base / "root" / name) << text;
        }
        EXPECT_EQ(cgroup_memory_limit((base / "cgroup").c_str(), (base / "root").c_str()), c.limit);
    }
    fs::remove_all(base);
    // Both paths are absent by now, and that must mean no limit, not an error.
    EXPECT_EQ(cgroup_memory_limit((base / "absent").c_str(), "/nonexistent"), kNoLimit);
}

}  // namespace
