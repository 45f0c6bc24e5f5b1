// What a pass leaves in memory where cachestat(2) does not answer: on a
// kernel before Linux 6.5 (the tool run as 6.1 would run it) and, on any
// kernel, for a user who neither owns IN nor may write it (the kernel
// refuses that user, EPERM). The owner, root and a user who may write IN
// are told by mincore on a mapping, and a file read from the disk is let
// go of as with cachestat; anyone else is told nothing true, and IN's
// pages stay, as a plain read leaves them (what the README says).

#include "cold_file.h"
#include "fault_support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace keyveil_test;
using keyveil::kBlockSize;

const std::string kKey = "cache key";
const std::size_t kSize = 32 * kBlockSize;
constexpr uid_t kNobody = 65534;

// What cachestat answers a user `uid` who opens `path` to read it: 0 if it
// answers, else its errno.
int cachestat_errno_as(uid_t uid, const std::string& path)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(255);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::uint64_t range[2] = {0, 4096};
        std::uint64_t held[5] = {};
        ::_exit(fd < 0 ? 255 : ::syscall(451, fd, range, held, 0) == 0 ? 0 : errno);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Why the tool cannot be run as an older kernel here, or nothing.
std::optional<std::string> no_kernel_profile()
{
    RunOptions options;
    options.prefix = {KERNEL_PROFILE_BIN, "6.1"};
    const RunResult r = run_tool({}, options);
    // Without arguments the tool prints its usage: the filter let it start.
    if (r.status != 1)
        return "a seccomp filter cannot be installed here: " + r.err;
    return std::nullopt;
}

TEST(PageCacheWithoutCachestat, LetGoWhereTheKernelTellsKeptWhereNothingDoes)
{
    Scratch probe;
    if (const auto why = no_reading_past_the_cache(probe.path()))
        GTEST_SKIP() << *why;
    if (const auto why = no_kernel_profile())
        GTEST_SKIP() << *why;
    const bool can_be_nobody = ::geteuid() == 0 && have_program("setpriv");
    struct Case {
        const char* name;
        bool as_linux_6_1;  // else as the running kernel (or the suite's profile)
        bool nobody;        // run as an unprivileged user, else as root
        uid_t in_owner;
        mode_t in_mode;
        bool kept;  // IN stays in memory, else at most `let_go_to` of it
        std::uint64_t let_go_to = 4 * kBlockSize;
        // Blocks another program read into memory before the run, which stay.
        std::uint64_t held_from = 0;
        std::uint64_t held_blocks = 0;
        std::size_t size = kSize;
    };
    const Case cases[] = {
        // The first block is read before the pass looks; it and what the
        // disk read ahead of it may stay.
        {"as Linux 6.1, root", true, false, 0, 0644, false},
        {"as Linux 6.1, root, with four blocks in memory far on", true, false, 0, 0644, false,
         8 * kBlockSize, 80 * kBlockSize, 4, 3 * kSize},
        {"as Linux 6.1, a user who owns IN", true, true, kNobody, 0644, false},
        {"as Linux 6.1, a user who may write IN", true, true, 0, 0666, false},
        {"as Linux 6.1, a user who may only read IN", true, true, 0, 0644, true},
        {"a user who may only read IN, which cachestat refuses", false, true, 0, 0644, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.nobody && !can_be_nobody) {
            std::cout << "(" << c.name << ": skipped, it needs root and setpriv)\n";
            continue;
        }
        Scratch dir;
        ::chmod(dir.path().c_str(), 0777);
        const std::string data = noise(c.size, 63);
        const std::string in = dir / "in";
        write_file(in, data);
        ASSERT_EQ(::chmod(in.c_str(), c.in_mode), 0);
        ASSERT_EQ(::chown(in.c_str(), c.in_owner, c.in_owner), 0);
        if (!c.as_linux_6_1 && cachestat_errno_as(kNobody, in) != EPERM) {
            std::cout << "(" << c.name
                      << ": skipped, this kernel does not refuse cachestat to a reader)\n";
            continue;
        }
        ASSERT_TRUE(drop_from_memory(in));
        const std::uint64_t held_length = c.held_blocks * kBlockSize;
        if (held_length > 0) {
            ASSERT_TRUE(read_into_memory(in, c.held_from, held_length));
        }
        RunOptions options;
        options.cwd = dir.path();
        if (c.nobody) {
            // Copies the user can reach: the build folder may lie where it
            // cannot.
            const std::string tool = dir / "keyveil";
            std::filesystem::copy_file(tool_path(), tool);
            ::chmod(tool.c_str(), 0755);
            options.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            options.argv0 = tool;
        }
        if (c.as_linux_6_1) {
            const std::string wrapper = dir / "kernel_profile";
            std::filesystem::copy_file(KERNEL_PROFILE_BIN, wrapper);
            ::chmod(wrapper.c_str(), 0755);
            options.prefix.insert(options.prefix.end(), {wrapper, "6.1"});
        }
        expect_success(run_tool({"in", "out", kKey}, options));
        EXPECT_TRUE(same_bytes(read_file(dir / "out"), xor_reference(data, kKey)));
        const auto cached = cached_bytes(in);
        ASSERT_TRUE(cached);
        if (c.kept) {
            // All of it but what a machine short of memory may reclaim
            // meanwhile (a few pages were seen to go).
            EXPECT_GE(*cached, c.size - 4 * kBlockSize)
                << "IN's pages were dropped where nothing tells what is in memory";
        } else {
            EXPECT_LE(*cached, c.let_go_to) << "IN's pages were kept in memory";
        }
        if (held_length > 0) {
            EXPECT_EQ(cached_bytes(in, c.held_from, held_length), held_length)
                << "pages another program had in memory were dropped";
        }
    }
}

}  // namespace
