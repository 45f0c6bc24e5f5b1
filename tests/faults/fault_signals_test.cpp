// The signals of a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGSYS): sent by another process they are stops, and a file rewritten in
// place is put back before the run ends by that signal; raised by the
// kernel for a fault of the tool's own they end it at once, by that signal,
// with nothing more done to the file.

#include "fault_points.h"
#include "fault_support.h"
#include "file_checks.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace keyveil_test;

using keyveil::kBlockSize;
const std::string kKey = "fault key";
const std::size_t kSmall = kFiveBlocks;  // the single stream
const std::size_t kLarge = 24u << 20;    // in memory, the relay where there are several cores

// A fault signal's default action dumps core: not into the test's folders.
class FaultSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        const rlimit none{0, 0};
        ASSERT_EQ(::setrlimit(RLIMIT_CORE, &none), 0);
    }
};

// Waits up to `limit` for `pid` to reach a state in `states`.
bool reaches(pid_t pid, const std::string& states, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const char state = state_of(pid);
        if (state == 0 || states.find(state) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A run that has not ended in 10 s is killed (SIGKILL), so that a run that
// loops on its own fault fails its test instead of hanging it.
void bounded(pid_t pid)
{
    if (!reaches(pid, "Z", std::chrono::seconds(10)))
        ::kill(pid, SIGKILL);
}

// The highest-numbered thread of `pid`: one the tool started, where it has
// any.
pid_t last_thread(pid_t pid)
{
    pid_t last = pid;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        last = std::max(last, static_cast<pid_t>(std::stol(task.path().filename().string())));
    return last;
}

enum class Sender { kill, sigqueue, tgkill_thread };

// Once the tool has stopped itself (SIGSTOP raised inside a write of its
// pass), `how` sends it `sig` from this process, lets it go on, and bounds
// the rest of the run.
std::function<void(pid_t)> send_at_the_stop(int sig, Sender how)
{
    return [sig, how](pid_t pid) {
        if (!reaches(pid, "TZ", std::chrono::seconds(10)) || state_of(pid) != 'T') {
            ::kill(pid, SIGKILL);
            return;
        }
        switch (how) {
        case Sender::kill:
            ::kill(pid, sig);
            break;
        case Sender::sigqueue:
            ::sigqueue(pid, sig, sigval{7});
            break;
        case Sender::tgkill_thread:
            ::syscall(SYS_tgkill, pid, last_thread(pid), sig);
            break;
        }
        ::kill(pid, SIGCONT);
        bounded(pid);
    };
}

// Signal `sig` raised in the write of `block` of a file of `size` bytes.
std::string raise_in_write(std::size_t size, std::size_t block, int sig)
{
    return Pass(size, Path::in_place).write_of(block).raises(sig);
}

// The middle block of a file of `size` bytes.
std::size_t middle_of(std::size_t size)
{
    return Pass(size, Path::in_place).blocks() / 2;
}

const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

std::string name_of(int sig)
{
    return std::to_string(sig) + " (" + strsignal(sig) + ")";
}

TEST_F(FaultSignals, SentFromOutsideTheyPutTheFileBackThenEndTheRunByThemselves)
{
    if (!fault_preload())
        GTEST_SKIP() << "libfiu's POSIX preload or the fault preload is missing";
    struct Case {
        std::string name;
        std::size_t size;
        std::size_t block;  // the block whose write the tool stops in
        int sig;
        Sender how;
        bool ignored = false;  // ignored at start: the run completes
    };
    std::vector<Case> cases;
    for (int sig : kFaultSignals) {
        cases.push_back({"kill, small file, a middle write", kSmall, 3, sig, Sender::kill});
        cases.push_back(
            {"kill, 24 MiB, a middle write", kLarge, middle_of(kLarge), sig, Sender::kill});
    }
    cases.push_back({"sigqueue, small file", kSmall, 3, SIGSEGV, Sender::sigqueue});
    cases.push_back({"tgkill to the last thread, 24 MiB", kLarge, middle_of(kLarge), SIGBUS,
                     Sender::tgkill_thread});
    cases.push_back({"tgkill to the last thread, 24 MiB", kLarge, middle_of(kLarge), SIGSYS,
                     Sender::tgkill_thread});
    // Not SIGSEGV, SIGBUS or SIGFPE: a sanitized build's runtime puts its
    // own handler on those before the tool starts, in place of SIG_IGN.
    cases.push_back({"kill, ignored at start", kSmall, 3, SIGSYS, Sender::kill, true});
    std::map<std::size_t, std::string> data;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ", signal " + name_of(c.sig));
        if (data.count(c.size) == 0)
            data[c.size] = noise(c.size, 71);
        const std::string& bytes = data[c.size];
        Scratch dir;
        write_file(dir / "file", bytes);
        RunOptions options = with_faults(raise_in_write(c.size, c.block, SIGSTOP), dir);
        options.while_running = send_at_the_stop(c.sig, c.how);
        if (c.ignored)
            options.prefix = {"sh", "-c", "trap '' " + std::to_string(c.sig) + "; exec \"$@\"",
                              "sh"};
        const RunResult r = run_tool({"file", "file", kKey}, options);
        expect_in_place_end(r, dir, bytes, kKey, c.ignored, c.sig);
    }
}

// A real fault in the tool's own code (the tests' preload makes one inside
// write N, in the thread that writes) ends the run at once: no block is
// put back, so the file holds the N - 1 blocks written, transformed, and
// the rest as it was, as after SIGKILL.
TEST_F(FaultSignals, RaisedByTheKernelForTheToolsOwnFaultTheyEndTheRunAtOnce)
{
    const std::string preload = REAL_FAULT_SO;
    std::vector<int> signals = {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGSYS};
#if defined(__x86_64__) || defined(__i386__)
    signals.push_back(SIGFPE);  // elsewhere a division by zero does not trap
#endif
    struct Case {
        std::size_t size;
        std::size_t block;  // the block whose write faults
        int sig;
    };
    std::vector<Case> cases;
    for (int sig : signals) {
        cases.push_back({kSmall, 3, sig});
        cases.push_back({kLarge, middle_of(kLarge), sig});
    }
    std::map<std::size_t, std::string> data;
    const std::string runtime = SANITIZER_RUNTIME;
    for (const auto& c : cases) {
        const std::size_t write = Pass(c.size, Path::in_place).pwrite_of(c.block).number();
        SCOPED_TRACE("signal " + name_of(c.sig) + ", " + std::to_string(c.size) +
                     " bytes, in write " + std::to_string(write));
        if (data.count(c.size) == 0)
            data[c.size] = noise(c.size, 72);
        const std::string& bytes = data[c.size];
        Scratch dir;
        write_file(dir / "file", bytes);
        RunOptions options;
        options.cwd = dir.path();
        options.env = {"LD_PRELOAD=" + (runtime.empty() ? "" : runtime + " ") + preload,
                       "KEYVEIL_REAL_FAULT=" + std::to_string(write) + ":" + std::to_string(c.sig)};
        options.while_running = bounded;
        const RunResult r = run_tool({"file", "file", kKey}, options);
        expect_killed_by(r, c.sig);
        const std::size_t written = (c.block - 1) * kBlockSize;
        EXPECT_TRUE(
            same_bytes(read_file(dir / "file"),
                       xor_reference(bytes, kKey).substr(0, written) + bytes.substr(written)));
    }
}

}  // namespace
