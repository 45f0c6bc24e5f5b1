// Runs the keyveil binary as a user would and collects what it did.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "block.h"  // kBlockSize: tests size their files in the tool's blocks
#include "test_data.h"

namespace keyveil_test {

// A descriptor the tool inherits: `path` opened with `flags` as number `fd`.
struct InheritedFd {
    int fd;
    std::string path;
    int flags;
};

struct RunOptions {
    std::string cwd = ".";  // where the tool runs
    std::optional<std::string>
        argv0;             // argument 0 (behind a wrapper: what it starts); the binary if unset
    bool no_argv = false;  // start it with an empty argument vector
    std::optional<std::string> stdin_data;  // fed through a pipe; else /dev/null
    std::vector<std::string> prefix;        // a wrapper command (setpriv, strace, ...)
    std::vector<std::string> env;           // extra NAME=value entries
    mode_t umask = 022;
    // RLIMIT_FSIZE of the child: a tool that feeds a file its own output
    // fails one test instead of filling the disk. SIGXFSZ is left at its
    // default action in the child.
    std::uint64_t file_size_limit = std::uint64_t{1} << 30;
    std::vector<InheritedFd> fds;  // opened in the child before exec
    // The child's ends of its standard input and output pipes made
    // non-blocking, as a parent may leave them.
    bool nonblocking_stdin = false;
    bool nonblocking_stdout = false;
    // stdin_data is fed in pieces of `feed_piece` bytes (all at once if 0)
    // with `feed_pause` between them; standard output is drained in reads of
    // at most `drain_piece` bytes, each after `drain_pause`.
    std::size_t feed_piece = 0;
    std::chrono::milliseconds feed_pause{0};
    std::size_t drain_piece = 0;
    std::chrono::milliseconds drain_pause{0};
    // Called in the test's process while the tool runs, with its pid.
    std::function<void(pid_t)> while_running;
    // If set, the run is killed (SIGKILL to the tool, its wrapper and all
    // they started, one process group) once it has lasted this long: a run
    // that hangs fails its test in seconds instead of holding the suite.
    std::chrono::milliseconds time_limit{0};
};

struct RunResult {
    int status = -1;         // exit status, or -1 if a signal ended the process
    int signal = 0;          // the signal that ended it, or 0
    std::string out;         // standard output
    std::string err;         // standard error
    bool timed_out = false;  // killed at RunOptions::time_limit (the expect_ calls below say so)
};

// The binary under test (under a kernel profile, the wrapper that starts
// it as that kernel would).
const char* tool_path();

// The Linux version the tool runs as where the environment names one
// (KEYVEIL_KERNEL_PROFILE=5.10: the calls and flags newer than it fail as
// it failed them), or nothing where it runs as the running kernel (and
// always in a cross build). A test that asks the kernel what it has sees
// the running kernel, not this one.
std::optional<std::string> kernel_profile();

// True where the tool runs under an emulator (a cross build under
// qemu-user): run_tool starts it through the emulator, which cannot start
// it with an empty argument vector, and its command line in /proc is the
// emulator's.
bool emulated();

// Status 1, exactly `message` on standard error, nothing on standard output.
void expect_failure(const RunResult& r, const std::string& message);

// Status 0, nothing on standard error or standard output.
void expect_success(const RunResult& r);

// Ended by `sig` itself (not an exit status), nothing on standard error or
// standard output.
void expect_killed_by(const RunResult& r, int sig);

// Runs the tool (behind `prefix`, if any) with `args` after argument 0.
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});

// True while the process `pid` runs: false once it has ended, even before
// its parent collects it.
bool running(pid_t pid);

// The state letter of `pid` in /proc (R, S, T, Z...), or 0 if it is gone.
char state_of(pid_t pid);

// A fresh folder, removed with everything in it when the object goes.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Names in the folder, sorted.
    std::vector<std::string> names() const;

private:
    std::string path_;
};

}  // namespace keyveil_test
