// Runs of the tool on a private tmpfs: a filesystem of a chosen size that
// runs out for real, and a file on it whose holes and blocks can be told.
#pragma once

#include "tool_runner.h"

#include <string>
#include <vector>

namespace keyveil_test {

// Runs `script` with the tool's command line as "$@" in a private mount
// namespace where ./mnt is a fresh tmpfs of `size`; the script copies out
// what it needs, since the tmpfs vanishes with the namespace. The script
// exits 99 where the tmpfs cannot be mounted.
RunResult on_tmpfs(const Scratch& dir, const std::string& size, const std::string& script,
                   const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// What a run in place on a tmpfs left behind.
struct TmpfsRun {
    RunResult result;
    bool unchanged = false;        // the file holds the bytes it had
    long long blocks_before = -1;  // its allocated blocks
    long long blocks_after = -1;
};

// Runs the tool with `key` in place on mnt/f, a copy of dir/f on a private
// tmpfs of `size` with every run of zero blocks made a hole, behind
// `wrapper` (a command's words, or NAME=value words for the tool alone,
// which may use `env`).
TmpfsRun in_place_on_tmpfs(const Scratch& dir, const std::string& size, const std::string& wrapper,
                           const std::string& key, const std::vector<std::string>& env = {});

}  // namespace keyveil_test
