// Signals 32 and 33 sent from outside during an in-place overwrite: libc
// keeps them to itself, so the tool catches them through the kernel's own
// call, whose action and return path differ by architecture. Built and run
// for every architecture, under qemu-user too, which delivers the host's
// 34 and 35 to the program it runs as 32 and 33 (and the other way round).

#include "fault_points.h"
#include "fault_support.h"
#include "file_checks.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace keyveil_test;

const std::string kKey = "kernel key";

// libc's sigaction refuses 32 and 33 (so a shell's trap cannot ignore them
// either): set through the kernel's own call in this process, SIG_IGN
// reaches the tool across fork and exec. Put back as it was on leaving.
class IgnoredInChildren {
public:
    explicit IgnoredInChildren(int sig) : sig_(sig)
    {
        Action ignore{};
        ignore.handler = 1;
        armed_ = sig_ != 0 && ::syscall(SYS_rt_sigaction, sig_, &ignore, &old_, kSetSize) == 0;
    }
    ~IgnoredInChildren()
    {
        if (armed_)
            (void)::syscall(SYS_rt_sigaction, sig_, &old_, nullptr, kSetSize);
    }
    IgnoredInChildren(const IgnoredInChildren&) = delete;
    IgnoredInChildren& operator=(const IgnoredInChildren&) = delete;
    bool armed() const { return armed_; }

private:
    // The kernel's struct sigaction starts with the handler but on MIPS,
    // where the flags come first; the rest, whatever its layout, is zero
    // for SIG_IGN and handed back as it came.
    struct Action {
#ifdef __mips__
        unsigned int flags;
#endif
        std::uintptr_t handler;
        unsigned char rest[48];
    };
#ifdef __mips__
    static constexpr std::size_t kSetSize = 16;  // 127 signals
#else
    static constexpr std::size_t kSetSize = 8;  // 64 signals
#endif
    int sig_;
    Action old_{};
    bool armed_ = false;
};

// Once the tool has stopped itself, sends it `sig` and lets it go on: the
// signal comes from another process, as `kill -32` does, at an exact block
// of the run.
std::function<void(pid_t)> send_at_the_stop(int sig)
{
    return [sig](pid_t pid) {
        siginfo_t info{};
        // Not reaped: the runner waits for its end.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
            info.si_code != CLD_STOPPED)
            return;  // it never stopped: the checks on its end tell
        ::kill(pid, sig);
        ::kill(pid, SIGCONT);
    };
}

// Runs the tool in place on a file of `size` bytes in `dir`, stopped
// (SIGSTOP) by the tests' hold preload before the write of `block`.
RunOptions stopped_at_write(const Scratch& dir, std::size_t size, std::size_t block)
{
    const std::size_t write = Pass(size, Path::in_place).pwrite_of(block).number();
    RunOptions options;
    options.cwd = dir.path();
    const std::string runtime = SANITIZER_RUNTIME;
    const std::string preload = (runtime.empty() ? "" : runtime + " ") + HOLD_WRITE_SO;
    // Under the emulator it is the tool's loader that must load it.
    options.env = {(emulated() ? "QEMU_SET_ENV=LD_PRELOAD=" : "LD_PRELOAD=") + preload,
                   "KEYVEIL_STOP_AT=" + std::to_string(write)};
    return options;
}

// The small file takes the single stream, which starts no thread; 24 MiB
// in memory the relay, which starts two where there are several cores (by
// then glibc has taken 33 for itself, unless the tool prevents it).
TEST(KernelSignals, FromOutsideEndTheRunByThemselvesOrStayIgnored)
{
    const std::size_t small = kFiveBlocks;
    const std::size_t large = 24u << 20;
    struct Case {
        std::size_t size;
        std::size_t block;  // the block whose write the tool stops in
        int sig;
        bool ignored;  // ignored at start: the run completes
    };
    // Before glibc 2.34, libpthread puts glibc's own handlers on 32 and 33
    // as it loads, ahead of any code of the tool's: an ignore the tool was
    // started with is gone before it can see it.
    bool ignore_survives_loading = true;
#ifdef __GLIBC__
#if !__GLIBC_PREREQ(2, 34)
    ignore_survives_loading = false;
#endif
#endif
    std::vector<Case> cases;
    for (int sig : {32, 33}) {
        for (bool ignored : {false, true}) {
            if (ignored && !ignore_survives_loading)
                continue;
            cases.push_back({small, 3, sig, ignored});
            cases.push_back({large, Pass(large, Path::in_place).blocks() / 2, sig, ignored});
        }
    }
    std::map<std::size_t, std::string> data;
    for (const auto& c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.sig) + (c.ignored ? " ignored at start" : "") +
                     ", " + std::to_string(c.size) + " bytes, in the write of block " +
                     std::to_string(c.block));
        if (data.count(c.size) == 0)
            data[c.size] = noise(c.size, 39);
        const std::string& bytes = data[c.size];
        Scratch dir;
        write_file(dir / "file", bytes);
        RunOptions options = stopped_at_write(dir, c.size, c.block);
        options.while_running = send_at_the_stop(c.sig);
        const IgnoredInChildren ignoring(c.ignored ? c.sig : 0);
        ASSERT_EQ(ignoring.armed(), c.ignored);
        const RunResult r = run_tool({"file", "file", kKey}, options);
        expect_in_place_end(r, dir, bytes, kKey, c.ignored, c.sig);
    }
    if (!ignore_survives_loading)
        GTEST_SKIP() << "glibc before 2.34: 32 and 33 ignored at start could not be checked";
}

}  // namespace
