/*
 * Wraps a tool run in a shell script inside a private mount namespace, where a small tmpfs is
 * mounted first. The script leaves its findings as files in the scratch folder, outside the tmpfs,
 * and they are read back once the run is over.
 */
#include "tmpfs_run.h"

#include "fault_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace keyveil_test {

RunResult on_tmpfs(const Scratch& dir, const std::string& size, const std::string& script,
                   const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    ::mkdir((dir / "mnt").c_str(), 0755);
    RunOptions options;
    options.cwd = dir.path();
    // The last word becomes the script's $0, so that the command line run_tool appends starts at
    // $1 and is all of "$@".
    options.prefix = {"unshare",
                      "--mount",
                      "sh",
                      "-c",
                      "mount -t tmpfs -o size=" + size + " keyveil-test mnt || exit 99\n" + script,
                      "sh"};
    options.env = env;
    options.env.push_back(kNoLeakCheck);
    return run_tool(args, options);
}

TmpfsRun in_place_on_tmpfs(const Scratch& dir, const std::string& size, const std::string& wrapper,
                           const std::string& key, const std::vector<std::string>& env)
{
    // The shell's own words go to /dev/null while it waits for the tool (it
    // would say "Terminated"), and it passes on the tool's death by a
    // signal as its own.
    const std::string script =
        "cp f mnt/f && fallocate --dig-holes mnt/f && stat -c %b mnt/f > blocks-before || exit 98\n"
        "exec 3>&2\n"
        "{ " +
        wrapper +
        " \"$@\" 2>&3 & wait $!; } 2>/dev/null; rc=$?\n"
        "stat -c %b mnt/f > blocks-after; cmp -s f mnt/f && : > unchanged\n"
        "[ $rc -gt 128 ] && kill -$((rc - 128)) $$\n"
        "exit $rc";
    // A status above 128 stands for a signal: at 143 the script kills itself with signal 15, so
    // the result shows a signal and not an exit status.
    TmpfsRun run;
    run.result = on_tmpfs(dir, size, script, {"mnt/f", "mnt/f", key}, env);
    EXPECT_NE(run.result.status, 98) << run.result.err;
    run.unchanged = ::access((dir / "unchanged").c_str(), F_OK) == 0;
    // A count the script never got to write reads as -1.
    run.blocks_before = std::stoll(read_file(dir / "blocks-before").value_or("-1"));
    run.blocks_after = std::stoll(read_file(dir / "blocks-after").value_or("-1"));
    return run;
}

}  // namespace keyveil_test
