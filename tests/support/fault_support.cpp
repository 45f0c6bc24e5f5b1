/*
 * Finds out what the machine offers the fault tests and builds the options or command words that
 * put a fault into a run. The probes answer with a bool or an optional that a caller checks before
 * it relies on the tool in question. with_faults() takes its preload from fault_preload().
 */
#include "fault_support.h"

#include <cstdlib>
#include <sched.h>
#include <unistd.h>

namespace keyveil_test {

const std::string kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

bool have_program(const std::string& name)
{
    // The shell looks the name up in PATH; both its streams are dropped, so only the exit status
    // tells.
    const std::string command = "command -v " + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::optional<std::string> fault_preload()
{
    const std::string posix = "/usr/lib/fiu/fiu_posix_preload.so";
    const std::string nth = NTH_FAULT_SO;
    if (nth.empty() || ::access(posix.c_str(), R_OK) != 0 || ::access(nth.c_str(), R_OK) != 0)
        return std::nullopt;
    // libfiu wraps malloc too: a sanitizer's runtime must come first.
    const std::string runtime = SANITIZER_RUNTIME;
    // The loader searches preloads in the order listed, so nth's wrappers are found before
    // libfiu's.
    return (runtime.empty() ? "" : runtime + " ") + nth + " " + posix;
}

// Check fault_preload() first: without it LD_PRELOAD is empty and no fault strikes.
RunOptions with_faults(const std::string& faults, const Scratch& dir)
{
    RunOptions options;
    options.cwd = dir.path();
    options.env = {"LD_PRELOAD=" + fault_preload().value_or(""), "KEYVEIL_FAULTS=" + faults};
    return options;
}

std::vector<std::string> strace_words(const std::string& call, const std::string& inject)
{
    return {"strace", "-f",
            "-o",     "/dev/null",
            "-e",     "trace=" + call,
            "-e",     "inject=" + call + ":" + inject};
}

// Why a private tmpfs cannot be mounted here, or nothing if it can: the
// words of whatever refused (in a container, unshare itself often does).
std::optional<std::string> no_private_tmpfs()
{
    if (::geteuid() != 0)
        return "needs root to mount a private tmpfs";
    if (!have_program("unshare"))
        return "unshare is missing (util-linux)";
    RunOptions options;
    // The mount lives in unshare's own mount namespace and goes away with it.
    options.prefix = {"unshare", "--mount", "sh", "-c", "mount -t tmpfs none /mnt"};
    const RunResult r = run_tool({}, options);
    if (r.status != 0)
        return "cannot mount a private tmpfs: " +
               (r.err.empty() ? "status " + std::to_string(r.status) : r.err);
    return std::nullopt;
}

bool several_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the cores this process may use, not the machine's; a failed query counts as too few.
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
}

}  // namespace keyveil_test
